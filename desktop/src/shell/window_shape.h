#pragma once

#include "desktop/src/shell/types.h"

namespace desktop::shell {

// A rectangle with rounded corners of `radius`, as whole-pixel rows: the corner rows are
// narrowed to the arc, the rest is one rectangle. Empty for an empty rectangle.
WindowShape roundedRectShape(const Rect& r, double radius);

// Both shapes' rectangles.
WindowShape unionShape(WindowShape a, const WindowShape& b);

}  // namespace desktop::shell
