#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "runner/internal/brains/brains.h"
#include "tests/support/docker/docker.h"
#include "tests/support/link_swap.h"

namespace runner::brains {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::DockerExecScript;
using testsupport::dockerFrame;

struct ZipEntry {
  std::string name;
  std::string data;
  int64_t declared = -1;    // -1: the data's size
  uint32_t mode = 0100644;  // 040755 for a folder, 0120777 for a link
};

uint32_t crc32Of(const std::string& s) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put16(std::string& s, uint32_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A zip archive of stored entries, sizes as declared (which may lie about the data).
std::string zipOf(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t crc = crc32Of(e.data);
    uint32_t size = e.declared < 0 ? uint32_t(e.data.size()) : uint32_t(e.declared);
    uint32_t offset = uint32_t(out.size());
    std::string common;
    put16(common, 20);
    put16(common, 0);  // flags
    put16(common, 0);  // stored
    put16(common, 0);
    put16(common, 0x21);  // 1980-01-01
    put32(common, crc);
    put32(common, size);
    put32(common, size);
    put16(common, uint32_t(e.name.size()));
    put16(common, 0);
    put32(out, 0x04034b50);
    out += common + e.name + e.data;
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);
    central += common;
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name;
  }
  uint32_t cdOffset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

class StringSource : public docker::Source {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  base::Status close() override { return {}; }

