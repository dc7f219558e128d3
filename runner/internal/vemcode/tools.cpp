// The five tools the model may call, all confined to the repository folder.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/runnerenv/runnerenv.h"
#include "runner/internal/vemcode/internal.h"

namespace runner::vemcode {
namespace {

namespace json = base::json;
namespace fs = base::fs;

constexpr size_t kListLimit = 200;
constexpr size_t kReadLimit = 65536;
// How much of a file read_file looks at: the lines of a multi-GB file past it are not counted.
constexpr size_t kReadFileBytes = 16 << 20;
constexpr int kSearchMatches = 100;
constexpr int64_t kSearchFileLimit = 1 << 20;
constexpr size_t kBinarySniff = 8000;
constexpr size_t kSearchLineLimit = 300;
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr size_t kRunOutputLimit = 16384;

// Build output, dependencies and caches: large, generated, and never what the model looks for.
constexpr std::array<std::string_view, 12> kSkippedDirs = {
    ".git",   "node_modules", "dist",  "build",       ".next",  ".turbo",
    "vendor", "target",       ".venv", "__pycache__", ".cache", "coverage"};

base::Error leaves(std::string_view path) {
  return base::errorf("path leaves the repository: {}", base::quote(path));
}

json::Value prop(std::string_view type, std::string_view description) {
  json::Value p = json::Value::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

ToolDef schema(std::string name, std::string description, json::Value properties,
               std::vector<std::string> required) {
  json::Value params = json::Value::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  return ToolDef{std::move(name), std::move(description), std::move(params)};
}

// Decodes the tool's members; `read` pulls them out of the reader.
template <typename Fn>
base::Status decode(std::string_view raw, Fn&& read) {
  json::Value v;
  if (auto st = unmarshalArgs(raw, v); !st) return st;
  if (v.is_null()) v = json::Value::object();
  json::Reader r(v);
  read(r);
  if (const base::Error* e = r.error()) {
    return base::fail(base::wrapf(*e, "the arguments are not the shape this tool takes: {}"));
  }
  return {};
}

std::vector<std::string> lines(std::string_view s) { return base::split(s, '\n'); }

// ---- list_dir ----

class ListDir : public Tool {
 public:
  std::string Name() const override { return "list_dir"; }
  bool Effect() const override { return false; }
  ToolDef Schema() const override {
    return schema(
        Name(),
        "List the files and directories at a path inside the repository. Use \"\" or \".\" for "
        "the root.",
        json::Value{{"path", prop("string", "Directory path relative to the repository root.")}},
        {"path"});
  }
  base::Result<std::string> Call(const base::Context&, const std::string& root,
                                 std::string_view args) override {
    std::string path;
    if (auto st = decode(args, [&](json::Reader& r) { path = r.str("path"); }); !st) {
      return base::fail(st.error());
    }
    auto abs = Inside(root, path);
    if (!abs) return base::fail(abs.error());
    auto entries = fs::readDir(*abs);
    if (!entries) {
      return base::fail(base::wrapf(entries.error(), "cannot list {}: {}", showPath(path)));
    }
    std::stable_partition(entries->begin(), entries->end(),
                          [](const fs::DirEntry& e) { return e.type == fs::Type::kDir; });
    std::string out = showPath(path) + "\n";
    if (entries->empty()) return out + "(empty)\n";
    size_t shown = 0;
    for (const auto& e : *entries) {
      if (shown == kListLimit) {
        out += fmt::format("… {} more entries not shown\n", entries->size() - shown);
        break;
      }
      if (e.type == fs::Type::kDir) {
        out += e.name + "/\n";
      } else {
        auto info = fs::lstat(fs::join(*abs, e.name));
        out += fmt::format("{} ({} bytes)\n", e.name, info ? info->size : 0);
      }
      ++shown;
    }
    return out;
  }
};

// ---- read_file ----

struct pickedLines {
  // Lines `from` to `to` joined by "\n", a little over kReadLimit bytes at most.
  std::string text;
  // Lines in the part read: the newlines plus one.
  int64_t lines = 1;
  // The file's size.
  size_t size = 0;
};

// Streams the first kReadFileBytes of a regular file, keeping only the lines asked for.
base::Result<pickedLines> pickLines(const std::string& path, int64_t from, int64_t to) {
  auto info = fs::stat(path);
  if (!info) return base::fail(info.error());
  if (!info->isFile()) {
    // readFile gives the refusal its usual words.
    auto refused = fs::readFile(path, 0);
    if (!refused) return base::fail(refused.error());
    return base::fail(base::Error("not a regular file"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open", errno));
  base::UniqueFd closer(fd);
  pickedLines out;
  out.size = static_cast<size_t>(info->size);
  std::string chunk(1 << 16, '\0');
  size_t left = kReadFileBytes;
  while (left > 0) {
    ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), left));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read", errno));
    }
    if (got == 0) break;
    left -= static_cast<size_t>(got);
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[static_cast<size_t>(i)];
      const bool wanted = out.lines >= from && out.lines <= to && out.text.size() <= kReadLimit;
      if (c == '\n') {
        // The next line is wanted too: the newline joins them.
        if (wanted && out.lines < to) out.text += '\n';
        ++out.lines;
      } else if (wanted) {
        out.text += c;
      }
    }
  }
  return out;
}

class ReadFile : public Tool {
 public:
  std::string Name() const override { return "read_file"; }
  bool Effect() const override { return false; }
  ToolDef Schema() const override {
    return schema(
        Name(),
        "Read a file from the repository. Optionally a line range (1-based, "
        "inclusive). Read a file before proposing an edit to it.",
        json::Value{{"path", prop("string", "File path relative to the repository root.")},
                    {"from", prop("integer", "First line to read, 1-based.")},
                    {"to", prop("integer", "Last line to read, inclusive.")}},
        {"path"});
  }
  base::Result<std::string> Call(const base::Context&, const std::string& root,
                                 std::string_view args) override {
    std::string path;
    int64_t from = 0;
    int64_t to = 0;
    auto st = decode(args, [&](json::Reader& r) {
      path = r.str("path");
      from = r.i64("from");
      to = r.i64("to");
    });
    if (!st) return base::fail(st.error());
    auto abs = Inside(root, path);
    if (!abs) return base::fail(abs.error());
    auto picked = pickLines(*abs, from <= 0 ? 1 : from, to <= 0 ? INT64_MAX : to);
    if (!picked) {
      return base::fail(base::wrapf(picked.error(), "cannot read {}: {}", showPath(path)));
    }
    const int64_t n = picked->lines;
    if (to <= 0 || to > n) to = n;
    if (from <= 0) from = 1;
    if (from > n) {
      return fmt::format("{} has {} lines; line {} does not exist\n", showPath(path), n, from);
    }
    std::string sel = std::move(picked->text);
    std::string note;
    if (picked->size > kReadFileBytes) {
      note =
          fmt::format("… only the first {} of {} bytes were read\n", kReadFileBytes, picked->size);
    }
    if (sel.size() > kReadLimit) {
      size_t cut = sel.rfind('\n', kReadLimit - 1);
      if (cut == std::string::npos || cut == 0) cut = kReadLimit;
      sel.resize(cut);
      note +=
          fmt::format("… truncated at {} bytes — ask for a line range to see more\n", kReadLimit);
    }
    // A `from` past `to` selects nothing; the header still names the range asked for.
    return fmt::format("{} (lines {}-{} of {})\n{}\n{}", showPath(path), from, to, n, sel, note);
  }
};

// ---- search ----

}  // namespace

