#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fd.h"
#include "base/fs_internal.h"

namespace base::fs {
namespace {

// sysError, with kPathTooLong when the system says a path or name is too long.
Error sysErr(std::string_view op, int err) {
  Error e = sysError(op, err);
  if (err == ENAMETOOLONG) return Error::wrapping(e.message(), Error(kPathTooLong));
  return e;
}

Type typeOfMode(mode_t m) {
  if (S_ISREG(m)) return Type::kFile;
  if (S_ISDIR(m)) return Type::kDir;
  if (S_ISLNK(m)) return Type::kSymlink;
  return Type::kOther;
}

Type typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG:
      return Type::kFile;
    case DT_DIR:
      return Type::kDir;
    case DT_LNK:
      return Type::kSymlink;
    default:
      return Type::kOther;
  }
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads the names of an open folder (the descriptor stays open), sorted in byte order.
Result<std::vector<DirEntry>> readDirFd(int dirFd, const std::string& what) {
  UniqueFd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return fail(sysErr("readdir " + what, errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return fail(sysErr("readdir " + what, errno));
  dup.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return fail(sysErr("readdir " + what, errno));
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), typeOfDirent(de->d_type)};
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(sysErr("lstat " + what + "/" + e.name, errno));
      }
      e.type = typeOfMode(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinRel(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "/" + b;
}

class Walker {
 public:
  Walker(const std::string& r, const WalkVisitor& v, const WalkErrorHandler& e)
      : root_(r), visit_(v), onError_(e) {}

  // Walks the open root folder with an explicit stack, so the depth of a tree never reaches the
  // call stack.
  Status run(UniqueFd rootFd) {
    if (!enter(std::move(rootFd), "")) return result();
    while (!stack_.empty() && !stopped_) {
      Frame& f = *stack_.back();
      if (f.next == f.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const DirEntry& e = f.entries[f.next++];
      const int dirFd = f.fd.get();
      WalkEntry we;
      we.rel = joinRel(f.rel, e.name);
      we.path = join(root_, we.rel);
      we.name = e.name;
      we.type = e.type;
      we.depth = static_cast<int>(stack_.size());
      we.lstat = [dirFd, &we]() -> Result<FileInfo> {
        struct stat st;
        if (::fstatat(dirFd, we.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(sysErr("lstat " + we.path, errno));
        }
        return infoOf(st);
      };
      WalkAction a = visit_(we);
      if (a == WalkAction::kStop) {
        stopped_ = true;
        break;
      }
      if (a == WalkAction::kSkipDir) {
        if (e.type != Type::kDir) f.next = f.entries.size();
        continue;
      }
      if (e.type != Type::kDir) continue;
      if (we.path.size() >= PATH_MAX) {
        if (!handleError(
                we.rel, errorf(kPathTooLong, "open {}...: path too long", we.path.substr(0, 64)))) {
          break;
        }
        continue;
      }
      // O_NOFOLLOW: if the folder was swapped for a link since it was listed, the open fails
      // instead of leaving the tree.
      UniqueFd child(
          ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        int err = errno;
        if (err == ENOENT) continue;
        if (err == ELOOP || err == ENOTDIR) continue;  // no longer a folder
        if (!handleError(we.rel, sysErr("open " + we.path, err))) break;
        continue;
      }
      std::string rel = we.rel;
      if (!enter(std::move(child), std::move(rel))) break;
    }
    return result();
  }

 private:
  struct Frame {
    UniqueFd fd;
    std::string rel;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };

  // Lists an open folder onto the stack; false when the walk must end.
  bool enter(UniqueFd fd, std::string rel) {
    auto entries = readDirFd(fd.get(), rel.empty() ? root_ : join(root_, rel));
    if (!entries) return handleError(rel, entries.error());
    auto f = std::make_unique<Frame>();
    f->fd = UniqueFd(fd.release());
    f->rel = std::move(rel);
    f->entries = std::move(*entries);
    stack_.push_back(std::move(f));
    return true;
  }

  // True to go on.
  bool handleError(const std::string& rel, const Error& err) {
    if (err.is(kNotExist)) return true;
    WalkAction a = onError_ ? onError_(rel, err) : WalkAction::kStop;
    if (a == WalkAction::kStop) {
      stopped_ = true;
      failed_ = true;
      stopError_ = err;
      return false;
    }
    return true;
  }

  Status result() const {
    if (failed_) return fail(stopError_);
    return {};
  }

  const std::string& root_;
  const WalkVisitor& visit_;
  const WalkErrorHandler& onError_;
  std::vector<std::unique_ptr<Frame>> stack_;
  bool stopped_ = false;
  bool failed_ = false;
  Error stopError_;
};

// Removes everything inside the open folder `top` at `path`, with an explicit stack of open
// folders rather than recursion.
Status removeContents(UniqueFd top, const std::string& path) {
  struct Frame {
    UniqueFd fd;
    std::string name;  // in its parent; empty for the top
    std::vector<DirEntry> entries;
    size_t next = 0;
    int passes = 0;
  };
  std::vector<std::unique_ptr<Frame>> stack;
  auto pathOf = [&](std::string_view last = {}) {
    std::string p = path;
    for (size_t i = 1; i < stack.size(); ++i) p += "/" + stack[i]->name;
    if (!last.empty()) p += "/" + std::string(last);
    return p;
  };
  stack.push_back(std::make_unique<Frame>());
  stack.back()->fd = UniqueFd(top.release());
  while (!stack.empty()) {
    Frame& f = *stack.back();
    if (f.next == f.entries.size()) {
      // Entries are removed after listing; a few passes catch names created meanwhile.
      if (f.passes == 8) return fail(errorf("remove {}: folder keeps filling", pathOf()));
      auto entries = readDirFd(f.fd.get(), pathOf());
      if (!entries) return fail(entries.error());
      ++f.passes;
      f.entries = std::move(*entries);
      f.next = 0;
      if (f.entries.empty()) {
        std::string name = std::move(f.name);
        stack.pop_back();
        if (stack.empty()) return {};
        if (::unlinkat(stack.back()->fd.get(), name.c_str(), AT_REMOVEDIR) != 0 &&
            errno != ENOENT) {
          return fail(sysErr("remove " + pathOf(name), errno));
        }
      }
      continue;
    }
    const std::string& name = f.entries[f.next++].name;
    if (::unlinkat(f.fd.get(), name.c_str(), 0) == 0) continue;
    int err = errno;
    if (err == ENOENT) continue;
    if (err != EISDIR && err != EPERM) return fail(sysErr("unlink " + pathOf(name), err));
    UniqueFd sub(
        ::openat(f.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      int oe = errno;
      if (oe == ENOENT) continue;
      // Not a folder after all: the unlink error stands.
      if (oe == ENOTDIR || oe == ELOOP) return fail(sysErr("unlink " + pathOf(name), err));
      return fail(sysErr("open " + pathOf(name), oe));
    }
    auto child = std::make_unique<Frame>();
    child->fd = UniqueFd(sub.release());
    child->name = name;
    stack.push_back(std::move(child));
  }
  return {};
}

}  // namespace

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOfMode(st.st_mode);
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

Result<FileInfo> stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysErr("stat " + path, errno));
  return infoOf(st);
}

Result<FileInfo> lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysErr("lstat " + path, errno));
  return infoOf(st);
}

