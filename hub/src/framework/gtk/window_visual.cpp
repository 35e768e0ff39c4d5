#include "framework/gtk/window_visual.hpp"

#include <gdk/gdkx.h>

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
                                if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v)); GTK_IS_WINDOW(top))
                                    set_ground(top, v);
                            }),
                            view, GConnectFlags(0));
}

}  // namespace device_manager::framework