SearchStop searchLines(const base::Context& ctx, std::string_view rel, std::string_view text,
                       std::string_view query, std::string& out, int& matches) {
  int lineNo = 0;
  for (std::string_view line : lines(text)) {
    ++lineNo;
    if (lineNo % 4096 == 0 && ctx.done()) return SearchStop::kCancelled;
    if (line.find(query) == std::string_view::npos) continue;
    if (matches >= kSearchMatches) return SearchStop::kFull;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string shown(line.substr(0, kSearchLineLimit));
    if (line.size() > kSearchLineLimit) shown += "…";
    out += fmt::format("{}:{}: {}\n", rel, lineNo, shown);
    ++matches;
  }
  return SearchStop::kEnd;
}

namespace {

class SearchTool : public Tool {
 public:
  std::string Name() const override { return "search"; }
  bool Effect() const override { return false; }
  ToolDef Schema() const override {
    return schema(
        Name(),
        "Find a literal string in the repository, line by line. Optionally restrict to "
        "files matching a glob, e.g. \"*.go\" or \"src/*.ts\".",
        json::Value{{"query", prop("string", "Literal text to find. Not a regular expression.")},
                    {"glob", prop("string",
                                  "Optional file pattern; matched against the file "
                                  "name, or the whole relative path when it contains a "
                                  "slash.")}},
        {"query"});
  }
  base::Result<std::string> Call(const base::Context& ctx, const std::string& root,
                                 std::string_view args) override {
    std::string query;
    std::string glob;
    auto st = decode(args, [&](json::Reader& r) {
      query = r.str("query");
      glob = r.str("glob");
    });
    if (!st) return base::fail(st.error());
    if (base::trimUnicodeView(query).empty()) {
      return base::fail(base::Error("search needs a non-empty query"));
    }
    auto top = Inside(root, "");
    if (!top) return base::fail(top.error());

    std::string out;
    int matches = 0;
    int searched = 0;
    bool stopped = false;
    bool cancelled = false;
    auto visit = [&](const fs::WalkEntry& e) -> fs::WalkAction {
      if (ctx.done()) {
        cancelled = true;
        return fs::WalkAction::kStop;
      }
      if (e.type == fs::Type::kDir &&
          std::find(kSkippedDirs.begin(), kSkippedDirs.end(), e.name) != kSkippedDirs.end()) {
        return fs::WalkAction::kSkipDir;
      }
      if (matches >= kSearchMatches) {
        stopped = true;
        return fs::WalkAction::kStop;
      }
      if (!globMatches(glob, e.rel)) return fs::WalkAction::kContinue;
      auto info = e.lstat();
      if (!info || info->size > kSearchFileLimit || !info->isFile()) {
        return fs::WalkAction::kContinue;
      }
      auto content = fs::readFile(e.path, kSearchFileLimit);
      if (!content) return fs::WalkAction::kContinue;
      if (std::string_view(*content).substr(0, kBinarySniff).find('\0') != std::string::npos) {
        return fs::WalkAction::kContinue;
      }
      ++searched;
      switch (searchLines(ctx, e.rel, *content, query, out, matches)) {
        case SearchStop::kEnd:
          return fs::WalkAction::kContinue;
        case SearchStop::kFull:
          stopped = true;
          return fs::WalkAction::kStop;
        case SearchStop::kCancelled:
          cancelled = true;
          return fs::WalkAction::kStop;
      }
      return fs::WalkAction::kContinue;
    };
    auto walked = fs::walk(*top, visit, [](const std::string&, const base::Error&) {
      return fs::WalkAction::kSkipDir;
    });
    if (cancelled) return base::fail(ctx.err());
    if (!walked) return base::fail(walked.error());
    if (matches == 0) {
      return fmt::format("no matches for {} in {} files\n", base::quote(query), searched);
    }
    if (stopped) {
      out +=
          fmt::format("… stopped at {} matches — narrow the query or add a glob\n", kSearchMatches);
    }
    return out;
  }
};

// ---- edit_file ----

struct Prepared {
  std::string abs;
  std::string oldText;
  std::string newText;
};

class EditFile : public Tool, public Planner {
 public:
  std::string Name() const override { return "edit_file"; }
  bool Effect() const override { return true; }
  ToolDef Schema() const override {
    return schema(
        Name(),
        "Change a file with SEARCH/REPLACE blocks. The person sees the diff and "
        "confirms it before anything is written.\n"
        "One block looks like this:\n"
        "<<<<<<< SEARCH\n"
        "the exact lines as they are in the file now\n"
        "=======\n"
        "the lines that replace them\n"
        ">>>>>>> REPLACE\n"
        "The SEARCH text must match the file exactly, indentation included, and "
        "appear exactly once. An empty SEARCH creates a new file. Only edit a file "
        "whose current content you have read.",
        json::Value{{"path", prop("string", "File path relative to the repository root.")},
                    {"blocks", prop("string", "One or more SEARCH/REPLACE blocks, in order.")}},
        {"path", "blocks"});
  }