namespace internal {

Status writeData(int fd, std::string_view data, std::string_view what) {
  if (int err = writeAll(fd, data); err != 0)
    return fail(sysErr("write " + std::string(what), err));
  return {};
}

Status sealTemp(UniqueFd& fd, mode_t mode, std::string_view what) {
  if (::fchmod(fd.get(), mode & 07777) != 0)
    return fail(sysErr("chmod " + std::string(what), errno));
  if (::fsync(fd.get()) != 0) return fail(sysErr("fsync " + std::string(what), errno));
  if (fd.close() != 0) return fail(sysErr("close " + std::string(what), errno));
  return {};
}

void syncDir(int dirFd, const char* rel) {
  // O_RDONLY: a folder opened with O_PATH cannot be synced itself.
  UniqueFd dir(::openat(dirFd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace internal

namespace {

// Writes through a temporary file beside `path`; `fill` gets its descriptor and its name.
Status writeThroughTemp(const std::string& path, mode_t mode,
                        const std::function<Status(int fd, const std::string& tmp)>& fill,
                        bool durable = true) {
  // A name of its own for each write, so that writers of one path never share a temporary file.
  std::string tmp = path + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return fail(sysErr("open " + path + ".tmp.XXXXXX", err));
  }
  Status st = fill(fd.get(), tmp);
  if (st && durable) st = internal::sealTemp(fd, mode, tmp);
  if (st && !durable) {
    if (::fchmod(fd.get(), mode & 07777) != 0) st = fail(sysErr("chmod " + tmp, errno));
    if (st && fd.close() != 0) st = fail(sysErr("close " + tmp, errno));
  }
  if (!st) {
    fd.reset();
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysErr("rename " + tmp + " " + path, err));
  }
  // Makes the rename itself durable; a folder that cannot be synced does not undo the write.
  if (durable) internal::syncDir(AT_FDCWD, dirName(path).c_str());
  return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeThroughTemp(path, mode, [&](int fd, const std::string& tmp) {
    return internal::writeData(fd, data, tmp);
  });
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeThroughTemp(
      path, mode,
      [&](int fd, const std::string& tmp) { return internal::writeData(fd, data, tmp); }, false);
}

Status writeFileAtomicWith(const std::string& path, const std::function<Status(int fd)>& fill,
                           mode_t mode) {
  return writeThroughTemp(path, mode, [&](int fd, const std::string&) { return fill(fd); });
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, 0600);
}

Status checkLimits(std::string_view path) {
  if (path.size() >= PATH_MAX) {
    return fail(errorf(kPathTooLong, "path too long: {} bytes, the limit is {}", path.size(),
                       PATH_MAX - 1));
  }
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX) {
      return fail(
          errorf(kPathTooLong, "name too long: {} bytes, the limit is {}", end - start, NAME_MAX));
    }
    start = end + 1;
  }
  return {};
}

