#include "runner/internal/workspace/runnables.h"

#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_beneath.h"

namespace runner::workspace {
namespace {

// Project files larger than this are not project files anyone hand-writes; they are skipped
// rather than read into memory.
constexpr size_t kMaxProjectFile = 32u << 20;

const std::set<std::string, std::less<>>& markerNames() {
  static const std::set<std::string, std::less<>> names = {"package.json", "Makefile", "go.mod",
                                                           "pyproject.toml"};
  return names;
}

bool neverEntered(std::string_view name) {
  return name.starts_with(".") || name == "node_modules" || name == "vendor" || name == "dist" ||
         name == "__pycache__";
}

// The file at `path`, a path below the workspace folder `root`, read beneath that folder: a
// project file that is a link to a file elsewhere, or a FIFO, is no project file.
std::optional<std::string> readProjectFile(const std::string& root, const std::string& path) {
  if (!base::fs::isInside(root, path)) return std::nullopt;
  auto rel = base::fs::rel(root, path);
  if (!rel) return std::nullopt;
  auto data = base::fs::readFileBeneath(root, *rel, kMaxProjectFile);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Follows the token stream of a package manifest as far as the scripts object reaches, so a file
// cut off part way still gives the names read before the cut.
class scriptsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> names;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t&) override {
    if (inScripts_ && depth_ == 2) names.push_back(key_);
    return value();
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (afterScriptsKey()) return stopWithNothing();
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      wantScripts_ = k == "scripts";
    } else if (inScripts_ && depth_ == 2) {
      key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool afterScriptsKey() const { return depth_ == 1 && wantScripts_; }
  bool stopWithNothing() {
    names.clear();
    return false;
  }
  bool value() {
    if (depth_ == 0) return false;  // the manifest is not an object
    if (afterScriptsKey()) return stopWithNothing();
    return true;
  }
  bool open() {
    if (afterScriptsKey()) {
      inScripts_ = true;
      wantScripts_ = false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // The scripts object has closed: nothing after it matters.
    if (inScripts_ && depth_ == 1) return false;
    return depth_ > 0;
  }

  int depth_ = 0;
  bool wantScripts_ = false;
  bool inScripts_ = false;
  std::string key_;
};

}  // namespace

base::json::Value Runnable::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["name"] = name;
  v["cmd"] = cmd;
  if (!cwd.empty()) v["cwd"] = cwd;
  v["from"] = from;
  return v;
}

bool fileExists(const std::string& path) {
  auto info = base::fs::stat(path);
  return info && !info->isDir();
}

std::vector<std::string> packageScripts(std::string_view data) {
  scriptsReader reader;
  try {
    (void)nlohmann::json::sax_parse(data.begin(), data.end(), &reader,
                                    nlohmann::json::input_format_t::json, true, false);
  } catch (...) {
    // A malformed manifest keeps what was read.
  }
  return reader.names;
}

std::string packageManagerFor(const std::string& dir, const std::string& root) {
  for (const auto& d : {dir, root}) {
    if (fileExists(base::fs::join(d, "pnpm-lock.yaml"))) return "pnpm";
    if (fileExists(base::fs::join(d, "yarn.lock"))) return "yarn";
    if (fileExists(base::fs::join(d, "package-lock.json"))) return "npm";
  }
  if (fileExists(base::fs::join(root, "pnpm-workspace.yaml"))) return "pnpm";
  return "npm";
}

std::vector<std::string> makeTargets(std::string_view data) {
  static const RE2 re(R"(^([a-zA-Z][\w-]*):($|[^=]))");
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  while (true) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    std::string target;
    if (RE2::PartialMatch(line, re, &target) && seen.insert(target).second) {
      out.push_back(target);
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out;
}

bool usesUv(const std::string& dir, const std::string& root) {
  if (fileExists(base::fs::join(dir, "uv.lock")) || fileExists(base::fs::join(root, "uv.lock"))) {
    return true;
  }
  auto data = readProjectFile(root, base::fs::join(dir, "pyproject.toml"));
  return data && data->find("[tool.uv") != std::string::npos;
}

std::vector<Runnable> dirRunnables(const std::string& root, const std::string& rel,
                                   const std::set<std::string>& markers) {
  std::vector<Runnable> out;
  std::string dir = rel.empty() ? root : base::fs::join(root, rel);
  std::string prefix = rel.empty() ? "" : rel + ": ";
  auto row = [&](std::string name, std::string cmd, std::string from) {
    out.push_back(Runnable{prefix + name, std::move(cmd), rel, std::move(from)});
  };
  if (markers.contains("package.json")) {
    if (auto data = readProjectFile(root, base::fs::join(dir, "package.json"))) {
      std::string pm = packageManagerFor(dir, root);
      for (const auto& s : packageScripts(*data)) row(s, pm + " run " + s, pm);
    }
  }
  if (markers.contains("Makefile")) {
    if (auto data = readProjectFile(root, base::fs::join(dir, "Makefile"))) {
      for (const auto& t : makeTargets(*data)) row("make " + t, "make " + t, "make");
    }
  }
  if (markers.contains("go.mod")) {
    row("go test", "go test ./...", "go");
    row("go build", "go build ./...", "go");
  }
  if (markers.contains("pyproject.toml")) {
    row("pytest", usesUv(dir, root) ? "uv run pytest" : "pytest", "py");
  }
  return out;
}

std::vector<Runnable> discoverRunnables(const std::string& root) {
  // Byte order of the relative paths, with the workspace folder ("") first.
  std::map<std::string, std::set<std::string>> found;
  (void)base::fs::walk(
      root,
      [&found](const base::fs::WalkEntry& e) {
        if (e.type == base::fs::Type::kDir) {
          if (neverEntered(e.name) || e.depth >= 3) return base::fs::WalkAction::kSkipDir;
          return base::fs::WalkAction::kContinue;
        }
        if (markerNames().contains(e.name)) {
          auto slash = e.rel.rfind('/');
          found[slash == std::string::npos ? "" : e.rel.substr(0, slash)].insert(e.name);
        }
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  std::vector<Runnable> out;
  for (const auto& [rel, markers] : found) {
    auto rows = dirRunnables(root, rel, markers);
    for (auto& r : rows) out.push_back(std::move(r));
    if (out.size() >= kMaxRunnables) break;
  }
  if (out.size() > kMaxRunnables) out.resize(kMaxRunnables);
  return out;
}

}  // namespace runner::workspace
