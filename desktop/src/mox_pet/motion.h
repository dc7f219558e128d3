#pragma once

// MOX's movement as plain arithmetic: where he is, how fast he goes and in which mode, over a
// layout of displays in the desktop's logical units (top-left corners, seconds, units per
// second). Nothing here touches a window, a lock or a thread.

#include <optional>
#include <string_view>
#include <vector>

namespace desktop::mox_pet {

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const DisplayRect&) const = default;
};

enum class PetMode { Held, Flying, Perched, Hidden };
enum class PetEdge { Left, Right, Top, Bottom };

std::string_view mode_text(PetMode mode);  // "held", "flying", "perched", "hidden"
std::string_view edge_text(PetEdge edge);  // "left", "right", "top", "bottom"

struct PetPoint {
  double x = 0;
  double y = 0;

  bool operator==(const PetPoint&) const = default;
};

struct PetMotion {
  std::optional<PetPoint> target;  // stays set after he arrives
  double x = 0;
  double y = 0;
  double width = 120;
  double height = 120;
  double vx = 0;
  double vy = 0;
  double grab_dx = 0;  // pointer minus pet position when he was taken
  double grab_dy = 0;
  double idle = 0;  // seconds without interaction
  PetMode mode = PetMode::Perched;
  PetEdge edge = PetEdge::Right;
};

struct PetTuning {
  double peek = 26;           // of a hidden pet, left inside the display
  double margin = 10;         // between a perched pet and his display's edges
  double hide_after = 10;     // seconds of idle before a perched pet hides
  double flight_keep = 0.12;  // share of the velocity kept per second of flight
  double settle_speed = 90;   // below it a released or flying pet settles
  double bounce = 0.42;       // share kept, reversed, off an outer wall
  double glide_time = 0.085;  // time constant of gliding to a target
  double max_speed = 7000;    // cap while held
};

using Displays = std::vector<DisplayRect>;

// The nearest display to the point (the earlier one on a tie); none for an empty list.
std::optional<DisplayRect> nearest_display(const Displays& displays, double px, double py);
// True when no other display continues that edge of `d` (within 1 unit).
bool edge_is_wall(const Displays& displays, const DisplayRect& d, PetEdge edge);
// The edge of `d` nearest the pet's centre, walls preferred, ties in the order of PetEdge.
PetEdge nearest_edge(const Displays& displays, const DisplayRect& d, const PetMotion& pet);
// Where the pet rests on `d` at `edge`, `margin` off the display's sides.
PetPoint perch_point(const DisplayRect& d, PetEdge edge, const PetMotion& pet,
                     const PetTuning& tuning);

// Advances him by dt seconds; nothing for dt <= 0 or no displays.
void step_pet(PetMotion& pet, double dt, const Displays& displays, const PetTuning& tuning);
// Follows the pointer while held; the first call after another mode takes him.
void drag_pet(PetMotion& pet, double px, double py, double dt, const PetTuning& tuning);
// The user let go: he flies on when fast enough, else settles.
void fling_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning);
// An interaction: a hidden pet comes back out to his perch.
void wake_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning);
// Places him on the display under the point, gliding in from outside its nearest edge.
void arrive_pet(PetMotion& pet, double px, double py, const Displays& displays,
                const PetTuning& tuning);
// A new window size; the side touching his edge stays in place.
void resize_pet(PetMotion& pet, double width, double height, const Displays& displays,
                const PetTuning& tuning);
// Stops and rests at the nearest wall.
void perch_pet(PetMotion& pet, const Displays& displays, const PetTuning& tuning);

}  // namespace desktop::mox_pet
