// The folder picker's view of the machine: sub-folders of one absolute folder.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/workspace/files.h"

namespace runner::workspace {

inline constexpr size_t kBrowseLimit = 500;
inline const base::ErrorKind kBrowseInvalid{"invalid argument"};

namespace {

// The home folder given, else the account's, else "/".
std::string browseHome(const std::string& given) {
  if (!given.empty()) return given;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

bool isFolder(const std::string& p) {
  auto st = base::fs::stat(p);
  return st && st->isDir();
}

}  // namespace

base::json::Value browsePlaces(const std::string& home) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"Home", ""},
      {"Desktop", "Desktop"},
      {"Documents", "Documents"},
      {"Downloads", "Downloads"},
      {"Developer", "Developer"},
      {"Projects", "Projects"},
      {"Code", "Code"},
      {"src", "src"}};
  base::json::Value out = base::json::Value::array();
  for (const auto& [label, sub] : kPlaces) {
    std::string p = sub.empty() ? home : base::fs::join(home, sub);
    if (!isFolder(p)) continue;
    base::json::Value v = base::json::Value::object();
    v["name"] = label;
    v["path"] = p;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<base::json::Value> Browse(const std::string& homeFolder, const std::string& requested,
                                       bool showHidden) {
  std::string home = browseHome(homeFolder);
  std::string path;
  bool blank = base::trimView(requested).empty();
  if (blank) {
    path = base::fs::clean(home);
  } else {
    if (!base::fs::isAbs(requested)) {
      return base::fail(base::Error(kBrowseInvalid, "path must be absolute"));
    }
    path = base::fs::clean(requested);
  }
  auto info = base::fs::stat(path);
  if (!info) return base::fail(info.error());
  if (!info->isDir()) return base::fail(base::Error(kBrowseInvalid, "not a folder"));
  auto entries = base::fs::readDir(path);
  if (!entries) return base::fail(entries.error());
  struct Item {
    std::string name, key;
    base::json::Value v;
  };
  std::vector<Item> items;
  bool truncated = false;
  for (const auto& e : *entries) {
    bool hidden = e.name.starts_with(".");
    if (hidden && !showHidden) continue;
    std::string full = base::fs::join(path, e.name);
    if (e.type != base::fs::Type::kDir && !isFolder(full)) continue;
    if (items.size() == kBrowseLimit) {
      truncated = true;
      break;
    }
    auto git = base::fs::stat(base::fs::join(full, ".git"));
    base::json::Value v = base::json::Value::object();
    v["name"] = e.name;
    v["path"] = full;
    v["isRepo"] = git && (git->isDir() || git->isFile());
    v["hidden"] = hidden;
    items.push_back({e.name, base::lowerUnicode(e.name), std::move(v)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  base::json::Value list = base::json::Value::array();
  for (auto& it : items) list.push_back(std::move(it.v));
  std::string parent = base::fs::dirName(path);
  base::json::Value out = base::json::Value::object();
  out["path"] = path;
  out["parent"] = parent == path ? "" : parent;
  out["home"] = home;
  out["entries"] = std::move(list);
  out["places"] = browsePlaces(home);
  out["truncated"] = truncated;
  return out;
}

}  // namespace runner::workspace
