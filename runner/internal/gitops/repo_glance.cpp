#include "runner/internal/gitops/repo_glance.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::gitops {
namespace {

// Refs and config files larger than this are left to git.
constexpr size_t kMaxRead = 16 << 20;

// What a config file says that matters here. `ok` false: the file holds something this reader
// does not parse as git does, so nothing of it is trusted.
struct ConfigScan {
  bool ok = true;
  bool include = false;
  bool urlRewrite = false;
  bool refStorage = false;
  bool worktreeConfig = false;
  bool originSection = false;
  std::vector<std::string> originURLs;
  std::vector<std::string> filterDrivers;
};

bool isKeyChar(char c) { return base::isAlnum(c) || c == '-'; }

// A reader of git's config syntax: sections with quoted or dotted subsections, comments, quoted
// values with escapes and line continuations.
class ConfigParser {
 public:
  explicit ConfigParser(std::string_view text) : s_(text) {}

  ConfigScan scan() {
    ConfigScan out;
    while (out.ok) {
      skipBlankAndComments();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '[') {
        if (!header()) out.ok = false;
        continue;
      }
      if (!entry(out)) out.ok = false;
    }
    return out;
  }

 private:
  int peek() const {
    if (i_ >= s_.size()) return -1;
    if (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') return '\n';
    return static_cast<unsigned char>(s_[i_]);
  }
  void next() {
    if (i_ < s_.size() && s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
    ++i_;
  }
  void skipLine() {
    while (peek() != -1 && peek() != '\n') next();
  }
  void skipBlankAndComments() {
    for (;;) {
      int c = peek();
      if (c == ' ' || c == '\t' || c == '\n') {
        next();
      } else if (c == '#' || c == ';') {
        skipLine();
      } else {
        return;
      }
    }
  }

  bool header() {
    next();  // '['
    std::string name;
    for (;;) {
      int c = peek();
      if (c == -1 || c == '\n') return false;
      if (c == ']') {
        next();
        section_ = base::lowerASCII(name);
        sub_.clear();
        return splitDotted();
      }
      if (c == ' ' || c == '\t') break;
      if (!isKeyChar(static_cast<char>(c)) && c != '.') return false;
      name += static_cast<char>(c);
      next();
    }
    while (peek() == ' ' || peek() == '\t') next();
    if (peek() != '"') return false;
    next();
    std::string sub;
    for (;;) {
      int c = peek();
      if (c == -1 || c == '\n') return false;
      next();
      if (c == '"') break;
      if (c == '\\') {
        c = peek();
        if (c == -1 || c == '\n') return false;
        next();
      }
      sub += static_cast<char>(c);
    }
    if (peek() != ']') return false;
    next();
    section_ = base::lowerASCII(name);
    sub_ = std::move(sub);
    return section_.find('.') == std::string::npos;
  }

  // "[remote.origin]": the old form, whose subsection is case-insensitive.
  bool splitDotted() {
    auto dot = section_.find('.');
    if (dot == std::string::npos) return true;
    sub_ = section_.substr(dot + 1);
    section_.resize(dot);
    return !section_.empty();
  }

  bool entry(ConfigScan& out) {
    std::string key;
    while (peek() != -1 && isKeyChar(static_cast<char>(peek()))) {
      key += static_cast<char>(peek());
      next();
    }
    if (key.empty() || !base::isAlpha(key[0])) return false;
    key = base::lowerASCII(key);
    while (peek() == ' ' || peek() == '\t') next();
    std::optional<std::string> value;
    int c = peek();
    if (c == '=') {
      next();
      value = parseValue();
      if (!value) return false;
    } else if (c != -1 && c != '\n' && c != '#' && c != ';') {
      return false;
    } else {
      skipLine();
    }
    note(out, key, value);
    return true;
  }

  std::optional<std::string> parseValue() {
    while (peek() == ' ' || peek() == '\t') next();
    std::string v;
    bool quoted = false;
    size_t spaces = 0;
    for (;;) {
      int c = peek();
      if (c == -1) break;
      if (c == '\n') {
        if (quoted) return std::nullopt;
        break;
      }
      next();
      if (!quoted && (c == ';' || c == '#')) {
        skipLine();
        break;
      }
      if (!quoted && (c == ' ' || c == '\t')) {
        ++spaces;
        continue;
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        int e = peek();
        if (e == -1) return std::nullopt;
        next();
        switch (e) {
          case '\n':
            continue;
          case 'n':
            v += '\n';
            break;
          case 't':
            v += '\t';
            break;
          case 'b':
            v += '\b';
            break;
          case '\\':
            v += '\\';
            break;
          case '"':
            v += '"';
            break;
          default:
            return std::nullopt;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      v += static_cast<char>(c);
    }
    return v;
  }

  void note(ConfigScan& out, const std::string& key, const std::optional<std::string>& value) {
    if (section_ == "include" || section_ == "includeif") out.include = true;
    if (section_ == "url") out.urlRewrite = true;
    if (section_ == "extensions") {
      if (key == "refstorage") out.refStorage = true;
      if (key == "worktreeconfig") out.worktreeConfig = true;
    }
    if (section_ == "filter" && !sub_.empty()) out.filterDrivers.push_back(sub_);
    if (section_ == "remote" && sub_ == "origin") {
      out.originSection = true;
      if (key == "url") {
        if (value) {
          out.originURLs.push_back(*value);
        } else {
          out.ok = false;  // a bare "url" is git's error, not ours to guess
        }
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string section_;
  std::string sub_;
};

// A header line names its section even when the body is otherwise empty ("[include]").
ConfigScan scanConfigText(std::string_view text) {
  ConfigScan out = ConfigParser(text).scan();
  return out;
}

std::optional<std::string> readSmall(const std::string& path) {
  auto text = base::fs::readFile(path, kMaxRead);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ownedByUs(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// git's view: the environment it is started with.
bool envSet(const std::vector<std::string>& env, const char* name) {
  return runnerenv::Lookup(env, name).has_value();
}

// The repository folders of a work tree: where HEAD lives, and where config and shared refs do.
struct RepoDirs {
  std::string gitDir;
  std::string commonDir;
};

std::optional<RepoDirs> repoDirs(const std::string& worktree) {
  std::vector<std::string> env = runnerenv::Environ();
  if (envSet(env, "GIT_DIR") || envSet(env, "GIT_COMMON_DIR") || envSet(env, "GIT_WORK_TREE")) {
    return std::nullopt;
  }
  std::string dotGit = base::fs::join(worktree, ".git");
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0) return std::nullopt;
  RepoDirs d;
  if (S_ISDIR(st.st_mode)) {
    d.gitDir = dotGit;
  } else if (S_ISREG(st.st_mode)) {
    auto text = readSmall(dotGit);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    std::string target{base::trimView(std::string_view(*text).substr(8), "\r\n")};
    if (target.empty()) return std::nullopt;
    d.gitDir = base::fs::isAbs(target) ? target : base::fs::join(worktree, target);
  } else {
    return std::nullopt;
  }
  d.commonDir = d.gitDir;
  std::string common = base::fs::join(d.gitDir, "commondir");
  if (::lstat(common.c_str(), &st) == 0) {
    auto text = readSmall(common);
    if (!text) return std::nullopt;
    std::string target{base::trimView(*text, "\r\n")};
    if (target.empty()) return std::nullopt;
    d.commonDir = base::fs::isAbs(target) ? target : base::fs::join(d.gitDir, target);
  }
  // What git checks before it calls a folder a repository, and the ownership rule it applies.
  if (!isRegular(base::fs::join(d.gitDir, "HEAD")) ||
      !isDir(base::fs::join(d.commonDir, "objects")) ||
      !isDir(base::fs::join(d.commonDir, "refs"))) {
    return std::nullopt;
  }
  if (!ownedByUs(worktree) || !ownedByUs(d.gitDir)) return std::nullopt;
  return d;
}

std::optional<ConfigScan> repoConfig(const RepoDirs& d) {
  std::string path = base::fs::join(d.commonDir, "config");
  auto text = base::fs::readFile(path, kMaxRead);
  if (!text) {
    if (text.error().is(base::kNotExist)) return ConfigScan{};
    return std::nullopt;
  }
  ConfigScan scan = scanConfigText(*text);
  if (!scan.ok) return std::nullopt;
  return scan;
}

// The refs named in packed-refs, or nullopt when the file cannot be read as git writes it.
struct PackedRefs {
  std::string text;
  bool has(std::string_view ref) const {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == '^') continue;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.substr(sp + 1) == ref) return true;
    }
    return false;
  }
};

std::optional<PackedRefs> packedRefs(const RepoDirs& d) {
  auto text = base::fs::readFile(base::fs::join(d.commonDir, "packed-refs"), kMaxRead);
  if (!text) {
    if (text.error().is(base::kNotExist)) return PackedRefs{};
    return std::nullopt;
  }
  return PackedRefs{std::move(*text)};
}

// Whether any file at all stands at the loose place of ref.
bool looseExists(const RepoDirs& d, const std::string& ref) {
  struct stat st {};
  std::string common = base::fs::join(d.commonDir, ref);
  if (::stat(common.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  std::string own = base::fs::join(d.gitDir, ref);
  return ::stat(own.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A full object name as git writes it: 40 or 64 hexadecimal digits, lower case only.
bool isObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::ranges::all_of(s, base::isLowerHex);
}

}  // namespace

std::optional<std::vector<std::string>> configFilterDrivers(std::string_view text) {
  ConfigScan scan = scanConfigText(text);
  if (!scan.ok || scan.include) return std::nullopt;
  return std::move(scan.filterDrivers);
}

bool outsideConfigTouchesOrigin() {
  std::vector<std::string> env = runnerenv::Environ();
  for (const char* v : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG"}) {
    if (envSet(env, v)) return true;
  }
  auto value = [&env](const char* name) { return runnerenv::Lookup(env, name); };
  std::vector<std::string> files;
  if (auto g = value("GIT_CONFIG_GLOBAL")) {
    files.push_back(*g);
  } else {
    std::string home = value("HOME").value_or("");
    std::string xdg = value("XDG_CONFIG_HOME").value_or("");
    if (!xdg.empty()) {
      files.push_back(base::fs::join(xdg, "git", "config"));
    } else if (!home.empty()) {
      files.push_back(base::fs::join(home, ".config", "git", "config"));
    }
    if (!home.empty()) files.push_back(base::fs::join(home, ".gitconfig"));
  }
  std::string nosystem = value("GIT_CONFIG_NOSYSTEM").value_or("");
  bool system = nosystem.empty() || nosystem == "0" || base::equalFold(nosystem, "false");
  if (system) files.push_back(value("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  // Read again only when a file's identity, size or time changed (or another file is named).
  std::string key;
  for (const auto& f : files) {
    struct stat st {};
    key += f;
    if (::stat(f.c_str(), &st) == 0) {
      key += fmt::format("|{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec);
    }
    key += '\n';
  }
  static std::mutex mu;
  static std::string lastKey;
  static bool lastAnswer = false;
  {
    std::lock_guard lk(mu);
    if (!lastKey.empty() && key == lastKey) return lastAnswer;
  }
  bool touches = false;
  for (const auto& f : files) {
    if (f.empty()) continue;
    auto text = base::fs::readFile(f, kMaxRead);
    if (!text) {
      if (text.error().is(base::kNotExist)) continue;
      touches = true;
      break;
    }
    ConfigScan scan = scanConfigText(*text);
    if (!scan.ok || scan.include || scan.urlRewrite || scan.originSection) {
      touches = true;
      break;
    }
  }
  std::lock_guard lk(mu);
  lastKey = std::move(key);
  lastAnswer = touches;
  return touches;
}

Glance glanceBranch(const std::string& worktree) {
  auto d = repoDirs(worktree);
  if (!d) return {};
  auto config = repoConfig(*d);
  if (!config || config->include || config->refStorage) return {};
  if (isDir(base::fs::join(d->commonDir, "reftable"))) return {};
  auto head = readSmall(base::fs::join(d->gitDir, "HEAD"));
  if (!head) return {};
  std::string_view h = base::trimView(*head, "\r\n");
  if (isObjectName(h)) return {Glance::kKnown, "HEAD"};
  if (!h.starts_with("ref: refs/heads/")) return {};
  std::string ref{base::trimView(h.substr(5), " \t")};
  std::string name = ref.substr(11);
  if (name.empty()) return {};
  auto packed = packedRefs(*d);
  if (!packed) return {};
  std::string loose = base::fs::join(d->commonDir, ref);
  if (isRegular(loose)) {
    auto text = readSmall(loose);
    if (!text || !isObjectName(base::trimView(*text, "\r\n"))) return {};
  } else if (!packed->has(ref)) {
    return {Glance::kAbsent, {}};
  }
  // A short name that other refs share comes out longer ("heads/main"): git decides that.
  for (const std::string& other : {name, "refs/" + name, "refs/tags/" + name,
                                   "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"}) {
    if (looseExists(*d, other) || packed->has(other)) return {};
  }
  return {Glance::kKnown, name};
}

Glance glanceOrigin(const std::string& worktree, bool outsideTouchesOrigin) {
  if (outsideTouchesOrigin) return {};
  auto d = repoDirs(worktree);
  if (!d) return {};
  auto config = repoConfig(*d);
  if (!config || config->include || config->urlRewrite || config->worktreeConfig) return {};
  if (!config->originURLs.empty()) {
    return {Glance::kKnown, std::string(base::trimView(config->originURLs.front(), " \t\r\n"))};
  }
  // The old remote files still name remotes for git.
  for (const char* legacy : {"remotes/origin", "branches/origin"}) {
    struct stat st {};
    if (::lstat(base::fs::join(d->commonDir, legacy).c_str(), &st) == 0) return {};
  }
  return {Glance::kAbsent, {}};
}

}  // namespace runner::gitops
