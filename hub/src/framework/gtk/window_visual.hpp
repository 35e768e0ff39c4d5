#pragma once

// The X visual and the ground of a window's view. A transparent window shows
// what lies under it only where a compositor draws it so, and gets the alpha
// visual there. Every other window takes the screen's default visual: the
// one screenshot and screen-sharing clients read the screen in (they read a
// window of another visual on its own, and a window over it as an empty
// frame), and a transparent one's page lies on one plain opaque ground.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace device_manager::framework {

// Before the window is realised.
void choose_visual(GtkWidget* window, bool transparent);

// The view's ground, now and whenever a compositor comes or goes.
void keep_transparent_ground(GtkWidget* window, WebKitWebView* view);

}  // namespace device_manager::framework
