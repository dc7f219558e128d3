#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/sha256.h"
#include "runner/internal/brains/brains.h"

namespace runner::brains {

namespace {

constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kLineMax = 16 * 1024 * 1024;
constexpr std::string_view kDumpEnd = "-- PostgreSQL database dump complete";

// A synchronous hand-over of lines from the filter thread to the reader: the writer waits until
// its line is taken, so at most one line is held.
class FilterSource : public docker::Source {
 public:
  explicit FilterSource(std::unique_ptr<docker::Source> src) : src_(std::move(src)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FilterSource() override { (void)close(); }

  base::Result<size_t> read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ < line_.size() || done_ || closed_; });
    if (closed_) return base::fail(base::Error(base::kClosed));
    if (pos_ < line_.size()) {
      size_t n = std::min(buf.size(), line_.size() - pos_);
      std::copy_n(line_.data() + pos_, n, buf.data());
      pos_ += n;
      if (pos_ == line_.size()) cv_.notify_all();
      return n;
    }
    if (err_) return base::fail(*err_);
    return size_t(0);
  }

  base::Status close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    // The filter stops at its next chunk; the source is closed only once nobody reads it.
    if (thread_.joinable()) thread_.join();
    return src_->close();
  }

 private:
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // False once the reader has closed.
  bool hand(std::string line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ >= line_.size() || closed_; });
    if (closed_) return false;
    line_ = std::move(line);
    pos_ = 0;
    cv_.notify_all();
    return true;
  }

  void finish(std::optional<base::Error> err) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ >= line_.size() || closed_; });
    err_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  }

  bool emit(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) return true;
    line += '\n';
    return hand(std::move(line));
  }

  void run() {
    std::string buf(kLineStart, '\0');
    std::string line;
    for (;;) {
      auto n = src_->read(buf);
      if (!n) {
        return finish(n.error());
      }
      if (*n == 0) break;
      if (isClosed()) return;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          line.append(chunk);
          chunk = {};
        } else {
          line.append(chunk.substr(0, nl));
          chunk.remove_prefix(nl + 1);
          if (line.size() > kLineMax) {
            return finish(base::errorf("a dump line is longer than {} bytes", kLineMax));
          }
          if (!emit(line)) return;
          line.clear();
        }
        if (line.size() > kLineMax) {
          return finish(base::errorf("a dump line is longer than {} bytes", kLineMax));
        }
      }
    }
    if (!line.empty() && !emit(line)) return;
    finish(std::nullopt);
  }

  std::unique_ptr<docker::Source> src_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string line_;
  size_t pos_ = 0;
  bool done_ = false;
  bool closed_ = false;
  std::optional<base::Error> err_;
  std::thread thread_;
};

struct Sink {
  int fd = -1;
  base::Sha256Hasher* hash = nullptr;
  int err = 0;
};

la_ssize_t sinkWrite(struct archive*, void* p, const void* data, size_t n) {
  auto* s = static_cast<Sink*>(p);
  const char* d = static_cast<const char*>(data);
  for (size_t at = 0; at < n;) {
    ssize_t w = ::write(s->fd, d + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      s->err = errno;
      return -1;
    }
    at += static_cast<size_t>(w);
  }
  s->hash->update(std::string_view(d, n));
  return static_cast<la_ssize_t>(n);
}

struct WriterCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

base::Error writerError(struct archive* a, const Sink& s) {
  if (s.err != 0) return base::sysError("write snapshot", s.err);
  const char* m = archive_error_string(a);
  return base::Error(m != nullptr ? m : "gzip stream failed");
}

}  // namespace

std::unique_ptr<docker::Source> stripRestrictTokens(std::unique_ptr<docker::Source> src) {
  return std::make_unique<FilterSource>(std::move(src));
}

base::Result<size_t> SnapshotFile::read(std::span<char> buf) {
  if (!fd_) return base::fail(base::Error(base::kClosed));
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read snapshot", errno));
    return size_t(n);
  }
}

base::Status SnapshotFile::close() {
  fd_.reset();
  return {};
}

