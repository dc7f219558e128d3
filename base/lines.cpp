#include "base/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace base {

Status forEachLine(const std::string& path, size_t maxLine,
                   const std::function<void(std::string_view line)>& take) {
  LineCursor fresh;
  return forEachNewLine(
      path, maxLine, fresh, nullptr,
      [&](int64_t, std::string_view line) {
        take(line);
        return true;
      },
      [](std::string_view) { return true; });
}

Status forEachLineBackward(const std::string& path, size_t maxLine,
                           const std::function<bool(std::string_view line)>& take) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  constexpr size_t kChunk = 64u << 10;
  off_t pos = st.st_size;
  // The end of the line being put together, read so far: the bytes right of `pos`.
  std::string tail;
  bool skipping = false;  // inside a line longer than maxLine
  bool last = true;
  std::string chunk;
  while (pos > 0) {
    size_t k = static_cast<size_t>(std::min<off_t>(pos, kChunk));
    pos -= static_cast<off_t>(k);
    chunk.resize(k);
    for (size_t got = 0; got < k;) {
      ssize_t n = ::pread(fd.get(), chunk.data() + got, k - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read " + path, errno));
      // The file was cut short meanwhile: what is left reads as it is.
      if (n == 0) {
        chunk.resize(got);
        break;
      }
      got += static_cast<size_t>(n);
    }
    // A final line feed ends the last line; it starts no empty one.
    if (last && !chunk.empty() && chunk.back() == '\n') chunk.pop_back();
    last = false;
    size_t right = chunk.size();
    for (size_t nl; right > 0 && (nl = chunk.rfind('\n', right - 1)) != std::string::npos;
         right = nl) {
      std::string_view piece = std::string_view(chunk).substr(nl + 1, right - nl - 1);
      if (!skipping && piece.size() + tail.size() <= maxLine) {
        bool more;
        if (tail.empty()) {
          more = take(piece);
        } else {
          tail.insert(0, piece);
          more = take(tail);
        }
        if (!more) return {};
      }
      skipping = false;
      tail.clear();
    }
    if (!skipping) {
      tail.insert(0, chunk, 0, right);
      if (tail.size() > maxLine) {
        skipping = true;
        tail.clear();
      }
    }
  }
  if (st.st_size > 0 && !skipping) take(tail);
  return {};
}

Status forEachNewLine(const std::string& path, size_t maxLine, LineCursor& cursor,
                      const std::function<void()>& restart,
                      const std::function<bool(int64_t offset, std::string_view line)>& take,
                      const std::function<bool(std::string_view line)>& whole) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_ino != cursor.inode || st.st_dev != cursor.device || st.st_size < cursor.readTo) {
    cursor = LineCursor{st.st_dev, st.st_ino, 0};
    if (restart) restart();
  }
  constexpr size_t kChunk = 256u << 10;
  std::string buf;
  int64_t at = cursor.readTo;  // the offset of buf's first byte
  bool skipping = false;
  auto hand = [&](int64_t offset, std::string_view line) {
    return line.size() > maxLine || take(offset, line);
  };
  for (int64_t pos = cursor.readTo; pos < st.st_size;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, st.st_size - pos));
    size_t old = buf.size();
    buf.resize(old + want);
    ssize_t n = ::pread(fd.get(), buf.data() + old, want, pos);
    if (n < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    pos += n;
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!skipping && !hand(at + static_cast<int64_t>(start),
                             std::string_view(buf).substr(start, nl - start))) {
        cursor.readTo = at + static_cast<int64_t>(nl) + 1;
        return {};
      }
      skipping = false;
    }
    at += static_cast<int64_t>(start);
    cursor.readTo = at;
    buf.erase(0, start);
    if (buf.size() > maxLine) {
      // Read on to its end, keeping none of it.
      skipping = true;
      at += static_cast<int64_t>(buf.size());
      buf.clear();
    }
  }
  if (!skipping && !buf.empty() && whole && whole(buf)) {
    (void)hand(at, buf);
    cursor.readTo = at + static_cast<int64_t>(buf.size());
  }
  return {};
}

Status forEachLineFrom(const std::string& path, int64_t offset,
                       const std::function<bool(std::string_view line)>& take) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  LineCursor from{st.st_dev, st.st_ino, offset};
  return forEachNewLine(
      path, SIZE_MAX, from, nullptr, [&](int64_t, std::string_view line) { return take(line); },
      [](std::string_view) { return true; });
}

Result<std::string> readRange(const std::string& path, int64_t offset, size_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  return readRange(path, fd.get(), offset, length);
}

Result<std::string> readRange(const std::string& path, int fd, int64_t offset, size_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status appendLine(const std::string& path, std::string line, bool sync) {
  line.push_back('\n');
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError("open " + path, errno));
  // A torn last line (a write cut short by a crash) would swallow this one into it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t got;
    do {
      got = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(sysError("read " + path, errno));
    if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // O_APPEND puts each write at the end; a short write is finished by the next ones.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return fail(sysError("sync " + path, errno));
  return {};
}

}  // namespace base