  base::Result<Action> Plan(const std::string& root, std::string_view args,
                            const Palette& pal) override {
    std::string path;
    auto p = prepare(root, args, path);
    if (!p) return base::fail(p.error());
    auto [added, removed] = CountChanges(p->oldText, p->newText);
    Action a;
    a.Kind = "write";
    a.Path = fmt::format("{} (+{} −{})", showPath(path), added, removed);
    a.Preview = RenderDiff(DiffRows(p->oldText, p->newText, 2), pal);
    return a;
  }

  base::Result<std::string> Call(const base::Context&, const std::string& root,
                                 std::string_view args) override {
    std::string path;
    auto p = prepare(root, args, path);
    if (!p) return base::fail(p.error());
    if (auto st = fs::makeDirAll(fs::dirName(p->abs), 0755); !st) {
      return base::fail(
          base::wrapf(st.error(), "cannot create the directory for {}: {}", showPath(path)));
    }
    if (auto st = writeKeepingMode(p->abs, p->newText); !st) {
      return base::fail(base::wrapf(st.error(), "cannot write {}: {}", showPath(path)));
    }
    auto [added, removed] = CountChanges(p->oldText, p->newText);
    return fmt::format("wrote {} (+{} −{})\n", showPath(path), added, removed);
  }

 private:
  static base::Result<Prepared> prepare(const std::string& root, std::string_view args,
                                        std::string& path) {
    std::string blocks;
    auto st = decode(args, [&](json::Reader& r) {
      path = r.str("path");
      blocks = r.str("blocks");
    });
    if (!st) return base::fail(st.error());
    auto abs = Inside(root, path);
    if (!abs) return base::fail(abs.error());
    std::vector<EditBlock> parsed = ParseBlocks(path, blocks);
    if (parsed.empty()) {
      return base::fail(base::Error(
          "no SEARCH/REPLACE blocks in this change — each one is <<<<<<< SEARCH … ======= … "
          ">>>>>>> REPLACE"));
    }
    std::optional<std::string> current;
    if (auto c = fs::readFile(*abs)) current = std::move(*c);
    auto [next, outcome] = ApplyFileEdit(current, path, parsed);
    if (!outcome.OK()) return base::fail(base::errorf("{}: {}", outcome.Status, outcome.Message));
    return Prepared{*abs, current.value_or(""), next.value_or("")};
  }

