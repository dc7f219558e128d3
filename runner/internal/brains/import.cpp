#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/brains/brains.h"

namespace runner::brains {

namespace {

bool isMarkdown(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ending = name.substr(dot);
  if (ending.find_first_of("/\\") != std::string_view::npos) return false;
  std::string lower = base::lowerASCII(ending);
  return lower == ".md" || lower == ".markdown" || lower == ".mdx";
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

base::Error archiveError(struct archive* a) {
  const char* m = archive_error_string(a);
  return base::Error(m != nullptr ? m : "unknown archive error");
}

base::Result<ArchivePtr> openZip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::fail(base::Error("archive reader: out of memory"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::fail(base::wrapf(archiveError(a.get()), "not a readable zip archive: {}"));
  }
  return a;
}

// A folder of `prefix` and six random characters made in the folder open at `dir`; its name.
base::Result<std::string> makeTempDir(const base::UniqueFd& dir, std::string_view prefix) {
  std::string tmpl = dir.procPath() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::sysError("mkdtemp", errno));
  std::string name = base::fs::baseName(tmpl);
  // Bound read-only into the import container, which need not run as this user; the private
  // folder around it keeps every other account out.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmodat(dir.get(), name.c_str(), 0755 & ~mask, 0) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    return base::fail(base::sysError("chmod", e));
  }
  return name;
}

// A file of `prefix`, six random characters and `suffix` made (0600) in the folder `dir`.
base::Result<base::UniqueFd> makeTempFile(const Scratch& dir, std::string_view prefix,
                                          std::string_view suffix, std::string& path) {
  std::string tmpl = dir.fd.procPath() + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("create a file in " + dir.path, errno));
  path = base::fs::join(dir.path, base::fs::baseName(tmpl));
  return base::UniqueFd(fd);
}

}  // namespace

Scratch::~Scratch() {
  if (!path.empty()) (void)base::fs::removeAll(path);
}

base::Result<std::unique_ptr<Scratch>> privateScratch(const std::string& parent,
                                                      std::string_view prefix) {
  if (auto s = base::fs::makeDirAll(parent, 0700); !s) return base::fail(s.error());
  std::string tmpl = base::fs::join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(base::sysError("mkdtemp in " + parent, errno));
  }
  auto s = std::make_unique<Scratch>();
  s->fd = base::UniqueFd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s->fd) {
    int e = errno;
    ::rmdir(tmpl.c_str());
    return base::fail(base::sysError("open " + tmpl, e));
  }
  s->path = std::move(tmpl);
  return s;
}

// Reads at most the declared size plus one byte, so data longer than declared is an error rather
// than an unbounded copy.
base::Result<int64_t> copyEntry(struct archive* a, int64_t declared, base::UniqueFd fd,
                                const std::string& target) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat " + target, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error(target + ": not a regular file"));
  std::array<char, 64 * 1024> buf;
  int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return base::fail(archiveError(a));
    if (n == 0) break;
    if (written + n > declared) {
      return base::fail(base::Error("entry data longer than its declared size"));
    }
    for (la_ssize_t at = 0; at < n;) {
      ssize_t w = ::write(fd.get(), buf.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail(base::sysError("write " + target, errno));
      at += w;
    }
    written += n;
  }
  if (fd.close() != 0) return base::fail(base::sysError("close " + target, errno));
  return written;
}

base::Result<Unpacked> Unpack(const std::string& archivePath, const std::string& scratch) {
  int64_t entries = 0;
  {
    auto a = openZip(archivePath);
    if (!a) return base::fail(a.error());
    struct archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return base::fail(base::wrapf(archiveError(a->get()), "not a readable zip archive: {}"));
      }
      ++entries;
    }
  }
  if (entries > kMaxArchiveEntries) {
    return base::fail(
        base::errorf("archive holds {} entries, the limit is {}", entries, kMaxArchiveEntries));
  }
  auto a = openZip(archivePath);
  if (!a) return base::fail(a.error());
  // Every page is written beneath this descriptor: a link put in the folder's place, before or
  // during the unpacking, leads nowhere.
  base::UniqueFd dir(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::fail(base::sysError("open " + scratch, errno));
  auto corpusName = makeTempDir(dir, "corpus-");
  if (!corpusName) return base::fail(corpusName.error());
  Unpacked out;
  out.corpus = base::fs::join(scratch, *corpusName);
  auto drop = [&](base::Error e) -> base::Result<Unpacked> {
    (void)base::fs::removeAll(out.corpus);
    return base::fail(std::move(e));
  };
  auto corpus = base::fs::openBeneath(dir.get(), *corpusName,
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!corpus) return drop(corpus.error());
  const std::string root = "/corpus";
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return drop(base::wrapf(archiveError(a->get()), "not a readable zip archive: {}"));
    }
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (name.empty() || name.ends_with('/')) continue;
    // Links and special files are never written, whatever their name.
    if (type != AE_IFREG || !isMarkdown(name)) {
      ++out.skipped;
      continue;
    }
    std::string cleaned = base::fs::clean(name);
    if (cleaned == ".." || cleaned.starts_with("../") || base::fs::isAbs(cleaned)) {
      ++out.skipped;
      continue;
    }
    std::string target = base::fs::join(root, base::fs::clean("/" + name));
    if (!base::fs::isBelow(root, target)) {
      ++out.skipped;
      continue;
    }
    std::string rel = target.substr(root.size() + 1);
    int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared < 0 || declared + out.bytes > kMaxArchiveBytes) {
      return drop(base::errorf("archive unpacks to more than {} bytes", kMaxArchiveBytes));
    }
    if (std::string folder = base::fs::dirName(rel); folder != ".") {
      if (auto s = base::fs::makeDirsBeneath(corpus->get(), folder, 0755); !s) {
        return drop(s.error());
      }
    }
    std::string shown = base::fs::join(out.corpus, rel);
    auto fd = base::fs::openBeneath(corpus->get(), rel,
                                    O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd) return drop(fd.error());
    auto n = copyEntry(a->get(), declared, std::move(*fd), shown);
    if (!n) return drop(n.error());
    ++out.pages;
    out.bytes += *n;
  }
  if (out.pages == 0) {
    return drop(
        base::errorf("the archive holds no markdown ({} other entries skipped)", out.skipped));
  }
  return out;
}

