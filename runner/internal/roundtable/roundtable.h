#pragma once

// A round table puts one question to two or more seats that answer in turns over a few rounds,
// each from an angle of its own (its lens), each seeing what the others said since its own last
// turn. A seat passes by answering "NOTHING NEW" and leaves the table when it fails. When the
// rounds are over one seat, the summarist, writes the outcome: a decision and the options it
// rejected. Every turn goes out through the post function the caller gives; where seats and
// messages come from is the caller's business.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace runner::roundtable {

// How long the summarist may take, also after the table itself was stopped.
inline constexpr auto kSummaryLimit = std::chrono::seconds(120);

inline constexpr std::array<std::string_view, 3> defaultLenses = {
    "propose a concrete option",
    "find what breaks in what was proposed",
    "propose a simpler path to the same result",
};

using Ask = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;
// Posts one message of the table as `from`.
using PostFunc = std::function<base::Status(const std::string& from, const std::string& text)>;

struct Seat {
  std::string Name;
  std::string Lens;  // empty: the default lens of the seat's position
  Ask ask;           // cleared when the seat leaves the table
};

struct Line {
  std::string From;
  std::string Text;
};

struct Request {
  std::string Question;
  std::vector<Seat> Seats;  // in speaking order
  int Rounds = 0;           // below 1: 3
  std::string Summarist;    // a seat's name; may be empty
};

struct Minutes {
  int LastRound = 0;  // the last round that began
  int Turns = 0;      // answers received, passes included
  std::string Ended;  // why the rounds stopped
  std::string Resolution;
  std::vector<std::string> Rejected;
  std::string FullText;  // the summarist's whole answer, trimmed
};

struct Outcome {
  std::string Summary;
  std::string Decision;
  std::vector<std::string> Rejected;
};

// Runs the table to its end, rounds and summary. Fails only before the first turn (no question,
// fewer than two seats, the question not posted) or when an answer cannot be posted.
base::Result<Minutes> Run(const base::Context& ctx, const PostFunc& post, Request req);

// The lens of the seat at `position` (from 0).
std::string Lens(size_t position, std::string_view lens);

// The prompt of one turn: `since` holds the lines said since the seat's last turn; `round`
// counts from 1.
std::string Build(std::string_view seat, std::string_view lens, std::string_view question,
                  const std::vector<Line>& since, int round, int rounds);

// A pass: empty, or beginning with "NOTHING NEW" in any case.
bool Silent(std::string_view answer);

// The summarist's prompt over the whole transcript.
std::string BuildSummary(std::string_view question, const std::vector<Line>& transcript);

// The decision and the rejected options of a summary in the shape BuildSummary asks for.
Outcome ParseOutcome(std::string_view answer);

// "<name>: <lens>" per seat.
std::vector<std::string> Describe(const std::vector<Seat>& seats);

}  // namespace runner::roundtable
