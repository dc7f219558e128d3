#include "desktop/src/mox_pet/motion.h"

#include <algorithm>
#include <cmath>

namespace desktop::mox_pet {

namespace {

constexpr double kSnap = 0.5;
constexpr double kDragSmoothing = 0.4;

// v within [lo, hi]; on a display too small for the range, the low (left or top) bound wins.
double clampTo(double v, double lo, double hi) {
  if (hi < lo) return lo;
  return std::clamp(v, lo, hi);
}

bool holds(const DisplayRect& d, double px, double py) {
  return d.x <= px && px < d.x + d.width && d.y <= py && py < d.y + d.height;
}

std::optional<DisplayRect> displayUnder(const Displays& displays, double px, double py) {
  for (const auto& d : displays) {
    if (holds(d, px, py)) return d;
  }
  return nearest_display(displays, px, py);
}

std::optional<DisplayRect> displayUnderCentre(const Displays& displays, const PetMotion& pet) {
  return displayUnder(displays, pet.x + pet.width / 2, pet.y + pet.height / 2);
}

void settle(PetMotion& pet, const Displays& displays, const PetTuning& tuning) {
  pet.vx = pet.vy = 0;
  pet.mode = PetMode::Perched;
  auto d = displayUnderCentre(displays, pet);
  if (!d) {
    pet.target.reset();
    return;
  }
  pet.edge = nearest_edge(displays, *d, pet);
  pet.target = perch_point(*d, pet.edge, pet, tuning);
}

void hide(PetMotion& pet, const Displays& displays, const PetTuning& tuning) {
  auto d = displayUnderCentre(displays, pet);
  if (!d) return;
  pet.mode = PetMode::Hidden;
  double cx = clampTo(pet.x, d->x, d->x + d->width - pet.width);
  double cy = clampTo(pet.y, d->y, d->y + d->height - pet.height);
  switch (pet.edge) {
    case PetEdge::Left:
      pet.target = PetPoint{d->x - pet.width + tuning.peek, cy};
      break;
    case PetEdge::Right:
      pet.target = PetPoint{d->x + d->width - tuning.peek, cy};
      break;
    case PetEdge::Top:
      pet.target = PetPoint{cx, d->y - pet.height + tuning.peek};
      break;
    case PetEdge::Bottom:
      pet.target = PetPoint{cx, d->y + d->height - tuning.peek};
      break;
  }
}

bool atTarget(const PetMotion& pet) {
  return pet.target && std::hypot(pet.target->x - pet.x, pet.target->y - pet.y) < kSnap;
}

void glide(PetMotion& pet, double dt, const PetTuning& tuning) {
  if (!pet.target) return;
  double k = 1 - std::exp(-dt / tuning.glide_time);
  pet.x += k * (pet.target->x - pet.x);
  pet.y += k * (pet.target->y - pet.y);
  if (atTarget(pet)) {
    pet.x = pet.target->x;
    pet.y = pet.target->y;
  }
}

bool overlapsAny(const Displays& displays, const PetMotion& pet) {
  return std::any_of(displays.begin(), displays.end(), [&](const DisplayRect& e) {
    return pet.x + pet.width > e.x && e.x + e.width > pet.x && pet.y + pet.height > e.y &&
           e.y + e.height > pet.y;
  });
}

void fly(PetMotion& pet, double dt, const Displays& displays, const PetTuning& tuning) {
  double f = std::pow(tuning.flight_keep, dt);
  pet.x += dt * pet.vx;
  pet.y += dt * pet.vy;
  pet.vx *= f;
  pet.vy *= f;
  if (auto d = displayUnderCentre(displays, pet)) {
    if (pet.x < d->x && edge_is_wall(displays, *d, PetEdge::Left)) {
      pet.x = d->x;
      pet.vx = -pet.vx * tuning.bounce;
    }
    if (pet.x + pet.width > d->x + d->width && edge_is_wall(displays, *d, PetEdge::Right)) {
      pet.x = d->x + d->width - pet.width;
      pet.vx = -pet.vx * tuning.bounce;
    }
    if (pet.y < d->y && edge_is_wall(displays, *d, PetEdge::Top)) {
      pet.y = d->y;
      pet.vy = -pet.vy * tuning.bounce;
    }
    if (pet.y + pet.height > d->y + d->height && edge_is_wall(displays, *d, PetEdge::Bottom)) {
      pet.y = d->y + d->height - pet.height;
      pet.vy = -pet.vy * tuning.bounce;
    }
  }
  if (!overlapsAny(displays, pet) || std::hypot(pet.vx, pet.vy) < tuning.settle_speed) {
    settle(pet, displays, tuning);
  }
}

}  // namespace

std::string_view mode_text(PetMode mode) {
  switch (mode) {
    case PetMode::Held:
      return "held";
    case PetMode::Flying:
      return "flying";
    case PetMode::Perched:
      return "perched";
    case PetMode::Hidden:
      return "hidden";
  }
  return "perched";
}

std::string_view edge_text(PetEdge edge) {
  switch (edge) {
    case PetEdge::Left:
      return "left";
    case PetEdge::Right:
      return "right";
    case PetEdge::Top:
      return "top";
    case PetEdge::Bottom:
      return "bottom";
  }
  return "right";
}

std::optional<DisplayRect> nearest_display(const Displays& displays, double px, double py) {
  std::optional<DisplayRect> best;
  double bestDistance = 0;
  for (const auto& d : displays) {
    double dx = std::max({px - (d.x + d.width), d.x - px, 0.0});
    double dy = std::max({py - (d.y + d.height), d.y - py, 0.0});
    double distance = std::hypot(dx, dy);
    if (!best || distance < bestDistance) {
      best = d;
      bestDistance = distance;
    }
  }
  return best;
}

bool edge_is_wall(const Displays& displays, const DisplayRect& d, PetEdge edge) {
  for (const auto& e : displays) {
    if (e == d) continue;
    bool rows = e.y < d.y + d.height && e.y + e.height > d.y;
    bool columns = e.x < d.x + d.width && e.x + e.width > d.x;
    bool continued = false;
    switch (edge) {
      case PetEdge::Left:
        continued = rows && std::abs(e.x + e.width - d.x) <= 1;
        break;
      case PetEdge::Right:
        continued = rows && std::abs(e.x - (d.x + d.width)) <= 1;
        break;
      case PetEdge::Top:
        continued = columns && std::abs(e.y + e.height - d.y) <= 1;
        break;
      case PetEdge::Bottom:
        continued = columns && std::abs(e.y - (d.y + d.height)) <= 1;
        break;
    }
    if (continued) return false;
  }
  return true;
}

PetEdge nearest_edge(const Displays& displays, const DisplayRect& d, const PetMotion& pet) {
  double cx = pet.x + pet.width / 2;
  double cy = pet.y + pet.height / 2;
  const PetEdge edges[] = {PetEdge::Left, PetEdge::Right, PetEdge::Top, PetEdge::Bottom};
  const double distances[] = {cx - d.x, d.x + d.width - cx, cy - d.y, d.y + d.height - cy};
  bool walls[4];
  bool anyWall = false;
  for (int i = 0; i < 4; ++i) anyWall |= walls[i] = edge_is_wall(displays, d, edges[i]);
  int best = -1;
  for (int i = 0; i < 4; ++i) {
    if (anyWall && !walls[i]) continue;
    if (best < 0 || distances[i] < distances[best]) best = i;
  }
  return edges[best];
}

PetPoint perch_point(const DisplayRect& d, PetEdge edge, const PetMotion& pet,
                     const PetTuning& tuning) {
  double loX = d.x + tuning.margin;
  double hiX = d.x + d.width - pet.width - tuning.margin;
  double loY = d.y + tuning.margin;
  double hiY = d.y + d.height - pet.height - tuning.margin;
  // On a display too small for the pet the far bounds fall back to the near ones.
  hiX = std::max(hiX, loX);
  hiY = std::max(hiY, loY);
  double cx = std::clamp(pet.x, loX, hiX);
  double cy = std::clamp(pet.y, loY, hiY);
  switch (edge) {
    case PetEdge::Left:
      return {loX, cy};
    case PetEdge::Right:
      return {hiX, cy};
    case PetEdge::Top:
      return {cx, loY};
    case PetEdge::Bottom:
      return {cx, hiY};
  }
  return {hiX, cy};
}

void step_pet(PetMotion& pet, double dt, const Displays& displays, const PetTuning& tuning) {
  if (!(dt > 0) || displays.empty()) return;
  switch (pet.mode) {
    case PetMode::Held:
      pet.idle = 0;
      break;
    case PetMode::Flying:
      fly(pet, dt, displays, tuning);
      break;
    case PetMode::Perched:
      glide(pet, dt, tuning);
      pet.idle += dt;
      if (pet.idle >= tuning.hide_after && (!pet.target || atTarget(pet))) {
        hide(pet, displays, tuning);
      }
      break;
    case PetMode::Hidden:
      glide(pet, dt, tuning);
      pet.idle += dt;
      break;
  }
}

void drag_pet(PetMotion& pet, double px, double py, double dt, const PetTuning& tuning) {
  if (pet.mode != PetMode::Held) {
    pet.grab_dx = px - pet.x;
    pet.grab_dy = py - pet.y;
    pet.vx = pet.vy = 0;
    pet.target.reset();
    pet.mode = PetMode::Held;
  }
  double nx = px - pet.grab_dx;
  double ny = py - pet.grab_dy;
  if (dt > 0) {
    pet.vx += kDragSmoothing * ((nx - pet.x) / dt - pet.vx);
    pet.vy += kDragSmoothing * ((ny - pet.y) / dt - pet.vy);
    double speed = std::hypot(pet.vx, pet.vy);
    if (speed > tuning.max_speed) {
      pet.vx *= tuning.max_speed / speed;
      pet.vy *= tuning.max_speed / speed;
    }
  }
  pet.x = nx;
  pet.y = ny;
  pet.idle = 0;
}

void fling_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning) {
  if (std::hypot(pet.vx, pet.vy) < tuning.settle_speed) {
    settle(pet, displays, tuning);
  } else {
    pet.mode = PetMode::Flying;
  }
  pet.idle = 0;
}

