#include "base/fs_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/fs_internal.h"

namespace base::fs {
namespace {

// The kernel's argument of openat2(2), declared here so no particular libc is needed.
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kResolveBeneath = 0x08;
// The number of links one lookup may follow, as the kernel allows.
constexpr int kMaxLinks = 40;

std::atomic<bool> forceWalk{false};
std::atomic<bool> noOpenat2{false};

Error beneathSysErr(std::string_view op, int err) {
  Error e = sysError(op, err);
  if (err == ENAMETOOLONG) return Error::wrapping(e.message(), Error(kPathTooLong));
  if (err == EXDEV) return Error::wrapping(e.message(), Error(kOutside));
  return e;
}

Error outside(std::string_view rel) {
  return errorf(kOutside, "{}: path leaves its root", rel.substr(0, 256));
}

Status checkRel(std::string_view rel) {
  if (rel.size() >= PATH_MAX) {
    return fail(
        errorf(kPathTooLong, "path too long: {} bytes, the limit is {}", rel.size(), PATH_MAX));
  }
  if (!rel.empty() && rel.front() == '/') return fail(outside(rel));
  if (rel.find('\0') != std::string_view::npos) return fail(beneathSysErr("open", EINVAL));
  return {};
}

void pushSegments(std::deque<std::string>& segs, std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t i = path.find('/', start);
    parts.emplace_back(path.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) segs.push_front(std::move(*it));
}

Result<std::string> readLinkAt(int dir, const std::string& name) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(beneathSysErr("readlink " + name, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<Fd> openRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(beneathSysErr("open " + root, errno));
  return Fd(fd);
}

namespace detail {

void setForceWalk(bool on) { forceWalk.store(on); }

Result<Fd> openByWalk(int rootFd, std::string_view rel, int flags, mode_t mode) {
  if (auto st = checkRel(rel); !st) return fail(st.error());
  bool followLast = (flags & O_NOFOLLOW) == 0;
  std::deque<std::string> segs;
  pushSegments(segs, rel.empty() ? "." : rel);
  // The folders entered so far; ".." leaves the last one and may never leave the root.
  std::vector<Fd> stack;
  int links = 0;
  auto cur = [&] { return stack.empty() ? rootFd : stack.back().get(); };
  while (!segs.empty()) {
    std::string seg = std::move(segs.front());
    segs.pop_front();
    bool last = segs.empty();
    if (seg == "..") {
      if (stack.empty()) return fail(outside(rel));
      stack.pop_back();
      seg = ".";
    }
    if (seg.empty() || seg == ".") {
      if (!last) continue;
      int fd = ::openat(cur(), ".", flags | O_CLOEXEC, mode);
      if (fd < 0) return fail(beneathSysErr("open " + std::string(rel), errno));
      return Fd(fd);
    }
    bool isLink = false;
    if (last) {
      int fd = ::openat(cur(), seg.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        Fd got(fd);
        struct stat st {};
        // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
        if (!followLast) return got;
        if ((flags & O_PATH) == 0 || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return got;
        isLink = true;
      } else {
        int err = errno;
        if (!followLast || (err != ELOOP && err != ENOTDIR && err != EMLINK)) {
          return fail(beneathSysErr("open " + std::string(rel), err));
        }
        struct stat st {};
        if (::fstatat(cur(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
          return fail(beneathSysErr("open " + std::string(rel), err));
        }
        isLink = true;
      }
    } else {
      int fd = ::openat(cur(), seg.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(beneathSysErr("open " + std::string(rel), errno));
      Fd got(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(beneathSysErr("stat " + std::string(rel), errno));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(got));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return fail(beneathSysErr("open " + std::string(rel), ENOTDIR));
      isLink = true;
    }
    if (isLink) {
      if (++links > kMaxLinks) return fail(beneathSysErr("open " + std::string(rel), ELOOP));
      auto target = readLinkAt(cur(), seg);
      if (!target) return fail(target.error());
      if (target->empty()) return fail(beneathSysErr("open " + std::string(rel), ENOENT));
      if (target->front() == '/') return fail(outside(rel));
      // A link that names a folder keeps what follows; a final link is opened as asked.
      pushSegments(segs, *target);
    }
  }
  return fail(beneathSysErr("open " + std::string(rel), ENOENT));
}

}  // namespace detail

Result<Fd> openBeneath(int rootFd, std::string_view rel, int flags, mode_t mode) {
  if (auto st = checkRel(rel); !st) return fail(st.error());
  if (forceWalk.load() || noOpenat2.load()) return detail::openByWalk(rootFd, rel, flags, mode);
  std::string path(rel.empty() ? "." : rel);
  OpenHow how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = kResolveBeneath;
  while (true) {
    long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    if (err == ENOSYS || err == EPERM) {
      // Missing, or refused by a seccomp filter: the walk gives the same guarantee.
      noOpenat2.store(true);
      return detail::openByWalk(rootFd, rel, flags, mode);
    }
    if (err == EXDEV) return fail(outside(rel));
    return fail(beneathSysErr("open " + path, err));
  }
}

Result<Fd> openBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  auto r = openRoot(root);
  if (!r) return fail(r.error());
  return openBeneath(r->get(), rel, flags, mode);
}

Result<Parent> openParentBeneath(int rootFd, std::string_view rel) {
  if (auto st = checkRel(rel); !st) return fail(st.error());
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t cut = rel.rfind('/');
  std::string_view dir = cut == std::string_view::npos ? "" : rel.substr(0, cut);
  std::string name(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
  if (name.empty() || name == "." || name == "..") return fail(outside(rel));
  auto fd = openBeneath(rootFd, dir, O_PATH | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return Parent{std::move(*fd), std::move(name)};
}

Result<FileInfo> statBeneath(int rootFd, std::string_view rel) {
  auto fd = openBeneath(rootFd, rel, O_PATH);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(beneathSysErr("stat " + std::string(rel), errno));
  return infoOf(st);
}

Result<FileInfo> lstatBeneath(int rootFd, std::string_view rel) {
  auto p = openParentBeneath(rootFd, rel);
  if (!p) return fail(p.error());
  struct stat st {};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(beneathSysErr("lstat " + std::string(rel), errno));
  }
  return infoOf(st);
}

Status makeDirsBeneath(int rootFd, std::string_view rel, mode_t mode) {
  if (auto st = checkRel(rel); !st) return fail(st.error());
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view seg = rel.substr(pos, next - pos);
    std::string_view prefix = rel.substr(0, next);
    pos = next + 1;
    if (seg.empty() || seg == "." || seg == "..") continue;
    auto p = openParentBeneath(rootFd, prefix);
    if (!p) return fail(p.error());
    if (::mkdirat(p->dir.get(), p->name.c_str(), mode) == 0) continue;
    int err = errno;
    if (err != EEXIST) return fail(beneathSysErr("mkdir " + std::string(prefix), err));
    auto info = statBeneath(rootFd, prefix);
    if (!info) return fail(info.error());
    if (!info->isDir()) {
      return fail(errorf(kExist, "mkdir {}: exists and is not a folder", prefix.substr(0, 256)));
    }
  }
  return {};
}

Status renameBeneath(int rootFd, std::string_view from, std::string_view to, bool noReplace) {
  auto pf = openParentBeneath(rootFd, from);
  if (!pf) return fail(pf.error());
  auto pt = openParentBeneath(rootFd, to);
  if (!pt) return fail(pt.error());
  int a = pf->dir.get(), b = pt->dir.get();
  const char* an = pf->name.c_str();
  const char* bn = pt->name.c_str();
  std::string op = "rename " + std::string(from.substr(0, 256));
  if (noReplace) {
    if (::renameat2(a, an, b, bn, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(beneathSysErr(op, errno));
    // A file system without the flag: the test and the move are two steps there.
    struct stat st {};
    if (::fstatat(b, bn, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(beneathSysErr(op, EEXIST));
  }
  if (::renameat(a, an, b, bn) != 0) return fail(beneathSysErr(op, errno));
  return {};
}

Status writeFileAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode,
                         std::string_view tempPrefix) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(outside(name));
  }
  // The folder's own path, so the temporary file lands where the rename will look.
  std::string tmp =
      "/proc/self/fd/" + std::to_string(dirFd) + "/" + std::string(tempPrefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(beneathSysErr("create temporary file for " + name, errno));
  const std::string tmpName = baseName(tmp);
  Status st = internal::writeData(fd.get(), data, name);
  if (st) st = internal::sealTemp(fd, mode, name);
  if (st && ::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) {
    st = fail(beneathSysErr("rename " + name, errno));
  }
  if (!st) {
    fd.reset();
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return st;
  }
  internal::syncDir(dirFd, ".");
  return {};
}

Status unlinkBeneath(int rootFd, std::string_view rel) {
  auto p = openParentBeneath(rootFd, rel);
  if (!p) return fail(p.error());
  if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0) {
    return fail(beneathSysErr("remove " + std::string(rel.substr(0, 256)), errno));
  }
  return {};
}

Status rmdirBeneath(int rootFd, std::string_view rel) {
  auto p = openParentBeneath(rootFd, rel);
  if (!p) return fail(p.error());
  if (::unlinkat(p->dir.get(), p->name.c_str(), AT_REMOVEDIR) != 0) {
    return fail(beneathSysErr("remove " + std::string(rel.substr(0, 256)), errno));
  }
  return {};
}

Result<std::string> readFileBeneath(const std::string& root, std::string_view rel,
                                    std::optional<size_t> maxSize) {
  auto fd = openBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fail(fd.error());
  return readAll(fd->get(), maxSize);
}

Result<std::string> readAll(int fd, std::optional<size_t> maxSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(beneathSysErr("stat", errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read: not a regular file"));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(beneathSysErr("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (maxSize && out.size() > *maxSize) return fail(Error(kTooLarge));
  }
}

}  // namespace base::fs
