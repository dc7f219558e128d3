#include "desktop/src/shell/window_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>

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

namespace {

base::Error bad(std::string_view why) {
  return base::errorf(kBadDrawnAreas, "{}: {}", kBadDrawnAreas.text(), why);
}

// Only the named members, each a finite number, besides `readElsewhere` that the caller reads;
// `optional` ones may be left out.
base::Status readNumbers(const Json& obj, std::string_view what,
                         std::initializer_list<std::pair<std::string_view, double*>> required,
                         std::initializer_list<std::pair<std::string_view, double*>> optional,
                         size_t readElsewhere = 0) {
  if (!obj.is_object()) return base::fail(bad(fmt::format("{} is not an object", what)));
  size_t known = readElsewhere;
  auto take = [&](std::string_view key, double* out, bool needed) -> base::Status {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (needed) return base::fail(bad(fmt::format("{} lacks {}", what, key)));
      return {};
    }
    ++known;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      return base::fail(bad(fmt::format("{} of {} is not a finite number", key, what)));
    }
    *out = it->get<double>();
    return {};
  };
  for (auto [key, out] : required) {
    if (auto s = take(key, out, true); !s) return s;
  }
  for (auto [key, out] : optional) {
    if (auto s = take(key, out, false); !s) return s;
  }
  if (known != obj.size()) return base::fail(bad(fmt::format("{} has unknown members", what)));
  return {};
}

}  // namespace

base::Result<DrawnAreas> readDrawnAreas(const Json& report) {
  if (!report.is_object()) return base::fail(bad("not an object"));
  auto list = report.find("areas");
  if (list == report.end() || !list->is_array()) return base::fail(bad("areas is not a list"));
  if (list->empty()) return base::fail(bad("no areas"));
  if (list->size() > kMostDrawnAreas) {
    return base::fail(bad(fmt::format("more than {} areas", kMostDrawnAreas)));
  }
  double w = 0, h = 0;
  if (auto s = readNumbers(report, "the report", {{"width", &w}, {"height", &h}}, {}, 1); !s) {
    return base::fail(s.error());
  }
  if (!(w > 0 && h > 0 && w <= kWidestViewport && h <= kWidestViewport)) {
    return base::fail(bad("the viewport is empty or too large"));
  }

  DrawnAreas out{{w, h}, {}};
  for (const Json& a : *list) {
    Rect r;
    double radius = 0;
    if (auto s = readNumbers(a, "an area",
                             {{"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height}},
                             {{"radius", &radius}});
        !s) {
      return base::fail(s.error());
    }
    if (r.width < 0 || r.height < 0 || radius < 0) {
      return base::fail(bad("an area has a negative size or radius"));
    }
    // Cut down to the viewport and a radius' breadth around it first, so that a huge area costs
    // no more than one that fits and its corners outside stay outside.
    radius = std::min(radius, std::max(w, h));
    double x0 = std::max(r.x, -radius - 1), y0 = std::max(r.y, -radius - 1);
    double x1 = std::min(r.x + r.width, w + radius + 1);
    double y1 = std::min(r.y + r.height, h + radius + 1);
    if (!(x1 > x0 && y1 > y0)) continue;
    for (Rect row : roundedRectShape({x0, y0, x1 - x0, y1 - y0}, radius).rects) {
      double rx0 = std::max(row.x, 0.0), ry0 = std::max(row.y, 0.0);
      double rx1 = std::min(row.x + row.width, w), ry1 = std::min(row.y + row.height, h);
      if (rx1 > rx0 && ry1 > ry0) out.shape.rects.push_back({rx0, ry0, rx1 - rx0, ry1 - ry0});
    }
  }
  if (out.shape.rects.empty()) return base::fail(bad("nothing inside the viewport"));
  return out;
}

}  // namespace desktop::shell
