#include "runner/internal/langs/langs.h"

#include <algorithm>
#include <unordered_map>

#include "base/strings.h"

namespace runner::langs {
namespace {

const std::unordered_map<std::string, std::string>& extLangs() {
  static const std::unordered_map<std::string, std::string> table = {
      {"go", "go"},      {"ts", "ts"},     {"tsx", "ts"},      {"js", "ts"},       {"jsx", "ts"},
      {"mjs", "ts"},     {"cjs", "ts"},    {"py", "python"},   {"php", "php"},     {"rs", "rust"},
      {"java", "java"},  {"kt", "kotlin"}, {"kts", "kotlin"},  {"rb", "ruby"},     {"cs", "csharp"},
      {"c", "c"},        {"h", "c"},       {"cc", "cpp"},      {"cpp", "cpp"},     {"cxx", "cpp"},
      {"hh", "cpp"},     {"hpp", "cpp"},   {"swift", "swift"}, {"scala", "scala"}, {"ex", "elixir"},
      {"exs", "elixir"}, {"sh", "shell"},  {"bash", "shell"},
  };
  return table;
}

}  // namespace

std::string ForExt(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return "";
  auto it = extLangs().find(base::lowerASCII(ext));
  return it == extLangs().end() ? "" : it->second;
}

std::string ForPath(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ForExt(last.substr(dot));
}

std::vector<std::string> All() {
  std::vector<std::string> out;
  for (const auto& [ext, lang] : extLangs()) {
    if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace runner::langs
