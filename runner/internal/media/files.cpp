#include "runner/internal/media/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"

namespace runner::media {

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

std::string absolute(const std::string& path) {
  if (base::fs::isAbs(path)) return base::fs::clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::fs::clean(path);
  return base::fs::join(buf, path);
}

// The candidate relative to the workspaces root, "." for the root itself; none when it lies
// outside.
std::optional<std::string> relToRoot(const std::string& root, const std::string& candidate) {
  std::string absRoot = absolute(root);
  std::string absCandidate = absolute(candidate);
  if (!base::fs::isInside(absRoot, absCandidate)) return std::nullopt;
  auto rel = base::fs::rel(absRoot, absCandidate);
  if (!rel) return std::nullopt;
  return *rel;
}

base::Result<OpenedFile> openIn(int scope, const std::string& rel, bool followLast) {
  OpenedFile f;
  if (rel.empty() || rel == ".") {
    auto fd = base::fs::openBeneath(scope, "", kReadFlags);
    if (!fd) return base::fail(fd.error());
    f.file = std::move(*fd);
    return f;
  }
  auto parent = base::fs::openParentBeneath(scope, rel);
  if (!parent) return base::fail(parent.error());
  if (followLast) {
    auto fd = base::fs::openBeneath(scope, rel, kReadFlags);
    if (!fd) return base::fail(fd.error());
    f.file = std::move(*fd);
  } else {
    int fd = ::openat(parent->dir.get(), parent->name.c_str(), kReadFlags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(base::sysError("open " + rel, errno));
    f.file = base::fs::Fd(fd);
  }
  f.dir = std::move(parent->dir);
  f.name = std::move(parent->name);
  return f;
}

}  // namespace

std::optional<std::string> resolvePath(const std::string& root, std::string_view text) {
  std::string cleaned = base::fs::clean(base::trimView(text));
  if (cleaned == "." || cleaned.empty()) return std::nullopt;
  std::string candidate = base::fs::isAbs(cleaned) ? cleaned : base::fs::join(root, cleaned);
  if (!relToRoot(root, candidate)) return std::nullopt;
  return candidate;
}

base::Result<OpenedFile> openFile(const std::string& root, const std::string& candidate,
                                  bool followLast) {
  auto rel = relToRoot(root, candidate);
  if (!rel) return base::fail(base::Error(base::fs::kOutside, "path leaves the workspaces root"));
  auto rootFd = base::fs::openRoot(root);
  if (!rootFd) return base::fail(rootFd.error());
  auto inside = openIn(rootFd->get(), *rel, followLast);
  if (inside || !inside.error().is(base::fs::kOutside)) return inside;
  // The root's own entries that are links count as roots of their own, as in the workspace list.
  size_t cut = rel->find('/');
  std::string head = rel->substr(0, cut);
  std::string rest = cut == std::string::npos ? "" : rel->substr(cut + 1);
  auto entry = base::fs::lstatBeneath(rootFd->get(), head);
  if (!entry || !entry->isSymlink() || (rest.empty() && !followLast)) return inside;
  auto target = base::fs::realPath(base::fs::join(root, head));
  if (!target) return inside;
  auto info = base::fs::stat(*target);
  if (!info || !info->isDir()) return inside;
  auto scope = base::fs::openRoot(*target);
  if (!scope) return base::fail(scope.error());
  return openIn(scope->get(), rest, followLast);
}

}  // namespace runner::media