  // In place, as an editor saves: an existing file keeps its inode and permission bits.
  static base::Status writeKeepingMode(const std::string& path, std::string_view data) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return base::fail(base::sysError("open " + path, errno));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::sysError("write " + path, errno));
      }
      done += static_cast<size_t>(n);
    }
    if (fd.close() != 0) return base::fail(base::sysError("close " + path, errno));
    return {};
  }
};

// ---- run_command ----

class RunCommand : public Tool, public Planner {
 public:
  explicit RunCommand(base::Duration limit) : limit_(limit) {}

  std::string Name() const override { return "run_command"; }
  bool Effect() const override { return true; }
  ToolDef Schema() const override {
    return schema(Name(),
                  "Run a shell command in the repository root. The person sees the command and "
                  "confirms it. Say why in one short sentence — they read it before deciding.",
                  json::Value{{"command", prop("string", "The command line, run by sh -c.")},
                              {"why", prop("string", "One sentence: what this is for.")}},
                  {"command", "why"});
  }

  base::Result<Action> Plan(const std::string&, std::string_view args, const Palette&) override {
    std::string command;
    std::string why;
    if (auto st = decodeRun(args, command, why); !st) return base::fail(st.error());
    Action a;
    a.Kind = "run";
    a.Command = command;
    a.Preview = base::trim(base::trimUnicodeView(why));
    return a;
  }

