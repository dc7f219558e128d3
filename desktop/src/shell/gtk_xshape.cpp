// Kept apart: Xlib's macros (Status, None, Bool) would rename the shell's own words.
#include "desktop/src/shell/gtk_xshape.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <vector>

namespace desktop::shell::gtk {

void setXShape(GdkWindow* window, const cairo_region_t* region) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  Display* d = GDK_WINDOW_XDISPLAY(window);
  Window xid = GDK_WINDOW_XID(window);
  int scale = gdk_window_get_scale_factor(window);
  std::vector<XRectangle> rects;
  if (region != nullptr) {
    for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      rects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                       static_cast<unsigned short>(r.width * scale),
                       static_cast<unsigned short>(r.height * scale)});
    }
  }
  for (int kind : {ShapeBounding, ShapeInput}) {
    if (region == nullptr) {
      XShapeCombineMask(d, xid, kind, 0, 0, None, ShapeSet);
    } else {
      XShapeCombineRectangles(d, xid, kind, 0, 0, rects.data(), static_cast<int>(rects.size()),
                              ShapeSet, Unsorted);
    }
  }
  XFlush(d);
}

}  // namespace desktop::shell::gtk
