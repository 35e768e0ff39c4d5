#pragma once

// The X visual, the ground and the shape of a window's view. A transparent
// window shows what lies under it only where a compositor draws it so, and
// gets the alpha visual there. Every other window takes the screen's default
// visual: the one screenshot and screen-sharing clients read the screen in
// (they read a window of another visual on its own, and a window over it as
// an empty frame), and a transparent one's page lies on one plain opaque
// ground, which its shape, when its page gives one, keeps to what the page
// draws.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app_handle.hpp"

namespace device_manager::framework {

// Before the window is realised.
void choose_visual(GtkWidget* window, bool transparent);

// The view's ground and the window's shape, now and whenever a compositor
// comes or goes.
void keep_transparent_ground(GtkWidget* window, WebKitWebView* view);

// From now on the window shows only `box` while it cannot show through.
void keep_shape(GtkWidget* window, const RoundedBox& box);

}  // namespace device_manager::framework
