#pragma once

// A project's feature map: the parts of a code base a person would name, with their files and
// the links between them, kept as .vemora/features.yaml in the project and answered as JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::features {

// Who made a feature. A survey never changes a declared one.
inline constexpr std::string_view kInferred = "inferred";
inline constexpr std::string_view kDescribed = "described";
inline constexpr std::string_view kDeclared = "declared";

using PathSet = std::set<std::string, std::less<>>;

struct Feature {
  std::string id{};
  std::string name{};
  std::string does{};
  std::string source{};
  std::vector<std::string> outward{};
  // Paths from the project root, "/" between folders, byte order, each once.
  std::vector<std::string> members{};
  std::vector<Feature> children{};

  bool operator==(const Feature&) const = default;
};

struct Link {
  std::string from{};
  std::string to{};
  std::string kind{};
  double weight = 0;

  bool operator==(const Link&) const = default;
};

struct Doc {
  int64_t version = 0;
  std::string generated{};  // RFC 3339, set by the callers
  std::vector<Feature> features{};
  // The source had no feature list at all (a missing or empty file): JSON shows null while the
  // list stays empty.
  bool noFeatureList = false;
  std::vector<Link> links{};

  bool operator==(const Doc&) const = default;
};

// One difference between the stored map and a fresh survey; only ever answered, never stored.
struct Drift {
  std::string feature{};
  std::string name{};
  std::vector<std::string> added{};
  std::vector<std::string> removed{};
  bool isNew = false;  // "new"
  bool gone = false;

  bool operator==(const Drift&) const = default;
};

base::json::Value toJSON(const Feature& f);
base::json::Value toJSON(const Link& l);
base::json::Value toJSON(const Doc& d);
base::json::Value toJSON(const Drift& d);

// The file's layout: block YAML, four spaces, keys in field order, empty optional fields left
// out, `features: []` and `members: []` when empty.
std::string encodeYAML(const Doc& d);
// Unknown keys are ignored; scalars read as text wherever text is expected.
base::Result<Doc> decodeYAML(std::string_view text);

// root/.vemora/features.yaml
std::string docPath(const std::string& root);

// The largest features.yaml Load reads.
inline constexpr size_t kMaxDocSize = size_t{32} << 20;

// A missing file is version 1 with no feature list; a version of 0 or none reads as 1. The file
// is read beneath the root: a link that leads out of it is refused (base::fs::kOutside), as is a
// file over kMaxDocSize (base::fs::kTooLarge).
base::Result<Doc> Load(const std::string& root);
// Replaces the file whole through a rename (mode 0644, folder 0755), so a crash mid-save leaves
// the old map readable. Written beneath the root, which is made when missing; a link that leads
// out of it is refused.
base::Status Save(const std::string& root, const Doc& doc);

// Makes `f` a declared feature: it takes its paths out of every other feature, replaces a
// top-level feature of its id in place or is appended. Without members it needs an existing
// feature of its id, whose members (and description, when none is given) it keeps.
base::Result<Doc> Declare(const Doc& doc, Feature f);
// Hands a declared top-level feature back to the survey as an inferred one.
Doc Undeclare(const Doc& doc, std::string_view id);

// The first top-level feature with the id; children are not searched.
const Feature* find(const std::vector<Feature>& features, std::string_view id);
std::vector<std::string> dedupeSorted(std::vector<std::string> paths);
// The feature without the taken paths; a child left with no own member is dropped.
Feature withoutMembers(const Feature& f, const PathSet& taken);
std::vector<Link> keepLinksAmong(const std::vector<Link>& links, const PathSet& ids);

}  // namespace runner::features
