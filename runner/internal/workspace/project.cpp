#include "runner/internal/workspace/project.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/utf8.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/workspace/tables.h"

namespace runner::workspace {

using runner::gitops::logOptions;
using runner::gitops::logQuery;
using runner::gitops::statusOf;

std::string leafName(std::string_view path) {
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t p = path.find('/', start);
    if (p == std::string_view::npos) p = path.size();
    if (p > start) out.emplace_back(path.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

bool isBinary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

Collected collectFiles(const std::string& folder) {
  Collected c;
  (void)base::fs::walk(
      folder,
      [&](const base::fs::WalkEntry& e) {
        if (isIgnoredName(e.name)) {
          return e.type == base::fs::Type::kDir ? base::fs::WalkAction::kSkipDir
                                                : base::fs::WalkAction::kContinue;
        }
        if (e.type == base::fs::Type::kDir) {
          c.dirs.push_back(e.rel);
        } else if (e.type == base::fs::Type::kFile) {
          if (auto info = e.lstat()) {
            c.files.push_back(e.rel);
            c.sizes[e.rel] = info->size;
          }
        }
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  return c;
}

std::map<std::string, std::string> readBodies(const std::string& folder,
                                              const std::vector<std::string>& files,
                                              const std::map<std::string, int64_t>& sizes) {
  std::map<std::string, std::string> out;
  int64_t budget = kTextBudget;
  for (const auto& f : files) {
    auto it = sizes.find(f);
    int64_t size = it == sizes.end() ? 0 : it->second;
    if (size > kMaxTextFile || size > budget) continue;
    // Beneath the folder: a file swapped for a link since the walk reads nothing from elsewhere.
    auto text = base::fs::readFileBeneath(folder, f, static_cast<size_t>(budget));
    if (!text || isBinary(*text)) continue;
    budget -= static_cast<int64_t>(text->size());
    out[f] = std::move(*text);
  }
  return out;
}

namespace {

struct treeDir {
  std::map<std::string, treeDir> dirs;
  std::vector<std::string> files;
};

bool caseLess(const std::string& a, const std::string& ka, const std::string& b,
              const std::string& kb) {
  if (ka != kb) return ka < kb;
  return a < b;
}

treeDir& descend(treeDir& root, const std::vector<std::string>& segs, size_t n) {
  treeDir* d = &root;
  for (size_t i = 0; i < n; ++i) d = &d->dirs[segs[i]];
  return *d;
}

base::json::Value emitTree(const treeDir& d, int level, int depth, const std::string& prefix) {
  base::json::Value out = base::json::Value::array();
  std::vector<std::string> names;
  for (const auto& [n, _] : d.dirs) names.push_back(n);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return caseLess(a, base::lowerUnicode(a), b, base::lowerUnicode(b));
  });
  std::vector<std::string> files = d.files;
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return caseLess(a, base::lowerUnicode(leafName(a)), b, base::lowerUnicode(leafName(b)));
  });
  for (const auto& n : names) {
    std::string path = prefix.empty() ? n : prefix + "/" + n;
    base::json::Value node = base::json::Value::object();
    node["type"] = "folder";
    node["name"] = n;
    if (depth == 0 || level + 1 < depth) {
      node["open"] = level == 0;
      node["path"] = path;
      node["children"] = emitTree(d.dirs.at(n), level + 1, depth, path);
    } else {
      node["open"] = false;
      node["path"] = path;
      node["truncated"] = true;
      node["children"] = base::json::Value::array();
    }
    out.push_back(std::move(node));
  }
  for (const auto& f : files) {
    base::json::Value leaf = base::json::Value::object();
    leaf["type"] = "file";
    leaf["path"] = f;
    out.push_back(std::move(leaf));
  }
  return out;
}

treeDir makeTree(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  treeDir root;
  for (const auto& p : dirs) {
    auto segs = splitPath(p);
    descend(root, segs, segs.size());
  }
  for (const auto& p : files) {
    auto segs = splitPath(p);
    if (segs.empty()) continue;
    descend(root, segs, segs.size() - 1).files.push_back(p);
  }
  return root;
}

}  // namespace

base::json::Value buildTree(const std::vector<std::string>& files,
                            const std::vector<std::string>& dirs, int depth) {
  return emitTree(makeTree(files, dirs), 0, depth, "");
}

base::Result<base::json::Value> buildSubtree(const std::string& folder, const std::string& rel,
                                             int depth) {
  auto entries = base::fs::readDir(folder);
  if (!entries) return base::fail(entries.error());
  std::vector<std::string> files, dirs;
  for (const auto& e : *entries) {
    if (isIgnoredName(e.name)) continue;
    std::string p = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == base::fs::Type::kDir) dirs.push_back(p);
    if (e.type == base::fs::Type::kFile) files.push_back(p);
  }
  auto segs = splitPath(rel);
  int eff = depth == 0 ? 0 : depth + static_cast<int>(segs.size());
  base::json::Value nodes = buildTree(files, dirs, eff);
  for (const auto& seg : segs) {
    base::json::Value next;
    bool found = false;
    for (auto& n : nodes) {
      if (n["type"] == "folder" && n["name"] == seg) {
        next = std::move(n["children"]);
        found = true;
        break;
      }
    }
    if (!found) return base::json::Value::array();
    nodes = std::move(next);
  }
  return nodes;
}