void wake_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning) {
  pet.idle = 0;
  if (pet.mode == PetMode::Hidden) settle(pet, displays, tuning);
}

void arrive_pet(PetMotion& pet, double px, double py, const Displays& displays,
                const PetTuning& tuning) {
  pet.idle = 0;
  pet.vx = pet.vy = 0;
  auto d = displayUnder(displays, px, py);
  if (!d) {
    pet.mode = PetMode::Perched;
    return;
  }
  PetPoint target{clampTo(px + tuning.margin, d->x + tuning.margin,
                          d->x + d->width - pet.width - tuning.margin),
                  clampTo(py + tuning.margin, d->y + tuning.margin,
                          d->y + d->height - pet.height - tuning.margin)};
  pet.target = target;
  PetMotion there = pet;
  there.x = target.x;
  there.y = target.y;
  pet.edge = nearest_edge(displays, *d, there);
  double cx = clampTo(target.x, d->x, d->x + d->width - pet.width);
  double cy = clampTo(target.y, d->y, d->y + d->height - pet.height);
  switch (pet.edge) {
    case PetEdge::Left:
      pet.x = d->x - pet.width, pet.y = cy;
      break;
    case PetEdge::Right:
      pet.x = d->x + d->width, pet.y = cy;
      break;
    case PetEdge::Top:
      pet.x = cx, pet.y = d->y - pet.height;
      break;
    case PetEdge::Bottom:
      pet.x = cx, pet.y = d->y + d->height;
      break;
  }
  pet.mode = PetMode::Perched;
}

void resize_pet(PetMotion& pet, double width, double height, const Displays& displays,
                const PetTuning& tuning) {
  double dw = width - pet.width;
  double dh = height - pet.height;
  if (pet.edge == PetEdge::Right) {
    pet.x -= dw;
  } else if (pet.edge != PetEdge::Left) {
    pet.x -= dw / 2;
  }
  if (pet.edge != PetEdge::Top) pet.y -= dh;
  pet.width = width;
  pet.height = height;
  if (auto d = displayUnderCentre(displays, pet)) {
    pet.x = clampTo(pet.x, d->x + tuning.margin, d->x + d->width - pet.width - tuning.margin);
    pet.y = clampTo(pet.y, d->y + tuning.margin, d->y + d->height - pet.height - tuning.margin);
  }
  pet.target = PetPoint{pet.x, pet.y};
  pet.mode = PetMode::Perched;
  pet.idle = 0;
}

void perch_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning) {
  settle(pet, displays, tuning);
}

}  // namespace desktop::mox_pet
