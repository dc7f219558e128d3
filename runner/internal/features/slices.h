#pragma once

// Cutting a project's file list into slices named by the words a person would use for its
// parts (billing, auth, user-profile), taken from folder and file names. Every choice ends in a
// byte-order tie-break, so the slices never depend on the order of the input.

#include <compare>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runner::features {

struct SurveyOptions {
  int minCommits = 50;      // fewer commits from the head: no co-change at all
  int maxCommitFiles = 50;  // a commit naming more files is left out of co-change
  int maxSliceSize = 60;    // the largest slice left whole

  // A record whose slice size is below 1 stands for the defaults.
  SurveyOptions normalized() const { return maxSliceSize < 1 ? SurveyOptions{} : *this; }
};

struct Slice {
  std::string name{};
  std::vector<std::string> members{};

  bool operator==(const Slice&) const = default;
};

// Two file paths, the smaller first byte-wise.
struct Pair {
  std::string a{};
  std::string b{};

  static Pair of(std::string x, std::string y) {
    return x < y ? Pair{std::move(x), std::move(y)} : Pair{std::move(y), std::move(x)};
  }
  auto operator<=>(const Pair&) const = default;
};

using PairWeights = std::map<Pair, double>;
// Token to weight: 1 for the file name (2 for a Markdown file under docs/), 2k+2 for a word of
// the folder at position k, 2k+3 for a whole compound folder name.
using TokenMap = std::map<std::string, int, std::less<>>;
// Token to (file to weight).
using TokenIndex = std::map<std::string, std::map<std::string, int>, std::less<>>;

// Slice names are tokens, token paths of at most two cuts (auth/login/form), or "rest:<area>"
// ("rest:root" for the empty area). Largest slice first, then by name; members in byte order.
// Every path lands in exactly one slice, unless no slice can be seeded at all: then none.
std::vector<Slice> SliceByName(const std::vector<std::string>& paths, const PairWeights& weights,
                               SurveyOptions opts = {});

// ---- the steps, exposed for their tests ----

const std::set<std::string, std::less<>>& stopWords();
const std::set<std::string, std::less<>>& folderStopWords();

// ASCII letters and digits only; a new word at camel-case humps (userName, XMLParser).
std::vector<std::string> splitWords(std::string_view text);
std::string singular(std::string_view word);
// Lower-cased singular words of at least 3 bytes, no stop word, none starting with a digit.
std::vector<std::string> wordsOf(std::string_view text);
TokenMap tokensOf(std::string_view path);
// The first folder, or apps/<x> and packages/<x>; a file at the top is its own area; a path
// starting with "/" has the empty one.
std::string areaOf(std::string_view path);
// Near-identical tokens (sched, scheduler) mapped onto the one more files carry, chains resolved.
std::map<std::string, std::string, std::less<>> synonyms(const TokenIndex& index);

// What `assign` and `cut` choose from.
struct Candidates {
  std::map<std::string, TokenMap, std::less<>> tokens;  // file to its token map
  std::map<std::string, size_t, std::less<>> carriers;  // token to the number of its files
  std::map<std::string, size_t, std::less<>> spread;    // candidate token to its areas
};

Candidates candidatesOf(const std::vector<std::string>& files);

// File to its best candidate token; files without one are left out.
std::map<std::string, std::string> assign(const std::vector<std::string>& files,
                                          const Candidates& c,
                                          const std::set<std::string, std::less<>>& excluded);

// Puts loose files into the groups: by pair weights, then by the nearest folder whose counted
// files mostly belong to a group with room, else into "rest:<area>".
void place(const std::vector<std::string>& loose,
           std::map<std::string, std::vector<std::string>>& groups, const PairWeights& weights,
           const SurveyOptions& opts);

std::vector<Slice> cut(const std::string& name, std::vector<std::string> members,
                       const Candidates& c, int depth, const SurveyOptions& opts);

}  // namespace runner::features
