#pragma once

#include <cstddef>

#include "base/error.h"
#include "desktop/src/shell/json.h"
#include "desktop/src/shell/types.h"

namespace desktop::shell {

// A rectangle with rounded corners of `radius`, as whole-pixel rows: the corner rows are
// narrowed to the arc, the rest is one rectangle. Empty for an empty rectangle.
WindowShape roundedRectShape(const Rect& r, double radius);

// The rounded rectangle turned clockwise by `degrees` about its middle, as whole-pixel rows cut
// to `clip` (which bounds the work): the pixels whose middles lie inside the outline, less the
// slanted edges' part-covered ones.
WindowShape turnedRectShape(const Rect& r, double radius, double degrees, const Rect& clip);

// Both shapes' rectangles.
WindowShape unionShape(WindowShape a, const WindowShape& b);

// What a see-through page says it draws, for a screen that cannot show its transparency:
// {"width", "height": its viewport, "areas": [{"x", "y", "width", "height", "radius"?, "turn"?}]},
// in the page's pixels; an area with a turn is that box turned clockwise about its middle by so
// many degrees. A page reports it whenever that changes, so a bad one is refused whole rather than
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