base::Result<base::json::Value> buildProject(const base::Context& ctx, const std::string& name,
                                             const std::string& folder, int depth) {
  Collected c = collectFiles(folder);
  auto st = statusOf(ctx, folder);
  if (!st) return base::fail(st.error());
  auto log = logQuery(ctx, folder, logOptions{.N = 30});
  if (!log) return base::fail(log.error());
  auto bodies = readBodies(folder, c.files, c.sizes);
  base::json::Value p = base::json::Value::object();
  p["name"] = name;
  base::json::Value files = base::json::Value::object();
  for (auto& [k, v] : bodies) files[k] = std::move(v);
  p["files"] = std::move(files);
  p["tree"] = buildTree(c.files, c.dirs, depth);
  p["problems"] = base::json::Value::array();
  base::json::Value git = base::json::Value::object();
  git["branch"] = st->branch;
  git["upstream"] = st->upstream;
  git["ahead"] = st->ahead;
  git["behind"] = st->behind;
  git["changes"] = base::json::Value::array();
  for (const auto& ch : st->changes) git["changes"].push_back(toJSON(ch));
  git["commits"] = base::json::Value::array();
  for (const auto& cm : *log) git["commits"].push_back(toJSON(cm));
  p["git"] = std::move(git);
  return p;
}

namespace {

struct projectFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<base::json::Value> result = base::json::Value();
};

std::mutex flightsMu;
std::map<std::string, std::shared_ptr<projectFlight>> flights;

}  // namespace

base::Result<base::json::Value> projectSnapshot(const base::Context& ctx, const std::string& id,
                                                const std::string& folder, int depth) {
  std::string key = folder + std::string(1, '\0') + std::to_string(depth);
  std::shared_ptr<projectFlight> f;
  bool leader = false;
  {
    std::lock_guard lock(flightsMu);
    auto& slot = flights[key];
    if (!slot) {
      slot = std::make_shared<projectFlight>();
      leader = true;
    }
    f = slot;
  }
  if (!leader) {
    std::unique_lock lock(f->mu);
    while (!f->done) {
      if (ctx.done()) return base::fail(ctx.err());
      f->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return f->result;
  }
  auto res = buildProject(base::withoutCancel(ctx), id, folder, depth);
  {
    std::lock_guard lock(f->mu);
    f->result = res;
  }
  {
    std::lock_guard lock(flightsMu);
    flights.erase(key);
  }
  {
    std::lock_guard lock(f->mu);
    f->done = true;
  }
  f->cv.notify_all();
  return res;
}

}  // namespace runner::workspace
