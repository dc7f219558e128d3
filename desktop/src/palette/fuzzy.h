#pragma once

// How well a typed query matches a row's title or keyword, and which characters matched.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace desktop::palette {

struct FuzzyMatch {
  // One text index per prepared query character, ascending, counted in characters.
  std::vector<uint32_t> positions;
  int32_t score = 0;

  bool operator==(const FuzzyMatch&) const = default;
};

// One greedy left-to-right pass: each query character takes the first later occurrence in the
// text, compared after full lower-casing; white space in the query is dropped. Bonuses favour
// the text's start, word starts and runs, penalties gaps and the rest after the last match. An
// empty query matches everything with score 0. Bytes that are not UTF-8 count as one character
// each.
std::optional<FuzzyMatch> fuzzy_score(std::string_view query, std::string_view text);

}  // namespace desktop::palette
