#pragma once

// The laws a flow pair obeys before it is saved or run: the contract's own, the lane table's, and
// those binding the run file to both. Every broken law adds one line, in a fixed order, and
// checking goes on, so a page can show them all at once.

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/flowfile/flowfile.h"

namespace runner::flowfile {

// Empty when the pair is lawful; the pair's name is not looked at.
std::vector<std::string> Check(const Pair& pair);

// ---- inside the package ----

// The laws of one body on a guide ("navigate") lane.
void checkGuide(std::vector<std::string>& report, std::string_view step, const Body& body);
// The part of a lane id before its first ".", or the whole id.
std::string_view laneFamily(std::string_view lane);

}  // namespace runner::flowfile