base::Result<ImportResult> Manager::Import(const base::Context& ctx, const std::string& id,
                                           const std::string& folder) {
  if (auto v = validate(id); !v) return base::fail(v.error());
  auto password = rolePassword(ctx, id);
  if (!password) return base::fail(password.error());
  docker::RunSpec spec = oneShot("import", id, *password);
  spec.mounts = {docker::Mount{folder, "/data"}};
  spec.cmd = {"import", "/data", "--yes"};
  auto run = dkr_->RunOnce(ctx, spec);
  if (!run) return base::fail(run.error());
  if (run->status != 0) {
    return base::fail(base::errorf("import failed: {}", toolText(run->logs, 8)));
  }
  ImportResult res;
  res.Pages = countFrom(run->logs, "(\\d+) pages imported");
  docker::RunSpec links = oneShot("extract", id, *password);
  links.cmd = {"extract", "links", "--source", "db"};
  auto ex = dkr_->RunOnce(ctx, links);
  if (!ex) return base::fail(ex.error());
  if (ex->status != 0) {
    return base::fail(base::errorf("graph build failed: {}", toolText(ex->logs, 8)));
  }
  res.Links = countFrom(ex->logs, "Done: (\\d+) links");
  return res;
}

base::Result<ImportResult> Manager::RebuildGraph(const base::Context& ctx, const std::string& id) {
  if (auto v = validate(id); !v) return base::fail(v.error());
  auto password = rolePassword(ctx, id);
  if (!password) return base::fail(password.error());
  docker::RunSpec spec = oneShot("graph", id, *password);
  spec.cmd = {"extract", "links", "--source", "db"};
  auto run = dkr_->RunOnce(ctx, spec);
  if (!run) return base::fail(run.error());
  if (run->status != 0) {
    return base::fail(base::errorf("graph rebuild failed: {}", toolText(run->logs, 8)));
  }
  return ImportResult{countFrom(run->logs, "from (\\d+) pages"),
                      countFrom(run->logs, "Done: (\\d+) links")};
}

base::Result<ImportResult> Manager::ImportArchive(const base::Context& ctx, const std::string& id,
                                                  docker::Source& body,
                                                  const std::string& scratch) {
  if (auto v = validate(id); !v) return base::fail(v.error());
  // A folder of this upload's own, gone with everything in it on every way out.
  auto work = privateScratch(scratch, "vemora-brain-upload-");
  if (!work) return base::fail(work.error());
  std::string path;
  auto fd = makeTempFile(**work, "upload-", ".zip", path);
  if (!fd) return base::fail(fd.error());
  base::Status copied;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      copied = base::fail(n.error());
      break;
    }
    if (*n == 0) break;
    bool ok = true;
    for (size_t at = 0; at < *n;) {
      ssize_t w = ::write(fd->get(), buf.data() + at, *n - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copied = base::fail(base::sysError("write " + path, errno));
        ok = false;
        break;
      }
      at += static_cast<size_t>(w);
    }
    if (!ok) break;
  }
  if (::close(fd->release()) != 0 && copied) copied = base::fail(base::sysError("close", errno));
  if (!copied) return base::fail(base::wrapf(copied.error(), "upload interrupted: {}"));
  auto un = Unpack((*work)->fd.procPath() + "/" + base::fs::baseName(path), (*work)->path);
  if (!un) return base::fail(un.error());
  return Import(ctx, id, un->corpus);
}

}  // namespace runner::brains
