#include "runner/internal/recall/store/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"

namespace runner::recall::store {
namespace {

constexpr size_t kLineStart = 64 << 10;
constexpr size_t kLineMax = 8 << 20;
constexpr size_t kWriteBuffer = 4096;

std::string path(const std::string& dir, std::string_view name) {
  return base::fs::join(dir, name);
}

// A write buffer over a file descriptor.
class BufWriter {
 public:
  explicit BufWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  base::Status write(std::string_view data) {
    if (buf_.size() + data.size() > kWriteBuffer) {
      if (auto st = flush(); !st) return st;
      if (data.size() >= kWriteBuffer) return writeAll(data);
    }
    buf_.append(data);
    return {};
  }
  base::Status flush() {
    auto st = writeAll(buf_);
    buf_.clear();
    return st;
  }

 private:
  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::sysError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  int fd_;
  std::string buf_;
};

// Decoded as the file's writer encodes it; any other shape is no manifest.
std::optional<Manifest> decodeManifest(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  base::json::Reader r(*v);
  Manifest m;
  m.Model = r.str("model");
  m.Dim = r.get<int>("dim");
  m.UpdatedAt = r.i64("updated_at");
  m.DocHashes = r.get<std::map<std::string, std::string>>("doc_hashes");
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<Chunk> decodeChunk(std::string_view line) {
  auto v = base::json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  base::json::Reader r(*v);
  Chunk c;
  c.Key = r.str("Key");
  c.Source = r.str("Source");
  c.DocID = r.str("DocID");
  c.Title = r.str("Title");
  c.Ref = r.str("Ref");
  c.Text = r.str("Text");
  c.At = r.i64("At");
  c.Hash = r.str("Hash");
  if (!r.ok()) return std::nullopt;
  return c;
}

}  // namespace

std::string encodeManifest(const Manifest& m) {
  base::json::Value v = base::json::Value::object();
  v["model"] = m.Model;
  v["dim"] = m.Dim;
  v["updated_at"] = m.UpdatedAt;
  v["doc_hashes"] = base::json::sortedObject(m.DocHashes);
  return base::json::encodeIndent(v) + "\n";
}

std::string encodeChunk(const Chunk& c) {
  base::json::Value v = base::json::Value::object();
  v["Key"] = c.Key;
  v["Source"] = c.Source;
  v["DocID"] = c.DocID;
  v["Title"] = c.Title;
  v["Ref"] = c.Ref;
  v["Text"] = c.Text;
  v["At"] = c.At;
  v["Hash"] = c.Hash;
  return base::json::encodeLine(v);
}

base::Result<Stored> Disk::Load() {
  Stored out;
  auto text = base::fs::readFile(path(dir_, "manifest.json"));
  if (!text) {
    if (text.error().is(base::kNotExist)) return out;
    return base::fail(base::wrapf(text.error(), "read manifest: {}"));
  }
  auto manifest = decodeManifest(*text);
  if (!manifest) return out;
  auto chunks = loadChunks();
  if (!chunks) return base::fail(chunks.error());
  out.vectors = loadVectors(*manifest, chunks->size());
  if (out.vectors == nullptr) {
    manifest->Model.clear();
    manifest->Dim = 0;
    manifest->DocHashes.clear();
  }
  out.chunks = std::move(*chunks);
  out.manifest = std::move(*manifest);
  return out;
}

base::Result<std::vector<Chunk>> Disk::loadChunks() {
  std::vector<Chunk> chunks;
  base::UniqueFd fd(::open(path(dir_, "chunks.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return chunks;
    return base::fail(base::wrapf(base::sysError("open", errno), "open chunks: {}"));
  }
  std::string buf;
  std::string line;
  buf.resize(kLineStart);
  bool eof = false;
  while (!eof) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::wrapf(base::sysError("read", errno), "read chunks: {}"));
    }
    eof = n == 0;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    while (!got.empty() || (eof && !line.empty())) {
      size_t nl = got.find('\n');
      bool whole = nl != std::string_view::npos || eof;
      size_t take = nl == std::string_view::npos ? got.size() : nl;
      if (line.size() + take > kLineMax) {
        return base::fail(base::Error("read chunks: token too long"));
      }
      line.append(got.substr(0, take));
      got.remove_prefix(nl == std::string_view::npos ? got.size() : nl + 1);
      if (!whole) break;
      if (!line.empty()) {
        auto c = decodeChunk(line);
        if (!c) return chunks;
        chunks.push_back(std::move(*c));
      }
      line.clear();
      if (eof) break;
    }
  }
  return chunks;
}

std::shared_ptr<const Vectors> Disk::loadVectors(const Manifest& m, size_t chunks) {
  if (m.Dim <= 0) return nullptr;
  auto bytes = base::fs::readFile(path(dir_, "vectors.f32"));
  if (!bytes) return nullptr;
  auto v = ReadVectors(*bytes, m.Dim);
  if (!v || static_cast<size_t>(v->Len()) != chunks) return nullptr;
  return std::make_shared<const Vectors>(std::move(*v));
}

base::Status Disk::Save(const std::vector<Chunk>& chunks,
                        const std::shared_ptr<const Vectors>& vectors, const Manifest& manifest) {
  if (auto st = base::fs::makeDirAll(dir_, 0700); !st) {
    return base::fail(base::wrapf(st.error(), "create index dir: {}"));
  }
  // An index folder made by an older build may still be open to others.
  ::chmod(dir_.c_str(), 0700);
  // Old vectors must never sit beside new chunks: a save that stops after the chunks would
  // otherwise load them as rows of other chunks.
  ::unlink(path(dir_, "vectors.f32").c_str());
  auto st = base::fs::writeFileAtomicWith(path(dir_, "chunks.jsonl"), [&](int fd) -> base::Status {
    BufWriter w(fd);
    for (const auto& c : chunks) {
      if (auto s = w.write(encodeChunk(c)); !s) return s;
    }
    return w.flush();
  });
  if (!st) return base::fail(base::wrapf(st.error(), "write chunks: {}"));
  if (rowsOf(vectors) > 0) {
    st = base::fs::writeFileAtomicWith(path(dir_, "vectors.f32"), [&](int fd) -> base::Status {
      BufWriter w(fd);
      if (auto s = vectors->Encode([&](std::string_view b) { return w.write(b); }); !s) return s;
      return w.flush();
    });
    if (!st) return base::fail(base::wrapf(st.error(), "write vectors: {}"));
  }
  return base::fs::writePrivateFile(path(dir_, "manifest.json"), encodeManifest(manifest));
}

}  // namespace runner::recall::store
