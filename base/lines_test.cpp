#include "base/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace base {
namespace {

std::vector<std::string> linesOf(const std::string& path, size_t max) {
  std::vector<std::string> out;
  auto ok = forEachLine(path, max, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_TRUE(ok) << ok.error().message();
  return out;
}

TEST(ForEachLine, SkipsOverlongLinesAndReadsOn) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string longLine(600u << 10, 'x');  // spans more than one read
  std::ofstream(path) << "a\n" << longLine << "\nb\n\nlast";
  EXPECT_EQ(linesOf(path, 1000), (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(linesOf(path, longLine.size()).size(), 5u);
  std::ofstream(path) << "a\n" << longLine;
  EXPECT_EQ(linesOf(path, 1000), (std::vector<std::string>{"a"}));
}

TEST(ForEachLine, MissingFileIsNotExist) {
  testsupport::TempDir dir;
  auto ok = forEachLine(dir.path() + "/none", 10, [](std::string_view) {});
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(kNotExist));
}

TEST(AppendLine, StartsOnANewLineAfterATornOne) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "x\n"},    {"empty", "", "x\n"},
      {"whole", "a\n", "a\nx\n"},          {"torn", "{\"cut", "{\"cut\nx\n"},
      {"blank last", "a\n\n", "a\n\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/" + c.name;
    if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
    ASSERT_TRUE(appendLine(path, "x", false));
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.after);
  }
  std::string torn = dir.path() + "/torn";
  ASSERT_TRUE(appendLine(torn, "y", true));
  EXPECT_EQ(linesOf(torn, 100), (std::vector<std::string>{"{\"cut", "x", "y"}));
}

// The lines of `text` split by hand: lines longer than max dropped, the last unended one kept.
std::vector<std::pair<int64_t, std::string>> splitByHand(const std::string& text, size_t max) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - start <= max) out.emplace_back(start, text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ForEachNewLineBlock, ALongFileReadAheadGivesEveryLineInOrder) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  // Long enough to be read ahead, with lines far longer than a read among short ones.
  std::string text;
  for (int i = 0; text.size() < (24u << 20); ++i) {
    text += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), '.') + "\n";
    if (i % 5000 == 100) text += std::string((6u << 20) + static_cast<size_t>(i), 'x') + "\n";
    if (i % 7000 == 200) text += std::string(1u << 20, 'y') + "\n";
    if (i % 3000 == 0) text += "\n";
  }
  text += "unended";
  std::ofstream(path, std::ios::binary) << text;
  const size_t max = 1u << 20;
  std::vector<std::pair<int64_t, std::string>> got;
  LineCursor cursor;
  bool restarted = false;
  auto ok = forEachNewLineBlock(
      path, max, cursor, [&] { restarted = true; },
      [&](std::span<const OffsetLine> lines, size_t&) {
        for (const OffsetLine& l : lines) got.emplace_back(l.offset, std::string(l.text));
        return true;
      },
      [](std::string_view) { return true; });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(cursor.readTo, static_cast<int64_t>(text.size()));
  auto want = splitByHand(text, max);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

TEST(ForEachNewLineBlock, StopsInsideABlockAndGoesOnFromThere) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string text;
  for (int i = 0; text.size() < (17u << 20); ++i)
    text += "l" + std::to_string(i) + std::string(60, '.') + "\n";
  std::ofstream(path, std::ios::binary) << text;
  auto want = splitByHand(text, 100);
  for (size_t stopAt : {size_t(0), size_t(1), want.size() / 2, want.size() - 1}) {
    SCOPED_TRACE(stopAt);
    LineCursor cursor;
    size_t seen = 0;
    auto take = [&](std::span<const OffsetLine> lines, size_t& took) {
      for (took = 0; took < lines.size();) {
        EXPECT_EQ(lines[took].offset, want[seen].first);
        if (seen++ == stopAt) {
          ++took;
          return false;
        }
        ++took;
      }
      return true;
    };
    ASSERT_TRUE(forEachNewLineBlock(path, 100, cursor, nullptr, take, nullptr));
    ASSERT_EQ(seen, stopAt + 1);
    const auto& last = want[stopAt];
    EXPECT_EQ(cursor.readTo, last.first + static_cast<int64_t>(last.second.size()) + 1);
    std::vector<std::string> rest;
    ASSERT_TRUE(forEachNewLine(
        path, 100, cursor, nullptr,
        [&](int64_t, std::string_view l) {
          rest.emplace_back(l);
          return true;
        },
        nullptr));
    ASSERT_EQ(rest.size(), want.size() - stopAt - 1);
    if (!rest.empty()) {
      EXPECT_EQ(rest.front(), want[stopAt + 1].second);
    }
  }
}

