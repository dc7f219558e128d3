#include "desktop/src/shell/window_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <string_view>
#include <utility>
#include <vector>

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

WindowShape turnedRectShape(const Rect& r, double radius, double degrees, const Rect& clip) {
  WindowShape s;
  // Pixels only part covered at an edge would show darkened without transparency: only those
  // whose middles lie this far inside are kept.
  constexpr double kEdgeInset = 0.45;
  double hw = r.width / 2 - kEdgeInset, hh = r.height / 2 - kEdgeInset;
  if (!(hw > 0 && hh > 0)) return s;
  double rad = std::clamp(std::isfinite(radius) ? radius - kEdgeInset : 0.0, 0.0, std::min(hw, hh));
  double a = hw - rad, b = hh - rad;
  double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  double turn = (std::isfinite(degrees) ? degrees : 0.0) * std::numbers::pi / 180;
  double cs = std::cos(turn), sn = std::sin(turn);
  // The outline as a convex polygon: each corner's arc in a few straight steps, far finer than a
  // pixel at the radii pages use.
  constexpr int kArcSteps = 8;
  constexpr double kCorners[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
  std::vector<Position> outline;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i <= kArcSteps; ++i) {
      double phi = (k + double(i) / kArcSteps) * std::numbers::pi / 2;
      double u = kCorners[k][0] * a + rad * std::cos(phi);
      double v = kCorners[k][1] * b + rad * std::sin(phi);
      outline.push_back({cx + u * cs - v * sn, cy + u * sn + v * cs});
    }
  }
  double top = outline[0].y, bottom = outline[0].y;
  for (const Position& p : outline) {
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  double firstRow = std::max(std::floor(top), std::floor(clip.y));
  double endRow = std::min(std::ceil(bottom), std::ceil(clip.y + clip.height));
  double left = clip.x, right = clip.x + clip.width;
  for (double y = firstRow; y < endRow; ++y) {
    // Where the middle of the row crosses the outline.
    double mid = y + 0.5, x0 = INFINITY, x1 = -INFINITY;
    for (size_t i = 0; i < outline.size(); ++i) {
      const Position& p = outline[i];
      const Position& q = outline[(i + 1) % outline.size()];
      if ((p.y - mid) * (q.y - mid) > 0 || p.y == q.y) continue;
      double x = p.x + (mid - p.y) * (q.x - p.x) / (q.y - p.y);
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
    }
    x0 = std::max(std::round(x0), left);
    x1 = std::min(std::round(x1), right);
    if (!(x1 > x0)) continue;
    if (!s.rects.empty()) {
      Rect& last = s.rects.back();
      if (last.x == x0 && last.width == x1 - x0 && last.y + last.height == y) {
        last.height += 1;
        continue;
      }
    }
    s.rects.push_back({x0, y, x1 - x0, 1});
  }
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
    double radius = 0, turn = 0;
    if (auto s = readNumbers(a, "an area",
                             {{"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height}},
                             {{"radius", &radius}, {"turn", &turn}});
        !s) {
      return base::fail(s.error());
    }
    if (r.width < 0 || r.height < 0 || radius < 0) {
      return base::fail(bad("an area has a negative size or radius"));
    }
    out.shape = unionShape(std::move(out.shape),
                           turnedRectShape(r, radius, std::fmod(turn, 360), {0, 0, w, h}));
  }
  if (out.shape.rects.empty()) return base::fail(bad("nothing inside the viewport"));
  return out;
}

}  // namespace desktop::shell
