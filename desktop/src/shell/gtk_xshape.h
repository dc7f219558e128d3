#pragma once

// The X shape of a window, set on the server at once. GDK holds a toplevel's shape back until
// the window is viewable, so that a window mapped after being cut would first show uncut.

#include <cairo.h>
#include <gdk/gdk.h>

namespace desktop::shell::gtk {

// Drawing and input shape alike, in the window's logical pixels; null removes the shape. Nothing
// for a window of another backend.
void setXShape(GdkWindow* window, const cairo_region_t* region);

}  // namespace desktop::shell::gtk
