#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::fs {

// A read that would pass its size cap.
inline const ErrorKind kTooLarge{"file too large"};

// A path or one of its names over the system's limits (PATH_MAX, NAME_MAX): a client's mistake,
// never worth a crash.
inline const ErrorKind kPathTooLong{"path too long"};

enum class Type { kFile, kDir, kSymlink, kOther };

struct FileInfo {
  Type type = Type::kOther;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool isDir() const { return type == Type::kDir; }
  bool isFile() const { return type == Type::kFile; }
  bool isSymlink() const { return type == Type::kSymlink; }
};

// The record of what stat or lstat reported.
FileInfo infoOf(const struct stat& st);

// Follows links.
Result<FileInfo> stat(const std::string& path);
// Does not follow a final link.
Result<FileInfo> lstat(const std::string& path);

// Writes `data` to a new temporary file "<path>.tmp.XXXXXX" beside `path`, syncs it and renames
// it over `path`, so a reader sees the old content or the new one, never a part, and writers of
// one path at once each leave their whole content. On any failure the old file is left as it was
// and the temporary file is removed. The file gets exactly `mode`, whatever the umask.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// writeFileAtomic without the syncs: a reader still sees the old content or the new one, but
// after a crash the file may hold either, or nothing. For files that mean something only while
// the process that wrote them runs, where waiting for the disk would only slow that process.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// writeFileAtomic for content too large to hold at once: `fill` writes it to the open temporary
// file. A failure it returns ends the write as any other does.
Status writeFileAtomicWith(const std::string& path, const std::function<Status(int fd)>& fill,
                           mode_t mode = 0600);

// A state file only its owner may read: an atomic write with mode 0600.
Status writePrivateFile(const std::string& path, std::string_view data);

// kPathTooLong when `path` is PATH_MAX bytes or longer, or holds a name longer than NAME_MAX.
Status checkLimits(std::string_view path);

// Makes `path` and any missing parents with `mode` (before umask). An existing folder is fine;
// an existing non-folder is a kExist error; a path over the limits a kPathTooLong error.
Status makeDirAll(const std::string& path, mode_t mode = 0755);

// makeDirAll with 0700, the mode of folders that hold private state.
Status makePrivateDir(const std::string& path);

// The whole of a regular file (anything else, such as a FIFO or a device, is refused rather than
// risk blocking). With `maxSize`, a file larger than that is a kTooLarge error and no more than
// `maxSize` + 1 bytes are read.
Result<std::string> readFile(const std::string& path, std::optional<size_t> maxSize = std::nullopt);

struct DirEntry {
  std::string name;
  Type type = Type::kOther;  // of the entry itself; links are not followed
};

// The entries of a folder without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> readDir(const std::string& path);

enum class WalkAction {
  kContinue,
  // On a folder: do not enter it. On anything else: skip the rest of the folder it is in.
  kSkipDir,
  kStop,
};

struct WalkEntry {
  std::string rel;   // relative to the root, "/"-separated, never "." or empty
  std::string path;  // root joined with rel
  std::string name;  // last element of rel
  Type type = Type::kOther;
  int depth = 1;  // 1 for the root's own entries
  // lstat of the entry, answered from the open parent folder (no link is followed). Only valid
  // during the visitor's call.
  std::function<Result<FileInfo>()> lstat;
};

using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;
// Decides what a folder that cannot be read does to the walk: kContinue or kSkipDir go on without
// it, kStop ends the walk with the error.
using WalkErrorHandler = std::function<WalkAction(const std::string& rel, const Error&)>;

// Visits everything below `root` depth first, folders before their contents, the entries of each
// folder in byte order of names. Symbolic links below the root are reported and never followed,
// not even when a folder is swapped for a link during the walk; the root itself may be a link
// to a folder. The root is not visited itself. Entries that vanish during the walk are skipped.
// A folder that cannot be read ends the walk with its error unless `onError` says otherwise; so
// does a folder whose path reaches PATH_MAX (kPathTooLong), however deep the tree.
Status walk(const std::string& root, const WalkVisitor& visit,
            const WalkErrorHandler& onError = nullptr);

// Makes a symbolic link at `linkPath` that points to `target` (taken literally).
Status symlink(const std::string& target, const std::string& linkPath);
Result<std::string> readLink(const std::string& path);
// The absolute path with every link, "." and ".." resolved; the path must exist.
Result<std::string> realPath(const std::string& path);

// Removes `path` and everything below it. A link is removed itself, never what it points to, and
// the removal never leaves the tree through a link. A path that does not exist is no error. An
// empty path, one ending in "." or "..", and the root folder are refused.
Status removeAll(const std::string& path);

// Lexical path helpers with the rules of Go's path/filepath on Unix.

// The shortest equivalent path: repeated "/" folded, "." elements dropped, "x/.." pairs removed,
// ".." at the start of a rooted path dropped; "" becomes ".".
std::string clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string join(std::string_view first, Parts&&... rest) {
  return join({first, std::string_view(rest)...});
}
// The last element, trailing slashes ignored: "" gives ".", "///" gives "/".
std::string baseName(std::string_view path);
// All but the last element, cleaned: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string dirName(std::string_view path);
// The suffix of the last element from its last "." on, or "".
std::string ext(std::string_view path);
bool isAbs(std::string_view path);
// True when `path` is `root` or lies below it, both cleaned first ("/a/b/" is inside "/a/", "/ab"
// is not inside "/a", "/a/../b" is not inside "/a"). A relative path is never inside an absolute
// root, nor the other way round. Lexical only: links are not resolved, so callers that must not
// leave a tree through a link resolve both paths before.
bool isInside(std::string_view root, std::string_view path);
// isInside without `root` itself: `path` names something strictly below it.
bool isBelow(std::string_view root, std::string_view path);
// `target` relative to `basePath`, lexically, so that join(basePath, rel) == clean(target).
// Fails when one is absolute and the other not, or when `basePath` has ".." left after cleaning
// that cannot be matched.
Result<std::string> rel(std::string_view basePath, std::string_view target);

}  // namespace base::fs
