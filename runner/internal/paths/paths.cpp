#include "runner/internal/paths/paths.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace runner::paths {
namespace {

const RE2& workspaceIDPattern() {
  static const RE2 re("^[A-Za-z0-9._-]+$");
  return re;
}

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = path.find('/', start);
    if (i == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, i - start));
    start = i + 1;
  }
}

base::Error relPathErr() { return base::inputErr(std::string(kRelPathText)); }

}  // namespace

bool validID(std::string_view id) {
  if (id == "." || id == "..") return false;
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), workspaceIDPattern());
}

base::Status validRelPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return base::fail(relPathErr());
  }
  for (auto seg : splitSlash(path)) {
    if (seg.empty() || seg == "." || seg == "..") return base::fail(relPathErr());
  }
  return {};
}

base::Result<std::string> resolveInside(const std::string& root, std::string_view path) {
  if (auto st = validRelPath(path); !st) return base::fail(st.error());
  std::string joined = base::fs::join(root, path);
  if (!base::fs::isBelow(root, joined)) return base::fail(relPathErr());

  auto realRoot = base::fs::realPath(root);
  if (!realRoot) return base::fail(relPathErr());

  // The path may not exist yet; its nearest existing part (a dangling link counts) decides.
  std::string probe = joined;
  while (!base::fs::lstat(probe)) {
    std::string parent = base::fs::dirName(probe);
    if (parent == probe) break;
    probe = parent;
  }
  auto realProbe = base::fs::realPath(probe);
  if (!realProbe) return base::fail(relPathErr());
  if (!base::fs::isInside(*realRoot, *realProbe)) return base::fail(relPathErr());
  return joined;
}

base::Result<std::string> checkedPath(const std::string& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return base::fail(base::inputErr(std::string(kNulText)));
  for (auto seg : splitSlash(path)) {
    if (base::equalFold(seg, ".git")) return base::fail(base::inputErr(std::string(kGitPathText)));
  }
  // Past the system's limits no file work can succeed: the client's mistake, not ours.
  if (auto st = base::fs::checkLimits(base::fs::join(root, path)); !st) {
    return base::fail(base::inputErr(st.error().message()));
  }
  return resolveInside(root, path);
}

base::Status validRef(std::string_view ref) {
  if (ref.find('\0') != std::string_view::npos)
    return base::fail(base::inputErr(std::string(kNulText)));
  if (ref.empty() || ref.front() == '-' || ref.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::fail(base::inputErr(std::string(kRefRuleText)));
  }
  return {};
}

}  // namespace runner::paths