  base::Result<std::string> Call(const base::Context& ctx, const std::string& root,
                                 std::string_view args) override {
    std::string command;
    std::string why;
    if (auto st = decodeRun(args, command, why); !st) return base::fail(st.error());
    auto [limited, cancel] = base::withTimeout(ctx, limit_);
    base::proc::Command cmd;
    cmd.argv = {"sh", "-c", command};
    cmd.dir = root;
    cmd.env = withoutCredentials(base::proc::currentEnv());
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.combineOutput = true;
    base::proc::Outcome res = base::proc::run(limited, std::move(cmd));
    bool ended = limited.done();
    cancel();
    std::string output = clipBytes(res.stdoutText, kRunOutputLimit);
    if (ended) {
      return base::fail(base::errorf("the command ran longer than {} and was stopped\n{}",
                                     base::formatDuration(limit_), output));
    }
    if (!res.ok()) return base::fail(base::errorf("{}\n{}", output, res.status.error().message()));
    if (base::trimUnicodeView(output).empty()) return std::string("(no output)\n");
    return output;
  }

 private:
  static base::Status decodeRun(std::string_view args, std::string& command, std::string& why) {
    auto st = decode(args, [&](json::Reader& r) {
      command = r.str("command");
      why = r.str("why");
    });
    if (!st) return st;
    if (base::trimUnicodeView(command).empty()) {
      return base::fail(base::Error("run_command needs a command"));
    }
    return {};
  }

  base::Duration limit_;
};

// ---- glob matching ----

// One code point of s at i (an invalid byte counts as one).
char32_t next(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t n = base::decodeUtf8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    n = 1;
  }
  i += n;
  return cp;
}

// A class "[...]" at p[i] (just after "["): whether c is in it; i ends after "]". False in
// `ok` for a malformed class. A reversed range such as z-a is well formed and holds nothing.
bool matchClass(std::string_view p, size_t& i, char32_t c, bool& ok) {
  ok = false;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    if (i >= p.size()) return false;
    if (p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    auto esc = [&](char32_t& out) {
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
      if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return false;
      }
      out = next(p, i);
      return true;
    };
    char32_t lo = 0;
    if (!esc(lo)) return false;
    char32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!esc(hi)) return false;
    }
    if (lo <= c && c <= hi) matched = true;
    ++ranges;
  }
  ok = true;
  return matched != negate;
}

// Whether the whole pattern is well formed, as the matcher would read it.
bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 1;
      (void)next(p, i);
    } else if (c == '[') {
      ++i;
      bool ok = false;
      (void)matchClass(p, i, 0, ok);
      if (!ok) return false;
    } else {
      (void)next(p, i);
    }
  }
  return true;
}

// Pattern and text positions already known not to match after a star, so that each pair is
// tried once: "a*a*a*a*b" against a long name stays polynomial instead of exponential.
struct globMemo {
  size_t width;
  std::vector<bool> failed;
  globMemo(size_t p, size_t s) : width(s + 1), failed((p + 1) * (s + 1), false) {}
  std::vector<bool>::reference at(size_t pi, size_t si) { return failed[pi * width + si]; }
};

bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si, globMemo& memo) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      for (size_t k = si;;) {
        // A round of this star that failed from k went on from there as this one would: it
        // failed for every later position too.
        if (memo.at(pi, k)) return false;
        if (matchFrom(p, pi, s, k, memo)) return true;
        memo.at(pi, k) = true;
        if (k >= s.size() || s[k] == '/') return false;
        (void)next(s, k);
      }
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      ++pi;
      (void)next(s, si);
    } else if (c == '[') {
      ++pi;
      bool ok = false;
      char32_t sc = next(s, si);
      if (!matchClass(p, pi, sc, ok) || !ok) return false;
    } else {
      if (c == '\\') ++pi;
      size_t pstart = pi;
      char32_t pc = next(p, pi);
      size_t sstart = si;
      char32_t sc = next(s, si);
      if (pc != sc || p.substr(pstart, pi - pstart) != s.substr(sstart, si - sstart)) {
        return false;
      }
    }
  }
  return si == s.size();
}

}  // namespace