 private:
  std::string s_;
  size_t at_ = 0;
};

class ScratchTest : public ::testing::Test {
 protected:
  ScratchTest() {
    std::string t = (fs::temp_directory_path() / "brains-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  ~ScratchTest() override { fs::remove_all(dir_); }

  std::string write(const std::string& data) {
    std::string p = dir_ + "/in.zip";
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string scratch() const { return dir_ + "/scratch"; }
  std::vector<std::string> scratchNames() const {
    std::vector<std::string> out;
    if (!fs::exists(scratch())) return out;
    for (const auto& e : fs::directory_iterator(scratch())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string dir_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ScratchTest, UnpackTakesMarkdownOnlyAndStaysInside) {
  fs::create_directories(scratch());
  auto path = write(zipOf({
      {"notes/", "", -1, 040755},
      {"notes/A.MD", "# A\n"},
      {"b.markdown", "b"},
      {"c.mdx", "c"},
      {"README", "r"},
      {"image.png", "png"},
      {"../x.md", "up"},
      {"a/../../x.md", "up2"},
      {"/abs/x.md", "abs"},
      {"link.md", "../../outside.md", -1, 0120777},
      {"a/../y.md", "folded"},
      {"dir.md/z.txt", "not markdown"},
  }));
  auto u = Unpack(path, scratch());
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->pages, 4);
  EXPECT_EQ(u->skipped, 7);
  EXPECT_EQ(u->bytes, 4 + 1 + 1 + 6);
  EXPECT_EQ(slurp(u->corpus + "/notes/A.MD"), "# A\n");
  EXPECT_EQ(slurp(u->corpus + "/y.md"), "folded");
  EXPECT_TRUE(fs::exists(u->corpus + "/b.markdown"));
  EXPECT_TRUE(fs::exists(u->corpus + "/c.mdx"));
  EXPECT_FALSE(fs::exists(u->corpus + "/README"));
  EXPECT_FALSE(fs::exists(u->corpus + "/link.md"));
  EXPECT_FALSE(fs::exists(dir_ + "/x.md"));
  EXPECT_FALSE(fs::exists(scratch() + "/x.md"));
  EXPECT_FALSE(fs::exists(u->corpus + "/abs"));
  struct stat st;
  ASSERT_EQ(::stat(u->corpus.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0005, 0005u);  // the import container reads it as another user
}

// Another account may have made anything in the scratch folder first: the link of the name
// uploads once had, or a link swapped in for the folder the pages go to. No page lands there.
TEST_F(ScratchTest, APreMadeOrSwappedUploadFolderIsNeverWritten) {
  fs::create_directories(scratch());
  const std::string victim = dir_ + "/victim";
  fs::create_directories(victim);
  fs::create_directory_symlink(victim, scratch() + "/vemora-brain-uploads");
  auto work = privateScratch(scratch(), "vemora-brain-upload-");
  ASSERT_TRUE(work) << work.error().message();
  struct stat st;
  ASSERT_EQ(::lstat((*work)->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  auto again = privateScratch(scratch(), "vemora-brain-upload-");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->path, (*work)->path);
  std::string kept = (*work)->path;
  work->reset();
  EXPECT_FALSE(fs::exists(kept));

  const std::string zip = write(zipOf({{"a.md", "# a"}, {"d/b.md", "# b"}}));
  const std::string folder = scratch() + "/pages";
  const std::string link = scratch() + "/elsewhere";
  fs::create_directories(folder);
  fs::create_directory_symlink(victim, link);
  int rounds = 0;
  testsupport::whileSwapping(
      folder, link, [] {}, {[&] {
        auto u = Unpack(zip, folder);
        if (u) fs::remove_all(u->corpus);
      }},
      [&] { EXPECT_TRUE(fs::is_empty(victim)) << "a page was written through a link"; }, rounds);
  EXPECT_GT(rounds, 0);
}

TEST_F(ScratchTest, EntryLimit) {
  fs::create_directories(scratch());
  for (int count : {20000, 20001}) {
    std::vector<ZipEntry> entries;
    entries.push_back({"page.md", "p"});
    for (int i = 1; i < count; ++i) entries.push_back({fmt::format("d{}/", i), "", -1, 040755});
    auto u = Unpack(write(zipOf(entries)), scratch());
    if (count == 20000) {
      ASSERT_TRUE(u) << u.error().message();
      EXPECT_EQ(u->pages, 1);
      fs::remove_all(u->corpus);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), "archive holds 20001 entries, the limit is 20000");
      EXPECT_TRUE(scratchNames().empty());
    }
  }
}

TEST_F(ScratchTest, ByteLimitReadsDeclaredSizes) {
  fs::create_directories(scratch());
  // Declared sizes only: the data is short, so the limit is judged before anything large is read.
  auto over = Unpack(write(zipOf({{"a.md", "a", 1}, {"b.md", "b", kMaxArchiveBytes}})), scratch());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "archive unpacks to more than 1073741824 bytes");
  EXPECT_TRUE(scratchNames().empty());

  auto exact =
      Unpack(write(zipOf({{"a.md", "a", 1}, {"b.md", "b", kMaxArchiveBytes - 1}})), scratch());
  ASSERT_FALSE(exact);  // the limit lets it through; the short data then fails the read
  EXPECT_NE(exact.error().message(), "archive unpacks to more than 1073741824 bytes");
  EXPECT_TRUE(scratchNames().empty());
}

TEST_F(ScratchTest, NoMarkdownAndNotAZip) {
  fs::create_directories(scratch());
  auto none =
      Unpack(write(zipOf({{"README", "r"}, {"x.png", "p"}, {"d/", "", -1, 040755}})), scratch());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the archive holds no markdown (2 other entries skipped)");
  auto bad = Unpack(write("this is not a zip archive at all"), scratch());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not a readable zip archive: "));
  EXPECT_TRUE(scratchNames().empty());
}

// The brain routines against the Engine stand-in.
class EngineTest : public ScratchTest {
 protected:
  EngineTest() : client_(engine_.socket(), std::chrono::seconds(10)) {
    cfg_.Image = "vemora/korvel:test";
    cfg_.Postgres = "pg";
    cfg_.PostgresPassword = "pw";
    engine_.setContainers(Value::array({
        Value{{"Id", std::string(64, 'a')},
              {"Names", Value::array({"/pg"})},
              {"State", "running"},
              {"Ports", Value::array()}},
        Value{{"Id", std::string(64, 'b')},
              {"Names", Value::array({"/korvel-brain-notes"})},
              {"State", "running"},
              {"Ports", Value::array()}},
    }));
  }
  Manager manager() { return Manager(cfg_, std::make_shared<ClientEngine>(client_)); }
  void scriptRun(int64_t code, const std::string& out) {
    testsupport::DockerRunScript run;
    run.exitCode = code;
    run.logs = dockerFrame(1, out);
    engine_.setRun(cfg_.Image, run);
  }
  void scriptPassword() {
    DockerExecScript s;
    s.frames = {{1, "postgresql://brain_notes:abc@pg:5432/brain_notes\n"}};
    engine_.queueExec(s);
  }
  void scriptDump(std::string out, int64_t code) {
    DockerExecScript s;
    s.frames = {{1, std::move(out)}, {2, "pg_dump: warning\n"}};
    s.exitCode = code;
    engine_.queueExec(s);
  }

  testsupport::DockerEngine engine_;
  docker::Client client_;
  Config cfg_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(EngineTest, ImportArchiveRunsImportAndLeavesNothing) {
  scriptPassword();
  scriptRun(0, "12 pages imported\nDone: 7 links\n");
  StringSource body(zipOf({{"a.md", "# a"}, {"b/c.md", "# c"}}));
  auto r = manager().ImportArchive(ctx_, "notes", body, scratch());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Pages, 12);
  EXPECT_EQ(r->Links, 7);
  EXPECT_TRUE(scratchNames().empty());
  auto creates = engine_.requestsTo("POST", "/containers/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_TRUE(creates[0].query.starts_with("name=korvel-import-notes-"));
  EXPECT_TRUE(creates[1].query.starts_with("name=korvel-extract-notes-"));
  auto imp = base::json::parse(creates[0].body);
  EXPECT_EQ((*imp)["Cmd"], Value::array({"import", "/data", "--yes"}));
  std::string bind = (*imp)["HostConfig"]["Binds"][0];
  EXPECT_TRUE(bind.starts_with(scratch() + "/vemora-brain-upload-")) << bind;
  EXPECT_NE(bind.find("/corpus-"), std::string::npos) << bind;
  EXPECT_TRUE(bind.ends_with(":/data:ro"));
  auto ext = base::json::parse(creates[1].body);
  EXPECT_EQ((*ext)["Cmd"], Value::array({"extract", "links", "--source", "db"}));
  EXPECT_FALSE((*ext)["HostConfig"].contains("Binds"));
}

TEST_F(EngineTest, ImportArchiveOfNoZipLeavesNothing) {
  StringSource body("plain text");
  auto r = manager().ImportArchive(ctx_, "notes", body, scratch());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("not a readable zip archive: "));
  EXPECT_TRUE(scratchNames().empty());
  EXPECT_TRUE(engine_.requestsTo("POST", "/containers/create").empty());
}

TEST_F(EngineTest, ImportAndGraphCounts) {
  struct Case {
    int64_t code;
    std::string out;
    bool graph;
    int64_t pages, links;
    std::string message;
  } cases[] = {
      {0, "nothing counted\n", false, 0, 0, ""},
      {1, "a\nboom postgresql://u:secret@pg/x\n", false, 0, 0,
       "import failed: a / boom postgresql://u:***@pg/x"},
      {0, "read from 40 pages\nDone: 9 links\n", true, 40, 9, ""},
      {2, "fail\n", true, 0, 0, "graph rebuild failed: fail"},
  };
  for (const auto& c : cases) {
    scriptPassword();
    scriptRun(c.code, c.out);
    auto r =
        c.graph ? manager().RebuildGraph(ctx_, "notes") : manager().Import(ctx_, "notes", dir_);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Pages, c.pages);
      EXPECT_EQ(r->Links, c.links);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

std::string gunzip(const std::string& gz) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  struct archive_entry* e;
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  std::string out;
  char buf[4096];
  la_ssize_t n;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  EXPECT_EQ(n, 0);
  archive_read_free(a);
  return out;
}

std::string readAll(docker::Source& s) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = s.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(EngineTest, SnapshotFiltersCompressesAndDigests) {
  std::string dump =
      "-- PostgreSQL database dump\n"
      "\\restrict abcKey\n"
      "CREATE TABLE t (x int);\r\n"
      "\\restricted stays\n"
      "SELECT '\\restrict later';\n"
      "\\unrestrict abcKey\n"
      "-- PostgreSQL database dump complete";
  scriptDump(dump, 0);
  auto r = manager().Snapshot(ctx_, "notes", scratch());
  ASSERT_TRUE(r) << r.error().message();
  auto& [res, file] = *r;
  std::string gz = readAll(*file);
  ASSERT_TRUE(file->close());
  EXPECT_EQ(res.Size, int64_t(gz.size()));
  EXPECT_EQ(res.SHA256, base::sha256Hex(gz));
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz[3] & 0x08, 0);                        // no file name
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // no time
  EXPECT_EQ(gunzip(gz),
            "-- PostgreSQL database dump\n"
            "CREATE TABLE t (x int);\n"
            "\\restricted stays\n"
            "SELECT '\\restrict later';\n"
            "-- PostgreSQL database dump complete\n");
  EXPECT_TRUE(scratchNames().empty());  // the file never kept a name
  auto execs = engine_.requestsTo("POST", "/containers/pg/exec");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(
      (*base::json::parse(execs[0].body))["Cmd"],
      Value::array({"pg_dump", "--no-owner", "--no-acl", "-U", "korvel", "-d", "brain_notes"}));
}

TEST_F(EngineTest, SnapshotFailures) {
  struct Case {
    std::string out;
    int64_t code;
    std::string message;
  } cases[] = {
      {"", 1, "pg_dump produced nothing for brain \"notes\""},
      {"-- PostgreSQL database dump\nCREATE TA", 1, "dump interrupted: pg_dump exited 1"},
      {"-- PostgreSQL database dump\nCREATE TABLE t (x int);\n", 0,
       "dump interrupted: the dump lacks its closing line"},
  };
  for (const auto& c : cases) {
    scriptDump(c.out, c.code);
    auto r = manager().Snapshot(ctx_, "notes", scratch());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(scratchNames().empty());
  }
  EXPECT_FALSE(manager().Snapshot(ctx_, "../etc", scratch()));
}

TEST(StripRestrictTokensTest, ClosingEarlyEndsTheFilter) {
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "line\n";
  auto f = stripRestrictTokens(std::make_unique<StringSource>(big));
  char buf[3];
  auto n = f->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "lin");
  EXPECT_TRUE(f->close());
}

TEST(StripRestrictTokensTest, OverlongLineFails) {
  auto f = stripRestrictTokens(std::make_unique<StringSource>(std::string(17 << 20, 'x')));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) {
      EXPECT_TRUE(out.empty());
      break;
    }
    ASSERT_NE(*n, 0u) << "an overlong line ended cleanly";
    out.append(buf, *n);
  }
}

}  // namespace
}  // namespace runner::brains
