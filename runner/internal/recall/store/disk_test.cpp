#include "runner/internal/recall/store/disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/tempdir.h"

namespace runner::recall::store {
namespace {

namespace stdfs = std::filesystem;

Chunk chunkOf(int i) {
  Chunk c;
  c.Key = "files:/ws/a.md#" + std::to_string(i);
  c.Source = "files";
  c.DocID = "/ws/a.md";
  c.Title = "a.md";
  c.Ref = "a.md";
  c.Text = "text <" + std::to_string(i) + "> & more";
  c.At = 1700000000 + i;
  c.Hash = Hash(c.Text);
  return c;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string chunkLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += encodeChunk(chunkOf(i));
  return out;
}

std::string manifestWith(int dim) {
  Manifest m;
  m.Model = "m1";
  m.Dim = dim;
  m.UpdatedAt = 77;
  m.DocHashes = {{"files:/ws/a.md", "0123456789abcdef"}};
  return encodeManifest(m);
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Disk, SaveAndLoadRoundTrip) {
  testsupport::TempDir tmp;
  Disk disk(tmp / "idx");
  std::vector<Chunk> chunks = {chunkOf(0), chunkOf(1)};
  auto vectors = NewVectors(3, {{1, 0, 0}, {0, 1, 0}});
  Manifest m;
  m.Model = "m1";
  m.Dim = 3;
  m.UpdatedAt = 99;
  m.DocHashes = {{"files:/ws/b", "2"}, {"files:/ws/a", "1"}};
  ASSERT_TRUE(disk.Save(chunks, vectors, m));

  // The files copy the user's sources: private to their owner.
  EXPECT_EQ(modeOf(tmp / "idx"), 0700u);
  for (const char* name : {"manifest.json", "chunks.jsonl", "vectors.f32"}) {
    EXPECT_EQ(modeOf(tmp / ("idx/" + std::string(name))), 0600u) << name;
    EXPECT_FALSE(stdfs::exists(tmp / ("idx/" + std::string(name) + ".tmp"))) << name;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp / "idx"), stdfs::directory_iterator()), 3)
      << "no temporary file stays behind";
  EXPECT_EQ(readFile(tmp / "idx/manifest.json"),
            "{\n  \"model\": \"m1\",\n  \"dim\": 3,\n  \"updated_at\": 99,\n  \"doc_hashes\": {\n"
            "    \"files:/ws/a\": \"1\",\n    \"files:/ws/b\": \"2\"\n  }\n}\n");
  std::string lines = readFile(tmp / "idx/chunks.jsonl");
  EXPECT_TRUE(
      lines.starts_with("{\"Key\":\"files:/ws/a.md#0\",\"Source\":\"files\",\"DocID\":"
                        "\"/ws/a.md\",\"Title\":\"a.md\",\"Ref\":\"a.md\",\"Text\":"
                        "\"text \\u003c0\\u003e \\u0026 more\",\"At\":1700000000,"
                        "\"Hash\":\""))
      << lines;
  EXPECT_EQ(stdfs::file_size(tmp / "idx/vectors.f32"), 24u);

  auto loaded = disk.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->chunks, chunks);
  ASSERT_NE(loaded->vectors, nullptr);
  EXPECT_EQ(loaded->vectors->Len(), 2);
  EXPECT_EQ(loaded->manifest, m);
}

