#include "desktop/src/shell/window_shape.h"

#include <algorithm>
#include <cmath>

namespace desktop::shell {

WindowShape roundedRectShape(const Rect& r, double radius) {
  WindowShape s;
  if (!(r.width > 0 && r.height > 0)) return s;
  double x0 = std::floor(r.x), y0 = std::floor(r.y);
  int w = static_cast<int>(std::ceil(r.x + r.width) - x0);
  int h = static_cast<int>(std::ceil(r.y + r.height) - y0);
  double rad = std::clamp(std::isfinite(radius) ? radius : 0.0, 0.0, std::min(w, h) / 2.0);
  int rows = static_cast<int>(std::ceil(rad));
  for (int i = 0; i < rows; ++i) {
    // Where the arc crosses the middle of row i.
    double dy = rad - (i + 0.5);
    double inset = std::round(rad - std::sqrt(std::max(0.0, rad * rad - dy * dy)));
    double width = w - 2 * inset;
    if (width <= 0) continue;
    s.rects.push_back({x0 + inset, y0 + i, width, 1});
    s.rects.push_back({x0 + inset, y0 + h - 1 - i, width, 1});
  }
  if (h - 2 * rows > 0) s.rects.push_back({x0, y0 + rows, double(w), double(h - 2 * rows)});
  return s;
}

WindowShape unionShape(WindowShape a, const WindowShape& b) {
  a.rects.insert(a.rects.end(), b.rects.begin(), b.rects.end());
  return a;
}

}  // namespace desktop::shell
