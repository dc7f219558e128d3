#pragma once

// Reading a file of lines, such as a JSON-lines store, without letting one overlong line stop
// the rest.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Hands each line of the file to `take`, without its line feed, in file order; a line longer than
// `maxLine` bytes is skipped whole and reading goes on after it. A missing file is an error of
// kind kNotExist.
Status forEachLine(const std::string& path, size_t maxLine,
                   const std::function<void(std::string_view line)>& take);

// Hands the lines of the file as it was when opened to `take` newest first, until `take`
// answers false; lines are skipped as forEachLine skips them. Reads only as far back as needed.
Status forEachLineBackward(const std::string& path, size_t maxLine,
                           const std::function<bool(std::string_view line)>& take);

// How far a reader of an appended file got: the file it read, and the offset just past the
// last line it took.
struct LineCursor {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t readTo = 0;
};

// Hands each line appended since `cursor` to `take` with its offset, skipping lines as
// forEachLine does, until `take` answers false, and moves the cursor past the last line taken. A
// cursor of another file, or of one cut short, is started afresh after `restart` is called. A last
// line without a line feed is taken only when `whole` says so: until then it may be an append still
// being written. A missing file is an error of kind kNotExist.
Status forEachNewLine(const std::string& path, size_t maxLine, LineCursor& cursor,
                      const std::function<void()>& restart,
                      const std::function<bool(int64_t offset, std::string_view line)>& take,
                      const std::function<bool(std::string_view line)>& whole);

// A line of a file and the offset it starts at.
struct OffsetLine {
  int64_t offset = 0;
  std::string_view text;
};

// forEachNewLine with the whole lines of each read handed over together, so that a reader may
// work on them side by side. The views live until `take` returns; `took` starts at the number of
// lines, and `take` may lower it and answer false to end the reading after that many.
Status forEachNewLineBlock(
    const std::string& path, size_t maxLine, LineCursor& cursor,
    const std::function<void()>& restart,
    const std::function<bool(std::span<const OffsetLine> lines, size_t& took)>& take,
    const std::function<bool(std::string_view line)>& whole);

// How forEachNewLinePiece reads: the stretch appended since the cursor is cut into pieces that
// `readers` threads (the caller's among them) read side by side, each into a buffer of its own.
struct LinePieces {
  size_t readers = 1;
  // Pieces read ahead of the one taken, each in a slot of its own: piece k is in slot k % slots.
  size_t slots = 4;
  size_t pieceBytes = 256u << 10;
  // A stretch shorter than this is left as it is, to a reading line by line.
  int64_t atLeast = 0;
  // On the thread that reads the piece in `slot`: each of its lines, in order, with its offset;
  // the view lives until read returns. `reader` tells the threads apart, from 0 to readers - 1.
  std::function<void(size_t reader, size_t slot, int64_t offset, std::string_view line)> read;
  // On the caller's thread, in file order: the piece in `slot` is read, and the slot is free
  // again once take returns.
  std::function<void(size_t slot)> take;
};

// Reads the whole lines appended since `cursor` as `how` says, skipping lines as forEachLine does,
// and moves the cursor past the last line feed of the last piece taken. The last line without a
// line feed is left, as are the lines of a stretch shorter than how.atLeast: forEachNewLine reads
// them. A cursor of another file, or of one cut short, is started afresh after `restart` is
// called. A missing file is an error of kind kNotExist; when a read or a reader fails, the pieces
// before it are taken and the failure is answered.
Status forEachNewLinePiece(const std::string& path, size_t maxLine, LineCursor& cursor,
                           const std::function<void()>& restart, const LinePieces& how);

// Hands the lines from `offset` on to `take`, in file order, until `take` answers false.
Status forEachLineFrom(const std::string& path, int64_t offset,
                       const std::function<bool(std::string_view line)>& take);

// The `length` bytes at `offset`; fewer when the file ends first.
Result<std::string> readRange(const std::string& path, int64_t offset, size_t length);
// The same from the open file `fd`, for readers of many ranges; `path` names it in errors.
Result<std::string> readRange(const std::string& path, int fd, int64_t offset, size_t length);

// Appends `line` and a line feed in one append-mode write (finished by more writes only when the
// system writes short) to the file, made with mode 0600 when missing; a file that ends in a torn
// line (no final line feed) gets a line feed first, so the line is read back as a line of its
// own. With `sync` the file is flushed to disk before it is closed. An append that fails (a full
// disk) leaves the file as it was before it.
Status appendLine(const std::string& path, std::string line, bool sync);

}  // namespace base
