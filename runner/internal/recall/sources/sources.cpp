#include "runner/internal/recall/sources/sources.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace runner::recall::sources {
namespace {

constexpr std::array<std::string_view, 9> kSkippedDirs = {
    ".git", ".hg", ".svn", "node_modules", ".venv", "venv", "target", ".turbo", ".next"};

constexpr std::array<const char*, 14> kSecretPatterns = {
    ".env",   ".env.*",      "*.pem",         "*.key",        "*.p12",
    "*.pfx",  "id_rsa*",     "id_ed25519*",   "*.keystore",   ".npmrc",
    ".netrc", "credentials", "credentials.*", "*.credentials"};

constexpr size_t kTitleHead = 60;
constexpr auto kCloudLimit = std::chrono::seconds(5);

// Puts the document in the list it belongs to by its hash.
void sortDoc(SourceDocs& out, const std::map<std::string, std::string>& known, Doc doc) {
  if (DocHash(known, doc.Source, doc)) {
    out.unchanged.push_back(std::move(doc.ID));
  } else {
    out.changed.push_back(std::move(doc));
  }
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Candidate {
  std::string text;
  int64_t mtime = 0;  // of the file read, Unix seconds
};

// The whole of a regular file beneath `rootFd`, read without following a link at its place, so
// a file swapped for a link during the walk is not read through it. None when it is not a regular
// file, is empty, is larger than kMaxFileSize, or cannot be read.
std::optional<Candidate> readCandidate(int rootFd, const std::string& rel) {
  auto fd = base::fs::openBeneath(rootFd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxFileSize) return std::nullopt;
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // It grew past the limit while being read.
  if (got == 0 || got > kMaxFileSize) return std::nullopt;
  data.resize(got);
  // The time of the file that was read, not of whatever the name leads to by now.
  return Candidate{std::move(data), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

// The head of the text, at most `n` bytes, cut before a character that would not fit.
std::string headOf(std::string_view text, size_t n) {
  size_t end = 0;
  while (end < text.size()) {
    char32_t cp = 0;
    size_t len = base::decodeUtf8(text, end, cp);
    if (len == 0) len = 1;
    if (end + len > n) break;
    end += len;
  }
  return std::string(text.substr(0, end));
}

std::string jsonText(const base::json::Value& item, const char* key, bool& ok) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

}  // namespace

bool DocHash(const std::map<std::string, std::string>& known, std::string_view source,
             const Doc& doc) {
  auto it = known.find(std::string(source) + ":" + doc.ID);
  return it != known.end() && it->second == Hash(doc.Text);
}

bool isSecret(std::string_view name) {
  std::string lower = base::lowerASCII(name);
  for (const char* pattern : kSecretPatterns) {
    if (::fnmatch(pattern, lower.c_str(), 0) == 0) return true;
  }
  return false;
}

bool isBinary(std::string_view content) {
  return content.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

bool gitignore::match(std::string_view rel, bool isDir) const {
  std::string_view base = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  if (isDir && dirs.contains(base)) return true;
  if (names.contains(base) || names.contains(rel)) return true;
  for (const auto& ending : endings) {
    if (base.ends_with(ending)) return true;
  }
  return false;
}

gitignore readGitignore(const std::string& root) {
  gitignore rules;
  auto text = base::fs::readFile(base::fs::join({root, ".gitignore"}), kMaxFileSize);
  if (!text) return rules;
  for (const auto& raw : base::split(*text, '\n')) {
    std::string_view line = base::trimView(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.ends_with('/')) {
      line.remove_suffix(1);
      rules.dirs.emplace(line);
    } else if (line.starts_with("*.")) {
      rules.endings.emplace_back(line.substr(1));
    } else {
      rules.names.emplace(line);
    }
  }
  return rules;
}

std::string titleOf(const media::Index& record) {
  std::string name = baseName(record.meta.path);
  if (record.meta.durationNs > 0) {
    name += " · " + media::Stamp(std::chrono::nanoseconds(record.meta.durationNs));
  }
  return name;
}

std::string titleOfEntry(const memory::Entry& entry) {
  std::string head =
      entry.Text.size() <= kTitleHead ? entry.Text : headOf(entry.Text, kTitleHead) + "…";
  return memory::localTime(entry.At, "%Y-%m-%d") + " · " + head;
}

// ---- files ----

std::shared_ptr<Files> NewFilesFn(RootsFn roots) {
  return std::make_shared<Files>(std::move(roots));
}

base::Result<SourceDocs> Files::Docs(const base::Context& ctx,
                                     const std::map<std::string, std::string>& known) {
  SourceDocs out;
  std::vector<std::string> roots = roots_ ? roots_() : std::vector<std::string>{};
  for (const auto& root : roots) {
    auto info = base::fs::stat(root);
    if (!info || !info->isDir()) continue;
    auto rootFd = base::fs::openRoot(root);
    if (!rootFd) continue;
    gitignore rules = readGitignore(root);
    bool ended = false;
    (void)base::fs::walk(
        root,
        [&](const base::fs::WalkEntry& e) {
          if (ctx.done()) {
            ended = true;
            return base::fs::WalkAction::kStop;
          }
          if (e.type == base::fs::Type::kDir) {
            bool skip =
                std::find(kSkippedDirs.begin(), kSkippedDirs.end(), e.name) != kSkippedDirs.end() ||
                rules.match(e.rel, true);
            return skip ? base::fs::WalkAction::kSkipDir : base::fs::WalkAction::kContinue;
          }
          // Links are never followed, whatever they point to.
          if (e.type != base::fs::Type::kFile) return base::fs::WalkAction::kContinue;
          if (e.name.starts_with('.') || isSecret(e.name) || rules.match(e.rel, false)) {
            return base::fs::WalkAction::kContinue;
          }
          auto file = readCandidate(rootFd->get(), e.rel);
          if (!file || isBinary(file->text)) return base::fs::WalkAction::kContinue;
          Doc doc{ID(), e.path, e.name, std::move(file->text), e.rel, file->mtime};
          sortDoc(out, known, std::move(doc));
          return base::fs::WalkAction::kContinue;
        },
        [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
    if (ended) return base::fail(ctx.err());
  }
  return out;
}

// ---- docs ----

std::shared_ptr<DocsFolder> NewDocs(std::string root) {
  return std::make_shared<DocsFolder>(std::move(root));
}

base::Result<SourceDocs> DocsFolder::Docs(const base::Context& ctx,
                                          const std::map<std::string, std::string>& known) {
  SourceDocs out;
  auto info = base::fs::stat(root_);
  if (!info || !info->isDir()) return out;
  auto rootFd = base::fs::openRoot(root_);
  if (!rootFd) return out;
  bool ended = false;
  (void)base::fs::walk(
      root_,
      [&](const base::fs::WalkEntry& e) {
        if (ctx.done()) {
          ended = true;
          return base::fs::WalkAction::kStop;
        }
        if (e.type == base::fs::Type::kDir) {
          return e.name == ".git" ? base::fs::WalkAction::kSkipDir
                                  : base::fs::WalkAction::kContinue;
        }
        if (e.type != base::fs::Type::kFile) return base::fs::WalkAction::kContinue;
        auto dot = e.name.rfind('.');
        if (dot == std::string::npos || !base::equalFold(e.name.substr(dot), ".md")) {
          return base::fs::WalkAction::kContinue;
        }
        auto file = readCandidate(rootFd->get(), e.rel);
        if (!file) return base::fs::WalkAction::kContinue;
        Doc doc{ID(), e.rel, e.name, std::move(file->text), e.rel, file->mtime};
        sortDoc(out, known, std::move(doc));
        return base::fs::WalkAction::kContinue;
      },
      [](const std::string&, const base::Error&) { return base::fs::WalkAction::kSkipDir; });
  if (ended) return base::fail(ctx.err());
  return out;
}

// ---- media ----

std::shared_ptr<Media> NewMedia(std::vector<std::string> dirs) {
  return std::make_shared<Media>(std::move(dirs));
}

base::Result<SourceDocs> Media::Docs(const base::Context&,
                                     const std::map<std::string, std::string>& known) {
  SourceDocs out;
  for (const auto& dir : Dirs) {
    auto records = media::Load(dir);
    if (!records) continue;
    for (const auto& record : *records) {
      std::string text = base::trim(record.Text());
      if (text.empty()) continue;
      Doc doc{
          ID(), record.id, titleOf(record), std::move(text), record.meta.path, record.meta.modTime};
      sortDoc(out, known, std::move(doc));
    }
  }
  return out;
}

// ---- memory ----

std::shared_ptr<Memory> NewMemory(std::shared_ptr<memory::Store> store) {
  return std::make_shared<Memory>(std::move(store));
}

base::Result<SourceDocs> Memory::Docs(const base::Context&,
                                      const std::map<std::string, std::string>& known) {
  SourceDocs out;
  if (!Store) return out;
  auto entries = Store->List(Limit);
  if (!entries) return base::fail(entries.error());
  std::unordered_set<std::string> covered;
  for (const auto& e : *entries) {
    if (e.Kind == memory::kSummary) covered.insert(e.Covers.begin(), e.Covers.end());
  }
  for (const auto& e : *entries) {
    if (covered.contains(e.ID) || base::trimView(e.Text).empty()) continue;
    Doc doc{ID(), e.ID, titleOfEntry(e), "[" + e.Kind + "] " + e.Text, "memory:" + e.ID, e.At};
    sortDoc(out, known, std::move(doc));
  }
  return out;
}

// ---- cloud ----

std::shared_ptr<Cloud> NewCloud(std::string baseURL, std::string token) {
  if (baseURL.ends_with('/')) baseURL.pop_back();
  base::http::ClientOptions opts;
  opts.timeout = kCloudLimit;
  return std::make_shared<Cloud>(std::move(baseURL), std::move(token),
                                 std::make_shared<const base::http::Client>(opts));
}

base::Result<SourceDocs> Cloud::Docs(const base::Context& ctx,
                                     const std::map<std::string, std::string>& known) {
  SourceDocs out;
  if (token_.empty() || baseURL_.empty()) return out;
  // The token travels only where nobody on the way can read it.
  if (!base::http::credentialsMayGo(baseURL_) || !client_) {
    return base::fail(base::Error(
        "cloud request: the feed's address must use https (plain http only to this machine)"));
  }
  base::http::ClientRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/api/ctx/recall-source";
  req.headers.set("Authorization", "Bearer " + token_);
  auto resp = client_->send(ctx, req);
  if (!resp) return base::fail(base::wrapf(resp.error(), "cloud unreachable: {}"));
  if (resp->status != 200) return base::fail(base::errorf("cloud answered {}", resp->status));
  auto payload = base::json::parse(resp->body);
  if (!payload) return base::fail(base::wrapf(payload.error(), "cloud payload: {}"));
  if (!payload->is_object()) return base::fail(base::Error("cloud payload: not a JSON object"));
  auto items = payload->find("items");
  if (items == payload->end() || items->is_null()) return out;
  if (!items->is_array()) return base::fail(base::Error("cloud payload: items is not a list"));
  for (const auto& item : *items) {
    bool ok = item.is_object();
    std::string id, kind, title, text;
    int64_t at = 0;
    if (ok) {
      id = jsonText(item, "id", ok);
      kind = jsonText(item, "kind", ok);
      title = jsonText(item, "title", ok);
      text = jsonText(item, "text", ok);
      if (auto a = item.find("at"); a != item.end() && !a->is_null()) {
        if (a->is_number_integer()) {
          at = a->get<int64_t>();
        } else {
          ok = false;
        }
      }
    }
    if (!ok) return base::fail(base::Error("cloud payload: an item does not decode"));
    std::string body = kind.empty() ? text : title + " (" + kind + ")\n" + text;
    sortDoc(out, known, Doc{ID(), id, title, std::move(body), id, at});
  }
  return out;
}

}  // namespace runner::recall::sources