// ---- shared helpers ----

base::Result<std::string> Inside(const std::string& root, std::string_view relIn) {
  if (base::trimUnicodeView(root).empty()) return base::fail(base::Error("no repository root"));
  std::string rel(base::trimUnicodeView(relIn));
  if (fs::isAbs(rel) || rel.starts_with('/')) {
    return base::fail(
        base::errorf("path must be relative to the repository root: {}", base::quote(rel)));
  }
  std::string cleaned = fs::clean(rel);
  if (!fs::isInside(".", cleaned)) return base::fail(leaves(rel));
  auto real = fs::realPath(root);
  if (!real) return base::fail(base::wrapf(real.error(), "repository root is unreadable: {}"));
  std::string realRoot = fs::clean(*real);
  if (cleaned == ".") return realRoot;

  std::string joined = fs::join(realRoot, cleaned);
  std::string existing = joined;
  for (;;) {
    auto info = fs::lstat(existing);
    if (info || !info.error().is(base::kNotExist)) break;
    std::string parent = fs::dirName(existing);
    if (parent == existing) break;
    existing = parent;
  }
  auto resolved = fs::realPath(existing);
  if (!resolved || !fs::isInside(realRoot, *resolved)) return base::fail(leaves(rel));
  std::string result = fs::clean(*resolved);
  if (existing.size() < joined.size()) result = fs::join(result, joined.substr(existing.size()));
  if (!fs::isInside(realRoot, result)) return base::fail(leaves(rel));
  return result;
}

base::Status unmarshalArgs(std::string_view raw, json::Value& out) {
  if (raw.empty()) raw = "{}";
  auto v = json::parse(raw);
  if (!v) {
    return base::fail(
        base::wrapf(v.error(), "the arguments are not the shape this tool takes: {}"));
  }
  if (!v->is_object() && !v->is_null()) {
    return base::fail(base::Error(
        "the arguments are not the shape this tool takes: json: the arguments are not an "
        "object"));
  }
  out = std::move(*v);
  return {};
}

std::string showPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::trim(base::trimUnicodeView(p));
  return p.empty() || p == "." ? "." : p;
}

std::string clipBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = text.rfind('\n', limit - 1);
  if (cut == std::string_view::npos || cut == 0) cut = limit;
  return fmt::format("{}\n… output truncated at {} bytes ({} more)\n", text.substr(0, cut), limit,
                     text.size() - cut);
}

bool globMatches(std::string_view pattern, std::string_view rel) {
  if (pattern.empty()) return true;
  if (!wellFormed(pattern)) return false;
  std::string target;
  if (pattern.find('/') == std::string_view::npos) {
    std::string_view r = rel;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    target = r.empty() ? "." : fs::baseName(r);
  } else {
    target = std::string(rel);
  }
  globMemo memo(pattern.size(), target.size());
  return matchFrom(pattern, 0, target, 0, memo);
}

std::vector<std::string> withoutCredentials(const std::vector<std::string>& env) {
  return base::proc::removeNames(runnerenv::Strip(env), {"VEMORA_LLM_KEY", "ANTHROPIC_API_KEY"});
}

std::shared_ptr<Tool> runCommandWithLimit(base::Duration limit) {
  return std::make_shared<RunCommand>(limit);
}

std::vector<std::shared_ptr<Tool>> DefaultTools() {
  return {std::make_shared<ListDir>(), std::make_shared<ReadFile>(), std::make_shared<SearchTool>(),
          std::make_shared<EditFile>(), std::make_shared<RunCommand>(kRunLimit)};
}

}  // namespace runner::vemcode
