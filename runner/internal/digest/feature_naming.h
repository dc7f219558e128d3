#pragma once

// The features a survey made up names for, renamed by a model: each inferred feature is shown as
// a few facts, and of the answer only rows for the asked ids with a real name are taken.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/digest/summarizer.h"
#include "runner/internal/features/doc.h"

namespace runner::digest {

struct featureFacts {
  std::string id;
  int64_t files = 0;
  std::vector<std::string> paths;    // at most 10, documentation first
  std::vector<std::string> outward;  // left out when empty

  bool operator==(const featureFacts&) const = default;
};

// Names the inferred features at every depth and marks them "described". The given document is
// never changed; on an error it comes back as it was, with the error. Nothing inferred: the
// model is not asked.
base::Result<features::Doc> NameFeatures(const base::Context& ctx, const Summarizer& s,
                                         const features::Doc& doc);

// ---- the steps, exposed for their tests ----

featureFacts factsOf(const features::Feature& f);
// Markdown by its suffix, in any case.
bool isDoc(std::string_view path);
std::string featurePrompt(const std::vector<featureFacts>& facts);

}  // namespace runner::digest