TEST(Disk, LoadTable) {
  const std::string bad = "not json\n";
  struct Case {
    const char* name;
    bool manifest;
    std::string chunks;  // "-" for no file
    size_t vectorBytes;  // 0 for no file
    size_t wantChunks;
    int wantRows;
    bool hashesKept;
  };
  const size_t row = 384 * 4;
  std::vector<Case> cases = {
      {"no manifest", false, chunkLines(3), row * 3, 0, 0, false},
      {"three rows", true, chunkLines(3), row * 3, 3, 3, true},
      {"one byte more", true, chunkLines(3), row * 3 + 1, 3, 0, false},
      {"third line not JSON", true, chunkLines(2) + bad + encodeChunk(chunkOf(3)), row * 3, 2, 0,
       false},
      {"no vectors", true, chunkLines(3), 0, 3, 0, false},
      {"blank lines skipped", true, "\n" + chunkLines(1) + "\n\n" + encodeChunk(chunkOf(1)),
       row * 2, 2, 2, true},
      {"no chunks, empty vectors", true, "-", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    if (c.manifest) writeFile(tmp / "manifest.json", manifestWith(384));
    if (c.chunks != "-") writeFile(tmp / "chunks.jsonl", c.chunks);
    if (c.vectorBytes > 0) writeFile(tmp / "vectors.f32", std::string(c.vectorBytes, '\0'));
    auto loaded = Disk(tmp.path()).Load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->chunks.size(), c.wantChunks) << c.name;
    EXPECT_EQ(rowsOf(loaded->vectors), c.wantRows) << c.name;
    EXPECT_EQ(!loaded->manifest.DocHashes.empty(), c.hashesKept) << c.name;
    if (c.manifest) {
      EXPECT_EQ(loaded->manifest.UpdatedAt, 77) << c.name;
      EXPECT_EQ(loaded->manifest.Model, c.hashesKept ? "m1" : "") << c.name;
      EXPECT_EQ(loaded->manifest.Dim, c.hashesKept ? 384 : 0) << c.name;
    }
  }
}

TEST(Disk, LoadWithoutFolderOrWithBadManifestIsEmpty) {
  testsupport::TempDir tmp;
  auto none = Disk(tmp / "missing").Load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->chunks.empty());
  writeFile(tmp / "manifest.json", "{\"dim\": \"many\"}");
  writeFile(tmp / "chunks.jsonl", chunkLines(2));
  auto bad = Disk(tmp.path()).Load();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->chunks.empty());
}

TEST(Disk, LoadFailures) {
  testsupport::TempDir tmp;
  stdfs::create_directories(tmp / "a/manifest.json");
  auto manifest = Disk(tmp / "a").Load();
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().message().starts_with("read manifest: "))
      << manifest.error().message();

  stdfs::create_directories(tmp / "b");
  writeFile(tmp / "b/manifest.json", manifestWith(0));
  writeFile(tmp / "b/chunks.jsonl", chunkLines(1) + std::string((8 << 20) + 10, 'x') + "\n");
  auto longLine = Disk(tmp / "b").Load();
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(longLine.error().message().starts_with("read chunks: "))
      << longLine.error().message();
}

TEST(Disk, SaveWithoutVectorsRemovesTheOldFile) {
  testsupport::TempDir tmp;
  Disk disk(tmp.path());
  ASSERT_TRUE(disk.Save({chunkOf(0)}, NewVectors(2, {{1, 0}}), Manifest{"m", 2, 5, {}}));
  ASSERT_TRUE(stdfs::exists(tmp / "vectors.f32"));
  ASSERT_TRUE(disk.Save({chunkOf(0)}, nullptr, Manifest{"", 0, 6, {}}));
  EXPECT_FALSE(stdfs::exists(tmp / "vectors.f32"));
  EXPECT_EQ(
      readFile(tmp / "manifest.json"),
      "{\n  \"model\": \"\",\n  \"dim\": 0,\n  \"updated_at\": 6,\n  \"doc_hashes\": {}\n}\n");
}

TEST(Disk, FailedChunkWriteLeavesNoOldVectorsBesideTheChunks) {
  testsupport::TempDir tmp;
  Disk disk(tmp.path());
  ASSERT_TRUE(disk.Save({chunkOf(0), chunkOf(1)}, NewVectors(2, {{1, 0}, {0, 1}}),
                        Manifest{"m", 2, 5, {{"files:/ws/a.md", "h"}}}));
  // A file size limit cuts the chunk write short.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st =
      disk.Save({chunkOf(5), chunkOf(6)}, NewVectors(2, {{1, 1}, {1, 0}}), Manifest{"m", 2, 6, {}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write chunks: ")) << st.error().message();
  EXPECT_FALSE(stdfs::exists(tmp / "vectors.f32"));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"chunks.jsonl", "manifest.json"}))
      << "no temporary file stays behind";
  auto loaded = disk.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->chunks[0].Key, chunkOf(0).Key);
  EXPECT_EQ(loaded->vectors, nullptr);
  EXPECT_TRUE(loaded->manifest.DocHashes.empty());
}

}  // namespace
}  // namespace runner::recall::store