// forEachNewLinePiece over `path` with small pieces: each line with its offset, in the order the
// pieces were taken, checked to come from one reader per piece.
struct PieceRun {
  std::vector<std::pair<int64_t, std::string>> got;
  Status status;
};
PieceRun readPieces(const std::string& path, size_t max, LineCursor& cursor, size_t readers,
                    int64_t atLeast = 0, int64_t failAt = -1) {
  LinePieces how;
  how.readers = readers;
  how.slots = 3;
  how.pieceBytes = 16u << 10;
  how.atLeast = atLeast;
  std::vector<std::vector<std::pair<int64_t, std::string>>> slots(how.slots);
  std::vector<std::optional<size_t>> readerOf(how.slots);
  PieceRun run;
  how.read = [&](size_t reader, size_t slot, int64_t offset, std::string_view line) {
    EXPECT_LT(reader, readers);
    if (offset == failAt) throw std::runtime_error("no room");
    if (slots[slot].empty()) readerOf[slot] = reader;
    EXPECT_EQ(readerOf[slot], reader) << "one piece, one reader";
    slots[slot].emplace_back(offset, std::string(line));
  };
  how.take = [&](size_t slot) {
    for (auto& l : slots[slot]) run.got.push_back(std::move(l));
    slots[slot].clear();
  };
  run.status = forEachNewLinePiece(path, max, cursor, nullptr, how);
  return run;
}

TEST(ForEachNewLinePiece, ReadersSideBySideGiveEveryWholeLineInOrder) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  // Lines across pieces, lines of many pieces (some too long to hand) and blank lines.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), '.') + "\n";
    if (i % 900 == 100) text += std::string((150u << 10) + static_cast<size_t>(i), 'x') + "\n";
    if (i % 1300 == 200) text += std::string(100u << 10, 'y') + "\n";
    if (i % 300 == 0) text += "\n";
  }
  const size_t max = 100u << 10;
  auto want = splitByHand(text, max);
  for (const std::string& unended :
       {std::string(), std::string("unended"), std::string(200u << 10, 'z')}) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text << unended;
    for (size_t readers : {size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::to_string(readers) + " readers, " + std::to_string(unended.size()) +
                   " bytes unended");
      LineCursor cursor;
      PieceRun run = readPieces(path, max, cursor, readers);
      ASSERT_TRUE(run.status) << run.status.error().message();
      ASSERT_EQ(run.got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(run.got[i], want[i]) << i;
      // The unended line is left to the reading line by line.
      EXPECT_EQ(cursor.readTo, static_cast<int64_t>(text.size()));
      std::vector<std::string> rest;
      ASSERT_TRUE(forEachNewLine(
          path, max, cursor, nullptr,
          [&](int64_t, std::string_view l) {
            rest.emplace_back(l);
            return true;
          },
          [](std::string_view) { return true; }));
      EXPECT_EQ(rest, unended.empty() || unended.size() > max ? std::vector<std::string>{}
                                                              : std::vector<std::string>{unended});
    }
  }
}

TEST(ForEachNewLinePiece, LeavesShortStretchesAndStopsAtAFailedReader) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "l" + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << text;
  auto want = splitByHand(text, 100);

  // Shorter than asked for: nothing read, the cursor where it was.
  LineCursor cursor;
  PieceRun run = readPieces(path, 100, cursor, 2, static_cast<int64_t>(text.size()) + 1);
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(run.got.empty());
  EXPECT_EQ(cursor.readTo, 0);

  // A reader that fails: the pieces before its own are taken, the failure answered, and the
  // cursor is where a second reading goes on without a gap.
  const auto& failing = want[want.size() / 2];
  run = readPieces(path, 100, cursor, 3, 0, failing.first);
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("no room"), std::string::npos);
  ASSERT_LE(run.got.size(), want.size() / 2);
  for (size_t i = 0; i < run.got.size(); ++i) ASSERT_EQ(run.got[i], want[i]) << i;
  EXPECT_EQ(cursor.readTo,
            run.got.empty()
                ? 0
                : run.got.back().first + static_cast<int64_t>(run.got.back().second.size()) + 1);
  const size_t before = run.got.size();
  PieceRun again = readPieces(path, 100, cursor, 3);
  ASSERT_TRUE(again.status);
  ASSERT_EQ(before + again.got.size(), want.size());
  for (size_t i = 0; i < again.got.size(); ++i) ASSERT_EQ(again.got[i], want[before + i]) << i;

  LineCursor none;
  EXPECT_TRUE(readPieces(dir.path() + "/none", 100, none, 2).status.error().is(kNotExist));
}

TEST(ForEachLineBackward, TheSameLinesNewestFirst) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string longLine(150u << 10, 'x');  // spans more than one read
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string cases[] = {
      "",
      "\n",
      "\n\n",
      "one",
      "one\n",
      "a\n" + longLine + "\nb\n\nlast",
      "a\n" + longLine,
      longLine + "\nz\n",
      many,
      many + longLine + "\n" + many + "tail",
  };
  for (const auto& text : cases) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    for (size_t max : {size_t(1000), longLine.size()}) {
      std::vector<std::string> back;
      auto ok = forEachLineBackward(path, max, [&](std::string_view l) {
        back.emplace_back(l);
        return true;
      });
      ASSERT_TRUE(ok) << ok.error().message();
      std::vector<std::string> want = linesOf(path, max);
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(back, want) << text.size() << " bytes, lines up to " << max;
    }
  }
}

TEST(ForEachLineBackward, StopsWhenAsked) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/f";
  std::ofstream(path) << "a\nb\nc\nd\n";
  std::vector<std::string> got;
  ASSERT_TRUE(forEachLineBackward(path, 10, [&](std::string_view l) {
    got.emplace_back(l);
    return got.size() < 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"d", "c"}));
  EXPECT_TRUE(forEachLineBackward(dir.path() + "/none", 10, [](std::string_view) { return true; })
                  .error()
                  .is(kNotExist));
}

}  // namespace
}  // namespace base