Status makeDirAll(const std::string& path, mode_t mode) {
  if (auto s = checkLimits(path); !s) return fail(wrap(s.error(), "mkdir"));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysErr("mkdir " + path, EEXIST));
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The end of each element: the prefixes up to them are the ancestors, then the path.
  std::vector<size_t> ends;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/' && p[i - 1] != '/') ends.push_back(i);
  }
  ends.push_back(p.size());
  // The deepest ancestor that exists; everything below it is made in order.
  size_t first = 0;
  for (size_t k = ends.size() - 1; k-- > 0;) {
    std::string prefix(p.substr(0, ends[k]));
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(sysErr("mkdir " + prefix, EEXIST));
      first = k + 1;
      break;
    }
  }
  for (size_t k = first; k < ends.size(); ++k) {
    std::string prefix(p.substr(0, ends[k]));
    if (::mkdir(prefix.c_str(), mode & 07777) == 0) continue;
    int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(sysErr("mkdir " + prefix, err));
  }
  return {};
}

Status makePrivateDir(const std::string& path) { return makeDirAll(path, 0700); }

Result<std::string> readFile(const std::string& path, std::optional<size_t> maxSize) {
  // O_NONBLOCK: a FIFO planted where a file is expected must not hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(sysErr("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sysErr("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sysErr("read " + path, EISDIR));
  // Devices and FIFOs can block or never end.
  if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", path));
  auto tooLarge = [&] {
    return fail(errorf(kTooLarge, "read {}: file too large (over {} bytes)", path, *maxSize));
  };
  if (maxSize && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > *maxSize) return tooLarge();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  // The size from stat is only a hint: files in /proc report 0 and files may grow.
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // out.size() <= *maxSize here, so this asks for at most one byte past the cap.
    if (maxSize && *maxSize - out.size() < want) want = *maxSize - out.size() + 1;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErr("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (maxSize && out.size() > *maxSize) return tooLarge();
  }
  return out;
}

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(sysErr("open " + path, errno));
  return readDirFd(fd.get(), path);
}

Status walk(const std::string& root, const WalkVisitor& visit, const WalkErrorHandler& onError) {
  if (auto s = checkLimits(root); !s) return fail(wrap(s.error(), "walk"));
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(sysErr("open " + root, errno));
  return Walker(root, visit, onError).run(std::move(fd));
}

Status symlink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    return fail(sysErr("symlink " + target + " " + linkPath, errno));
  }
  return {};
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(sysErr("readlink " + path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> realPath(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return fail(sysErr("realpath " + path, errno));
  std::string out(p);
  std::free(p);
  return out;
}

Status removeAll(const std::string& path) {
  if (path.empty()) return fail(errorf("removeAll: empty path"));
  std::string last = baseName(path);
  if (last == "." || last == "..") return fail(errorf("removeAll {}: invalid argument", path));
  if (auto s = checkLimits(path); !s) return fail(wrap(s.error(), "removeAll"));
  if (clean(path) == "/") return fail(errorf("removeAll {}: refusing to remove the root", path));
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  if (err != EISDIR && err != EPERM) return fail(sysErr("unlink " + path, err));
  // The last element must not be a link; earlier ones are the caller's path and are followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int oe = errno;
    if (oe == ENOENT) return {};
    if (oe == ENOTDIR || oe == ELOOP) return fail(sysErr("unlink " + path, err));
    return fail(sysErr("open " + path, oe));
  }
  if (auto st = removeContents(UniqueFd(fd.release()), path); !st) return st;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysErr("remove " + path, errno));
  return {};
}

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    if (!started) {
      if (e.empty()) continue;
      started = true;
    } else {
      joined.push_back('/');
    }
    joined.append(e);
  }
  if (!started) return "";
  return clean(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string dirName(std::string_view path) {
  size_t i = path.rfind('/');
  return clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool isAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// isBelow of two clean paths.
bool cleanBelow(const std::string& r, const std::string& p) {
  if (p == r) return false;
  if (r == "/") return isAbs(p);
  if (r == ".") return !isAbs(p) && p != ".." && !p.starts_with("../");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace

bool isInside(std::string_view root, std::string_view path) {
  std::string r = clean(root);
  std::string p = clean(path);
  return p == r || cleanBelow(r, p);
}

bool isBelow(std::string_view root, std::string_view path) {
  return cleanBelow(clean(root), clean(path));
}

Result<std::string> rel(std::string_view basePath, std::string_view target) {
  std::string base = clean(basePath);
  std::string targ = clean(target);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  auto cannot = [&] { return fail(errorf("Rel: can't make {} relative to {}", target, basePath)); };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    size_t seps =
        static_cast<size_t>(std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace base::fs
