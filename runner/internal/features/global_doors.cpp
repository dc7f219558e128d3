#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "runner/internal/features/project_files.h"

namespace runner::features {
namespace {

struct Egress {
  std::string name;
  std::string needle;
  std::unique_ptr<RE2> pattern;
};

const std::vector<Egress>& egressTable() {
  static const std::vector<Egress> table = [] {
    const struct {
      const char* name;
      const char* needle;
      const char* pattern;
    } rows[] = {
        {"fetch", "fetch", R"re((^|[^\w.$])fetch\s*\(|globalThis\.fetch|window\.fetch)re"},
        {"WebSocket", "WebSocket", R"re(new\s+WebSocket\s*\()re"},
        {"XMLHttpRequest", "XMLHttpRequest", R"re(new\s+XMLHttpRequest\s*\()re"},
        {"EventSource", "EventSource", R"re(new\s+EventSource\s*\()re"},
        {"navigator.sendBeacon", "sendBeacon", R"re(navigator\.sendBeacon\s*\()re"},
        {"localStorage", "localStorage", R"re((^|[^\w.$])localStorage\s*\.)re"},
        {"sessionStorage", "sessionStorage", R"re((^|[^\w.$])sessionStorage\s*\.)re"},
        {"indexedDB", "indexedDB", R"re((^|[^\w.$])indexedDB\s*\.)re"},
        {"document.cookie", "cookie", R"re(document\.cookie)re"},
    };
    std::vector<Egress> out;
    for (const auto& r : rows) out.push_back({r.name, r.needle, std::make_unique<RE2>(r.pattern)});
    return out;
  }();
  return table;
}

// A `typeof` test of a global only asks whether it exists.
const RE2& featureTest() {
  static const RE2 re(R"(typeof\s+(?:globalThis\.|window\.)?\w+)");
  return re;
}

}  // namespace

std::vector<std::string> globalDoors(std::string_view lang, std::string_view text) {
  if (lang != "ts") return {};
  std::vector<const Egress*> candidates;
  for (const auto& row : egressTable()) {
    if (text.find(row.needle) != std::string_view::npos) candidates.push_back(&row);
  }
  if (candidates.empty()) return {};
  std::string stripped(text);
  RE2::GlobalReplace(&stripped, featureTest(), "");
  std::vector<std::string> out;
  for (const Egress* row : candidates) {
    if (RE2::PartialMatch(stripped, *row->pattern)) out.push_back(row->name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace runner::features
