#include "framework/gtk/window_visual.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace device_manager::framework {

namespace {

bool see_through(GtkWidget* window) {
    GdkVisual* v = gtk_widget_get_visual(window);
    return gdk_screen_is_composited(gtk_widget_get_screen(window)) && v && gdk_visual_get_depth(v) == 32;
}

// The desktop theme's own window ground.
GdkRGBA plain_ground(GtkWidget* window) {
    GdkRGBA c{1, 1, 1, 1};
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &c)) c = {1, 1, 1, 1};
    c.alpha = 1;
    return c;
}

void set_ground(GtkWidget* window, WebKitWebView* view) {
    const GdkRGBA clear{0, 0, 0, 0};
    const GdkRGBA ground = see_through(window) ? clear : plain_ground(window);
    webkit_web_view_set_background_color(view, &ground);
}

constexpr const char* shape_key = "korva-shape";

// Row by row in device px, each a pixel's centre inside the box and its round corners.
std::vector<XRectangle> rounded_rows(const RoundedBox& b, int scale) {
    const int left = int(std::floor(b.x * scale)), top = int(std::floor(b.y * scale));
    const int right = int(std::ceil((b.x + b.width) * scale)), bottom = int(std::ceil((b.y + b.height) * scale));
    const double r = std::clamp(b.radius * scale, 0.0, std::min(right - left, bottom - top) / 2.0);
    std::vector<XRectangle> rows;
    for (int y = top; y < bottom; ++y) {
        const double up = std::max(0.0, r - std::min(y + 0.5 - top, bottom - (y + 0.5)));
        const int in = int(std::lround(r - std::sqrt(r * r - up * up)));
        const XRectangle row{short(left + in), short(y), static_cast<unsigned short>(std::max(0, right - left - 2 * in)), 1};
        if (!row.width) continue;
        if (!rows.empty() && rows.back().x == row.x && rows.back().width == row.width &&
            rows.back().y + rows.back().height == y)
            ++rows.back().height;
        else
            rows.push_back(row);
    }
    return rows;
}

// Where the window's own plain ground would hide what lies under it around
// what its page draws. Set on the X window behind GDK's back: with a shape
// GDK knows of, the view left the bottom of the box unpainted.
void apply_shape(GtkWidget* window) {
    const auto* box = static_cast<const RoundedBox*>(g_object_get_data(G_OBJECT(window), shape_key));
    GdkWindow* w = gtk_widget_get_window(window);
    if (!box || !w || !GDK_IS_X11_WINDOW(w)) return;
    Display* d = GDK_WINDOW_XDISPLAY(w);
    int event = 0, error = 0;
    if (!XShapeQueryExtension(d, &event, &error)) return;
    if (see_through(window)) {
        XShapeCombineMask(d, GDK_WINDOW_XID(w), ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    auto rows = rounded_rows(*box, gdk_window_get_scale_factor(w));
    XShapeCombineRectangles(d, GDK_WINDOW_XID(w), ShapeBounding, 0, 0, rows.data(), int(rows.size()), ShapeSet,
                            YXBanded);
    // GDK takes the exposures of what the new shape uncovers for parts it has
    // drawn already, while the old shape hid them: they stayed bare.
    gtk_widget_queue_draw(window);
}

}  // namespace

void choose_visual(GtkWidget* window, bool transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (transparent && gdk_screen_is_composited(screen)) {
        if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window, v);
            gtk_widget_set_app_paintable(window, TRUE);
            return;
        }
    }
    // GDK's own choice is a visual for GL, which need not be the screen's default.
    if (!GDK_IS_X11_SCREEN(screen)) return;
    const auto id = DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen))->visualid;
    if (GdkVisual* v = gdk_x11_screen_lookup_visual(screen, id)) gtk_widget_set_visual(window, v);
}

void keep_transparent_ground(GtkWidget* window, WebKitWebView* view) {
    set_ground(window, view);
    g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                            G_CALLBACK(+[](GdkScreen*, gpointer p) {
                                auto* v = WEBKIT_WEB_VIEW(p);
                                if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v)); GTK_IS_WINDOW(top)) {
                                    set_ground(top, v);
                                    apply_shape(top);
                                }
                            }),
                            view, GConnectFlags(0));
}

void keep_shape(GtkWidget* window, const RoundedBox& box) {
    if (!g_object_get_data(G_OBJECT(window), shape_key))
        g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { apply_shape(w); }), nullptr);
    g_object_set_data_full(G_OBJECT(window), shape_key, new RoundedBox(box),
                           [](gpointer p) { delete static_cast<RoundedBox*>(p); });
    apply_shape(window);
}

}  // namespace device_manager::framework
