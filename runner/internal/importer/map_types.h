#pragma once

// The records of a repository map: nodes at three levels (package, file, symbol), "contains" and
// "uses" edges, the user's decisions and the raw survey of one root.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace runner::importer {

// "pkg", "file" or "sym".
using Level = std::string;
inline constexpr std::string_view kLevelPkg = "pkg";
inline constexpr std::string_view kLevelFile = "file";
inline constexpr std::string_view kLevelSym = "sym";

// "pure", "effect" or "unmapped".
using Status = std::string;
inline constexpr std::string_view kPure = "pure";
inline constexpr std::string_view kEffect = "effect";
inline constexpr std::string_view kUnmapped = "unmapped";
// The reason of a node nobody has expanded yet.
inline constexpr std::string_view kNotExpanded = "not expanded";

inline constexpr std::string_view kContains = "contains";
inline constexpr std::string_view kUses = "uses";

struct Node {
  std::string id{};
  Level level{};
  // Root-relative with "/": a package's folder ("." for the root), a file's or symbol's file.
  std::string path{};
  std::string name{};
  std::string lang{};
  Status status{};
  std::string why{};
  std::vector<std::string> doors{};
  bool nonDet = false;
  bool dynamic = false;
  bool expanded = false;
  std::vector<std::string> unknowns{};
  int64_t line = 0;
  int64_t character = 0;

  bool operator==(const Node&) const = default;
};

struct Edge {
  std::string from{};
  std::string to{};  // need not be a node of the map
  std::string kind{};

  bool operator==(const Edge&) const = default;
};

// The order maps and files keep edges in: from, then kind, then to.
inline bool edgeLess(const Edge& a, const Edge& b) {
  return std::tie(a.from, a.kind, a.to) < std::tie(b.from, b.kind, b.to);
}

struct Progress {
  int64_t total = 0;
  int64_t mapped = 0;
  int64_t unmapped = 0;
};

// One user verdict. Its YAML keys are lower case; its JSON form uses the capitalised field names.
struct Decision {
  std::string node{};
  std::string side{};  // "pure" or "effect"
  std::string why{};
  std::string by{};
  std::string at{};

  bool operator==(const Decision&) const = default;
};

struct Map {
  std::string root{};
  std::vector<Node> nodes{};
  std::vector<Edge> edges{};
  Progress progress{};
  std::vector<Decision> orphans{};
  int64_t truncated = 0;
};

struct Group {
  std::string name{};
  std::string does{};
  // Written as null until set.
  std::optional<std::vector<std::string>> packages{};
  std::vector<std::string> outward{};
};

// The raw, unresolved map of one root: statuses as the skeleton and the probes gave them.
struct Survey {
  std::map<std::string, Node> nodes{};
  std::map<std::tuple<std::string, std::string, std::string>, Edge> edges{};  // (from, kind, to)
  int64_t truncated = 0;

  void addNode(Node n);
  void addEdge(Edge e);
};

// "pkg:<lang>:<path>", "sym:<path>#<name>" or "file:<path>"; backslashes in the path become "/".
std::string NodeID(std::string_view level, std::string_view path, std::string_view extra);

// The language of a file path (langs::ForPath).
std::string LangForPath(std::string_view path);

base::json::Value toJSON(const Node& n);
base::json::Value toJSON(const Edge& e);
base::json::Value toJSON(const Progress& p);
// The capitalised form, all five keys always written.
base::json::Value toJSON(const Decision& d);
base::json::Value toJSON(const Map& m);
base::json::Value toJSON(const Group& g);

base::Result<Node> nodeFromJSON(const base::json::Value& v);
base::Result<Edge> edgeFromJSON(const base::json::Value& v);
// Keys matched without regard to case ("node", "NODE" and "Node" alike).
base::Result<Decision> decisionFromJSON(const base::json::Value& v);

}  // namespace runner::importer
