#pragma once

// Whether a program asks its user something (a confirmation, a selection, a password) at the
// end of its output, rather than working or sitting idle. A pure function of its input.

#include <string>
#include <string_view>
#include <vector>

namespace runner::terminal {

// Reads raw output, escape sequences and all.
bool waitingIn(std::string_view raw);

// Up to n non-empty trimmed lines of the text, the last first.
std::vector<std::string_view> lastLines(std::string_view text, size_t n);

// The text without terminal escape sequences and control characters other than tab and line
// feed.
std::string removeEscapes(std::string_view raw);

}  // namespace runner::terminal
