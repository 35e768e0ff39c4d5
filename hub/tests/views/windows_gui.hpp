#pragma once
// The hub's auxiliary windows on real GTK and WebKit on a private Xvfb: one
// application per test process with the table's windows and the managed
// state the program registers; windows read back through Xlib.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "framework/application.hpp"
#include "main/context.hpp"
#include "main/managed_state.hpp"
#include "support/app_settings.hpp"
#include "support/log_file.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/xorg_dummy.hpp"
#include "support/xvfb.hpp"
#include "views/views_overlay.hpp"
#include "views/views_pie.hpp"

// Last: Xlib's macros are undefined again at the end of this header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace hub_test {

using namespace device_manager;
using namespace device_manager::framework;

class WindowsGui : public ::testing::Test {
protected:
    // A derived suite sets this in its own SetUpTestSuite for two monitors.
    static inline bool two_monitors = false;
    static void SetUpTestSuite() {
        log = new LogFile();
        if (two_monitors) {
            xorg = new XorgDummy();
            display_ok = xorg->ok();
            display_reason = xorg->reason();
        } else {
            xvfb = new Xvfb();
            display_ok = xvfb->ok();
            display_reason = xvfb->reason();
        }
        if (!display_ok) return;
        data = new TempDir();
        const auto ctx = context::build(assets::embedded_table());
        auto s = hub_test::settings_of(ctx);
        s.data_dir = data->path();
        auto a = Application::create(std::move(s));
        if (!a) return;
        app = a->release();
        shell::register_managed_state(app->state(), firmware::firmware_releases::create_firmware_state());
        for (const auto& w : ctx.config.windows) ASSERT_TRUE(app->create_window(w));
        // Every page listening before the first event.
        for (const auto& w : ctx.config.windows) {
            ASSERT_TRUE(wait_until([&] { return js(w.label, "return !!window.korvaPage;") == Json(true); })) << w.label;
            ASSERT_EQ(js(w.label, "await window.korvaPage.ready; return true;"), Json(true)) << w.label;
        }
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        delete data;
        delete xvfb;
        delete xorg;
        delete log;
    }
    void SetUp() override {
        if (two_monitors && !display_ok) FAIL() << display_reason;
        if (!display_ok) GTEST_SKIP() << "no display: " << display_reason;
        if (!app) GTEST_SKIP() << "GTK could not start";
    }

    template <class F>
    static bool wait_until(F&& done) {
        return hub_test::pump_until(std::forward<F>(done));
    }
    static Json js(const std::string& label, const std::string& body) {
        std::optional<Expected<Json>> r;
        app->run_script(label, body, [&](Expected<Json> v) { r = std::move(v); });
        if (!wait_until([&] { return r.has_value(); })) return Json("timeout");
        if (!*r) return Json("script error: " + r->error());
        return **r;
    }
    // A command as the main page invokes it: {"ok": answer} or {"error": text}.
    static Json invoke(const std::string& name, const Json& args = Json::object()) {
        return js("main", "try { return {ok: await window.__KORVA__.invoke(" + Json(name).dump() + ", " + args.dump() +
                              ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    }
    // What the page of `label` heard of `event`, once it heard `count` of them.
    static Json heard(const std::string& label, const std::string& event, std::size_t count = 1) {
        const std::string body = "await window.korvaPage.ready; return window.korvaPage.heard.filter(e => e.name === '" +
                                 event + "').map(e => e.payload);";
        Json got;
        wait_until([&] {
            got = js(label, body);
            return got.is_array() && got.size() >= count;
        });
        return got;
    }
    // Runs a task on the runtime while the window loop turns.
    template <class T>
    static T run(Task<T> task) {
        auto done = std::make_shared<std::promise<T>>();
        auto f = done->get_future();
        auto body = [](Task<T> t, std::shared_ptr<std::promise<T>> done) -> Task<void> {
            done->set_value(co_await std::move(t));
        };
        boost::asio::co_spawn(app->runtime().io(), body(std::move(task), done), boost::asio::detached);
        EXPECT_TRUE(wait_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return f.get();
    }
    static GtkWidget* toplevel(const std::string& page) {
        const std::string uri = "korva://localhost/" + page;
        GtkWidget* found = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l && !found; l = l->next) {
            GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
            if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
            const char* at = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
            if (at && uri == at && gtk_widget_get_realized(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        }
        g_list_free(tops);
        return found;
    }
    struct XGeometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool mapped = false;
        bool operator==(const XGeometry&) const = default;
    };
    // The X server's own view of the window: root position, size, mapped.
    static std::optional<XGeometry> x_geometry(const std::string& page) {
        GtkWidget* top = toplevel(page);
        if (!top) return std::nullopt;
        GdkWindow* gw = gtk_widget_get_window(top);
        Display* d = GDK_WINDOW_XDISPLAY(gw);
        const ::Window w = GDK_WINDOW_XID(gw);
        XSync(d, False);
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        int rx = 0, ry = 0;
        ::Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
        return XGeometry{rx, ry, a.width, a.height, a.map_state == IsViewable};
    }
    // As a window manager's close button.
    static void wm_close(const std::string& page) {
        GtkWidget* top = toplevel(page);
        ASSERT_TRUE(top);
        GdkWindow* gw = gtk_widget_get_window(top);
        Display* d = GDK_WINDOW_XDISPLAY(gw);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = GDK_WINDOW_XID(gw);
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, GDK_WINDOW_XID(gw), False, NoEventMask, &e);
        XFlush(d);
    }
    static void warp_pointer(int x, int y) {
        Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
    }

    static inline LogFile* log = nullptr;
    static inline Xvfb* xvfb = nullptr;
    static inline XorgDummy* xorg = nullptr;
    static inline bool display_ok = false;
    static inline std::string display_reason;
    static inline TempDir* data = nullptr;
    static inline Application* app = nullptr;
};

}  // namespace hub_test

#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
