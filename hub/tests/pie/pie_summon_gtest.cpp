// The pie page on real GTK and WebKit: a shown context draws the ring in the
// hub's blue, a click on a wedge asks for its keystroke, and a click off the
// ring or Escape closes the menu.
#include <mutex>

#include "views/windows_gui.hpp"

using namespace device_manager;
using namespace device_manager::framework;
using namespace device_manager::views::views_pie;

namespace {

constexpr const char* page = "windows/pie/index.html";

pie::PieContext context() {
    pie::PieContext c;
    c.menu_root_ids = {"tools"};
    c.placement = pie::PiePlacement::Center;
    c.source = "keyboard";
    c.haptics_enabled = true;
    c.schema_version = 1;
    c.keystrokes = {{"keystroke-copy", "Control+c", "Copy", "copy"},
                    {"keystroke-paste", "Control+v", "Paste", "clipboard-paste"}};
    return c;
}

class PieSummonGui : public hub_test::WindowsGui {
protected:
    static void SetUpTestSuite() {
        WindowsGui::SetUpTestSuite();
        if (!app) return;
        app->commands().add_sync("close_pie", [](const Args&, const Invocation&) { return close_pie_command(*app); });
        // Stands for the keystroke sender: records what the page asked to type.
        app->commands().add_sync("pie_send_keystroke", [](const Args& args, const Invocation&) -> Answer {
            const auto accelerator = args.get<std::string>("accelerator");
            if (!accelerator) return Answer::failure(accelerator.error());
            std::lock_guard lock(typed_mutex);
            typed.push_back(*accelerator);
            return Json();
        });
    }
    // The share of the window's pixels in the ring's blue, read back from the X server.
    static double blue_share(const std::string& label) {
        GtkWidget* top = toplevel(label);
        if (!top) return 0;
        GdkWindow* gw = gtk_widget_get_window(top);
        Display* d = GDK_WINDOW_XDISPLAY(gw);
        XSync(d, 0);
        XWindowAttributes a{};
        XGetWindowAttributes(d, GDK_WINDOW_XID(gw), &a);
        XImage* image = XGetImage(d, GDK_WINDOW_XID(gw), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return 0;
        std::size_t blue = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = image->f.get_pixel(image, x, y);
                const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                if (std::abs(r - 0x1e) <= 4 && std::abs(g - 0x6f) <= 4 && std::abs(b - 0xd9) <= 4) ++blue;
            }
        image->f.destroy_image(image);
        return double(blue) / (double(a.width) * a.height);
    }
    static std::vector<std::string> typed_now() {
        std::lock_guard lock(typed_mutex);
        return typed;
    }
    // A click at the canvas point (x, y) of the page, in CSS pixels from the centre.
    static void click(double dx, double dy) {
        js("pie", "const c = document.getElementById('pie'); const r = c.getBoundingClientRect();"
                  "c.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 2 + (" +
                      std::to_string(dx) + "), clientY: r.top + r.height / 2 + (" + std::to_string(dy) +
                      ")})); return true;");
    }

    static inline std::mutex typed_mutex;
    static inline std::vector<std::string> typed;
};

TEST_F(PieSummonGui, TheRingIsDrawnAndAWedgeTypesItsKeystroke) {
    ASSERT_TRUE(run(show_pie(*app, context())));
    ASSERT_TRUE(wait_until([] { return x_geometry(page) && x_geometry(page)->mapped; }));
    const auto sent = heard("pie", "pie-context");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["keystrokes"][0]["label"], "Copy");
    // A frame of the page has been painted before each read.
    EXPECT_TRUE(wait_until([] {
        js("pie", "return await new Promise(r => requestAnimationFrame(() => r(true)));");
        return blue_share(page) >= 0.1;
    })) << blue_share(page);

    // Copy is the first wedge, clockwise from the top: its middle is to the right.
    click(150, 0);
    EXPECT_TRUE(wait_until([] { return typed_now().size() == 1; }));
    click(-150, 0);
    EXPECT_TRUE(wait_until([] { return typed_now().size() == 2; }));
    EXPECT_EQ(typed_now(), (std::vector<std::string>{"Control+c", "Control+v"}));

    click(0, 0);  // the hole in the middle is off the ring
    EXPECT_TRUE(wait_until([] { return !x_geometry(page)->mapped; }));
    EXPECT_EQ(typed_now().size(), 2u);
}

TEST_F(PieSummonGui, EscapeCloses) {
    ASSERT_TRUE(run(show_pie(*app, context())));
    ASSERT_TRUE(wait_until([] { return x_geometry(page) && x_geometry(page)->mapped; }));
    js("pie", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;");
    EXPECT_TRUE(wait_until([] { return !x_geometry(page)->mapped; }));
    EXPECT_FALSE(heard("pie", "pie-hidden").empty());
}

}  // namespace
