#pragma once

#include <cstddef>

#include "base/error.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// A rectangle with rounded corners of `radius`, as whole-pixel rows: the corner rows are
// narrowed to the arc, the rest is one rectangle. Empty for an empty rectangle.
WindowShape roundedRectShape(const Rect& r, double radius);

// Both shapes' rectangles.
WindowShape unionShape(WindowShape a, const WindowShape& b);

// What a see-through page says it draws, for a screen that cannot show its transparency:
// {"width", "height": its viewport, "areas": [{"x", "y", "width", "height", "radius"?}]}, in the
// page's pixels. A page reports it whenever that changes, so a bad one is refused whole rather than
// half applied.
inline constexpr size_t kMostDrawnAreas = 32;
inline constexpr double kWidestViewport = 16384;

struct DrawnAreas {
  Size viewport;
  WindowShape shape;  // the rounded areas' union, clipped to the viewport
};

inline const base::ErrorKind kBadDrawnAreas{"bad report of drawn areas"};

// Refuses (kBadDrawnAreas) unknown or missing members, numbers that are not finite, negative
// sizes, a viewport that is empty or wider than kWidestViewport, no areas or more than
// kMostDrawnAreas, and areas that all fall outside the viewport.
base::Result<DrawnAreas> readDrawnAreas(const Json& report);

}  // namespace desktop::shell
