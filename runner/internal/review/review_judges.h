#pragma once

// The two judges of a code review: fixed repository rules over the lines a diff adds, and the
// model reviewer, asked through the claude command-line tool for a review in JSON.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/review/review_checks.h"

namespace runner::review {

struct AddedLine {
  std::string file;  // in the new tree
  int line = 0;      // 1-based, in the new file
  std::string text;  // without the leading "+"

  bool operator==(const AddedLine&) const = default;
};

struct ArchViolation {
  std::string rule;
  std::string severity;  // "error" or "warn"
  std::string file;
  int line = 0;
  std::string evidence;
  std::string why;

  base::json::Value toJSON() const;
};

inline constexpr size_t kPromptTailBytes = 1200;
inline constexpr size_t kPromptDiffBytes = 60000;

// The added lines of a unified diff, in diff order.
std::vector<AddedLine> addedLines(std::string_view diff);

// The repository rules applied to each added line; one line may break several.
std::vector<ArchViolation> checkArchitecture(const std::vector<AddedLine>& lines);

// The diff with every line that holds a secret replaced by its marker and the secret's kind, so
// that no secret leaves the machine with the diff.
std::string maskSecrets(std::string_view diff);

// The reviewer's whole prompt.
std::string reviewPrompt(std::string_view scope, std::string_view diff,
                         const std::vector<HarnessOutcome>& harness,
                         const std::vector<ArchViolation>& violations);

struct ReviewerReply {
  std::string answer;
  std::string via;
};

// Asks the claude program (its path; empty when the machine has none) in the folder; bound to
// the context only.
base::Result<ReviewerReply> askReviewer(const base::Context& ctx, std::string_view program,
                                        const std::string& folder, const std::string& prompt);

// The text holds, between its first "{" and last "}", a JSON object whose summary, if any, is a
// string.
bool looksLikeReview(std::string_view text);

}  // namespace runner::review