base::json::Value toJSON(const ImportResult& r) {
  return base::json::Value{{"pages", r.Pages}, {"links", r.Links}};
}

base::json::Value toJSON(const SnapshotResult& r) {
  return base::json::Value{{"sha256", r.SHA256}, {"size", r.Size}};
}

base::Result<std::pair<SnapshotResult, std::unique_ptr<docker::Source>>> Manager::Snapshot(
    const base::Context& ctx, const std::string& id, const std::string& scratch) {
  if (auto v = validate(id); !v) return base::fail(v.error());
  auto work = privateScratch(scratch, "vemora-brain-snapshot-");
  if (!work) return base::fail(work.error());
  std::string execId;
  auto dump = dkr_->ExecStream(
      ctx, cfg_.Postgres,
      {"pg_dump", "--no-owner", "--no-acl", "-U", cfg_.PostgresSuperuser, "-d", dbName(id)},
      &execId);
  if (!dump) return base::fail(dump.error());
  std::unique_ptr<docker::Source> lines = stripRestrictTokens(std::move(*dump));

  std::string path = (*work)->fd.procPath() + "/snapshot-XXXXXX.sql.gz";
  base::UniqueFd fd(::mkostemps(path.data(), 7, O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("create a file in " + (*work)->path, errno));
  // Only the open handle keeps the file from here on; its folder goes when `work` does.
  (void)::unlink(path.c_str());

  base::Sha256Hasher hash;
  Sink sink{fd.get(), &hash, 0};
  std::unique_ptr<struct archive, WriterCloser> gz(archive_write_new());
  archive_write_set_format_raw(gz.get());
  archive_write_add_filter_gzip(gz.get());
  // No time in the header, so one dump always gives the same bytes.
  archive_write_set_filter_option(gz.get(), "gzip", "timestamp", nullptr);
  archive_write_set_bytes_per_block(gz.get(), 0);
  if (archive_write_open2(gz.get(), &sink, nullptr, sinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return base::fail(writerError(gz.get(), sink));
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_pathname(entry.get(), "dump.sql");
  if (archive_write_header(gz.get(), entry.get()) != ARCHIVE_OK) {
    return base::fail(writerError(gz.get(), sink));
  }

  std::array<char, 64 * 1024> buf;
  int64_t carried = 0;
  // The tail of what was carried, to see pg_dump's closing line.
  std::string tail;
  for (;;) {
    auto n = lines->read(buf);
    if (!n) return base::fail(base::wrapf(n.error(), "dump interrupted: {}"));
    if (*n == 0) break;
    if (archive_write_data(gz.get(), buf.data(), *n) < 0) {
      return base::fail(base::wrapf(writerError(gz.get(), sink), "dump interrupted: {}"));
    }
    carried += static_cast<int64_t>(*n);
    tail.append(buf.data(), *n);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
  (void)lines->close();
  if (archive_write_close(gz.get()) != ARCHIVE_OK) return base::fail(writerError(gz.get(), sink));

  if (carried == 0) {
    return base::fail(base::errorf("pg_dump produced nothing for brain {}", base::quote(id)));
  }
  // A dump cut short is no snapshot: its exit code and closing line tell.
  auto code = dkr_->ExecExitCode(ctx, execId);
  if (!code) return base::fail(code.error());
  if (code->has_value() && **code != 0) {
    return base::fail(base::errorf("dump interrupted: pg_dump exited {}", **code));
  }
  if (tail.find(kDumpEnd) == std::string::npos) {
    return base::fail(base::Error("dump interrupted: the dump lacks its closing line"));
  }

  off_t size = ::lseek(fd.get(), 0, SEEK_CUR);
  if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return base::fail(base::sysError("seek snapshot", errno));
  }
  SnapshotResult res;
  res.SHA256 = hash.finishHex();
  res.Size = size;
  return std::pair{res,
                   std::unique_ptr<docker::Source>(std::make_unique<SnapshotFile>(std::move(fd)))};
}

}  // namespace runner::brains
