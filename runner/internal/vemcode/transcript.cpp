// The session transcript (JSON lines) and the journal header that announces a session.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;

struct tm localParts(base::SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm parts {};
  localtime_r(&secs, &parts);
  return parts;
}

std::string stamp(base::SysTime t, const char* format) {
  struct tm parts = localParts(t);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

// Code points of s, each invalid byte counted as one.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, i, cp);
    if (n == 0) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool isSpaceChar(std::string_view ch) {
  char32_t cp = 0;
  return base::decodeUtf8(ch, 0, cp) == ch.size() && base::isUnicodeSpace(cp);
}

std::string trimSecondPrecision(base::SysTime t) {
  return base::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Transcript::~Transcript() { Close(); }

void Transcript::Close() {
  std::lock_guard lk(mu_);
  fd_.reset();
}

void Transcript::Write(std::string_view kind, std::string_view name, std::string_view text,
                       std::string_view args) {
  std::optional<std::string> compact;
  if (!args.empty()) {
    compact = compactJSON(args);
    if (!compact) return;
  }
  std::string line = "{\"at\":";
  json::appendString(line, trimSecondPrecision(std::chrono::system_clock::now()));
  line += ",\"kind\":";
  json::appendString(line, kind);
  if (!name.empty()) {
    line += ",\"name\":";
    json::appendString(line, name);
  }
  if (!text.empty()) {
    line += ",\"text\":";
    json::appendString(line, text);
  }
  if (compact) line += ",\"args\":" + *compact;
  line += "}\n";
  std::lock_guard lk(mu_);
  if (!fd_) return;
  // One write per record, so records from several threads never mix within a line.
  (void)!::write(fd_.get(), line.data(), line.size());
}

base::Result<std::shared_ptr<Transcript>> OpenTranscript(const std::string& folder,
                                                         base::SysTime time,
                                                         std::string_view firstText) {
  if (auto st = base::fs::makeDirAll(folder, 0700); !st) return base::fail(st.error());
  std::string base = stamp(time, "%Y%m%d-%H%M%S") + "-" + Slug(firstText);
  for (int i = 0; i <= 51; ++i) {
    std::string name = i == 0 ? base : base + "-" + std::to_string(i);
    std::string path = base::fs::join(folder, name + ".jsonl");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_shared<Transcript>(path, fd);
    int err = errno;
    if (err != EEXIST || i == 51) return base::fail(base::sysError("open " + path, err));
  }
  return base::fail(base::Error("unreachable"));
}

journal::Event HeaderEvent(base::SysTime time, std::string_view firstText, const std::string& root,
                           const std::string& transcriptPath) {
  journal::Event e;
  if (!transcriptPath.empty()) {
    std::string name = base::fs::baseName(transcriptPath);
    if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    e.id = name;
    e.ref.emplace();
    e.ref->path = transcriptPath;
  } else {
    e.id = "vem-code-" + stamp(time, "%Y%m%dT%H%M%S");
  }
  e.at = trimSecondPrecision(time);
  e.source = "vem-code";
  e.kind = "session";
  e.projectPath = root;
  e.branch = BranchOf(root);
  e.title = Squeeze(firstText, 120);
  if (e.title.empty()) e.title = "vem-code";
  return e;
}

std::string BranchOf(const std::string& folder) {
  std::string dotGit = base::fs::join(folder, ".git");
  auto info = base::fs::stat(dotGit);
  if (!info) return "";
  std::string gitDir;
  if (info->isDir()) {
    gitDir = dotGit;
  } else {
    auto content = base::fs::readFile(dotGit, 1 << 20);
    if (!content) return "";
    std::string_view c = base::trimView(*content);
    if (!c.starts_with("gitdir:")) return "";
    gitDir = base::trim(c.substr(7));
    if (!base::fs::isAbs(gitDir)) gitDir = base::fs::join(folder, gitDir);
  }
  auto head = base::fs::readFile(base::fs::join(gitDir, "HEAD"), 1 << 20);
  if (!head) return "";
  std::string h = base::trim(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (h.starts_with(kRef)) return h.substr(kRef.size());
  if (h.size() >= 7 && h.find(' ') == std::string::npos) return h.substr(0, 7);
  return "";
}

std::string Slug(std::string_view text) {
  std::string lower = base::lowerUnicode(text);
  std::string slug;
  bool dashed = false;
  for (std::string_view ch : codePoints(lower)) {
    if (slug.size() >= 40) break;
    char c = ch.size() == 1 ? ch[0] : '\0';
    if (base::isLower(c) || base::isDigit(c)) {
      slug += c;
      dashed = false;
    } else if (!slug.empty() && !dashed) {
      slug += '-';
      dashed = true;
    }
  }
  std::string_view s = base::trimView(slug, "-");
  return s.empty() ? "turn" : std::string(s);
}

std::string Squeeze(std::string_view text, size_t n) {
  std::string_view t = base::trimUnicodeView(text);
  t = base::trimUnicodeView(t.substr(0, t.find('\n')));
  std::vector<std::string_view> out;
  bool inSpace = false;
  for (std::string_view ch : codePoints(t)) {
    if (isSpaceChar(ch)) {
      if (!inSpace) out.push_back(" ");
      inSpace = true;
    } else {
      out.push_back(ch);
      inSpace = false;
    }
  }
  std::string joined;
  size_t count = std::min(n, out.size());
  for (size_t i = 0; i < count; ++i) joined += out[i];
  if (out.size() <= n) return joined;
  return std::string(base::trimUnicodeView(joined)) + "…";
}

}  // namespace runner::vemcode
