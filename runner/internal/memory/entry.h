#pragma once

// The assistant's memory entries: their ids, the line they are stored as in memory.jsonl (which
// the companion store reads too), and how much each weighs when a prompt is put together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace runner::memory {

// "fact", "episode" or "summary"; a reader takes any other kind for a fact.
using Kind = std::string;
inline constexpr std::string_view kFact = "fact";
inline constexpr std::string_view kEpisode = "episode";
inline constexpr std::string_view kSummary = "summary";

struct Entry {
  std::string ID;    // IDFor; empty for a consolidation summary until read back
  std::string Kind;  // a Kind
  std::string Text;
  std::string Source;
  std::vector<std::string> Refs;
  std::vector<std::string> Tags;
  int64_t At = 0;  // Unix seconds
  double Salience = 0;
  std::vector<std::string> Covers;  // a summary's folded episodes
};

// The salience an entry of this kind gets when its own is 0.
double defaultSalience(std::string_view kind);

// The first 8 bytes of SHA-256 over kind "|" normalized text, in hex: texts that differ only in
// case or in their runs of Unicode white space share an id.
std::string IDFor(std::string_view kind, std::string_view text);

// The entry as the HTTP answers show it.
base::json::Value toJSON(const Entry& e);

// The stored form: one compact JSON object, without its line feed. The text is written twice,
// as `fact` for the companion reader and as `text`.
std::string line(const Entry& e);
// An entry from one stored line of either writer; none for a line that is not one.
std::optional<Entry> parseLine(std::string_view text);

// The entry's weight at `now`: its salience, faded by age with the kind's half-life.
double Weight(base::SysTime now, const Entry& e);
// The entries for a prompt, best first: covered episodes left out, a third of the limit (12 when
// <= 0) kept for episodes.
std::vector<Entry> Select(std::vector<Entry> entries, base::SysTime now, int limit);
// The memory block of a prompt; empty for no entries.
std::string Prompt(const std::vector<Entry>& entries);

// Unix seconds in the local time zone, written with strftime's %Y, %m, %d, %H, %M, %S and %%
// ("%Y-%m-%d"); the year has at least four digits at any distance from now.
std::string localTime(int64_t at, std::string_view format);

// The ids that some summary covers.
std::vector<std::string> coveredIDs(const std::vector<Entry>& entries);

}  // namespace runner::memory
