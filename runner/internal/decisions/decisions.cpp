#include "runner/internal/decisions/decisions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/keyed_locks.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "runner/internal/journal/event.h"
#include "runner/internal/journal/store.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::decisions {
namespace json = base::json;

namespace {

constexpr std::string_view kWhy = "## Почему так";
constexpr std::string_view kRejected = "## Что отвергли";
constexpr std::string_view kPrice = "## Чем платим";
constexpr size_t kSlugMax = 56;
constexpr int kAttempts = 66;
constexpr std::string_view kDirRel = ".vemora/decisions";

std::string numbered(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", n);
  return buf;
}

const char* transliterate(char32_t c) {
  switch (c) {
    case U'а':
      return "a";
    case U'б':
      return "b";
    case U'в':
      return "v";
    case U'г':
      return "g";
    case U'д':
      return "d";
    case U'е':
      return "e";
    case U'ё':
      return "e";
    case U'ж':
      return "zh";
    case U'з':
      return "z";
    case U'и':
      return "i";
    case U'й':
      return "y";
    case U'к':
      return "k";
    case U'л':
      return "l";
    case U'м':
      return "m";
    case U'н':
      return "n";
    case U'о':
      return "o";
    case U'п':
      return "p";
    case U'р':
      return "r";
    case U'с':
      return "s";
    case U'т':
      return "t";
    case U'у':
      return "u";
    case U'ф':
      return "f";
    case U'х':
      return "h";
    case U'ц':
      return "ts";
    case U'ч':
      return "ch";
    case U'ш':
      return "sh";
    case U'щ':
      return "sch";
    case U'ъ':
      return "";
    case U'ы':
      return "y";
    case U'ь':
      return "";
    case U'э':
      return "e";
    case U'ю':
      return "yu";
    case U'я':
      return "ya";
    default:
      return nullptr;
  }
}

// Rewrites of one project's index.json go one after another, so the last one written has seen
// every record written before it.
base::KeyedLocks::Hold lockIndex(const std::string& dir) {
  static base::KeyedLocks* locks = new base::KeyedLocks();  // lives for the process
  return locks->lock(base::fs::clean(dir));
}

// A scalar of the front matter as text; false for a node that is no scalar.
bool scalarText(const base::yaml::Node& n, std::string& out) {
  if (n.kind == base::yaml::Kind::Null) return true;
  if (!n.isScalar()) return false;
  out = n.text;
  return true;
}

std::string section(std::string_view body, std::string_view heading) {
  size_t at = body.find(heading);
  if (at == std::string_view::npos) return {};
  std::string_view rest = body.substr(at + heading.size());
  size_t end = rest.find("\n## ");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return base::trim(rest);
}

std::vector<std::string> stringList(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& el : v) {
    if (el.is_string()) out.push_back(el.get<std::string>());
  }
  return out;
}

// The records' folder of `project`, opened beneath it: a committed ".vemora" or
// ".vemora/decisions" link that leads outside the project is refused, and every later look-up is
// made from this descriptor, so swapping the folder afterwards leads nowhere either. With `make`
// the missing folders are made first.
base::Result<base::fs::Fd> openDir(const std::string& project, bool make) {
  if (make) {
    if (auto st = base::fs::makeDirAll(project, 0755); !st) return base::fail(st.error());
  }
  auto root = base::fs::openRoot(project);
  if (!root) return base::fail(root.error());
  if (make) {
    if (auto st = base::fs::makeDirsBeneath(root->get(), kDirRel, 0755); !st) {
      return base::fail(st.error());
    }
  }
  return base::fs::openBeneath(root->get(), kDirRel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The index as written, when there is one.
std::optional<std::vector<Entry>> readIndex(int dir) {
  auto fd = base::fs::openBeneath(dir, "index.json", O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  auto text = base::fs::readAll(fd->get());
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const auto& el : *v) {
    if (!el.is_object()) continue;
    Entry e;
    e.ID = json::strAt(el, "id");
    e.JournalID = json::strAt(el, "journalId");
    e.Title = json::strAt(el, "title");
    if (el.contains("paths")) e.Paths = stringList(el["paths"]);
    e.At = json::strAt(el, "at");
    e.Commit = json::strAt(el, "commit");
    e.File = json::strAt(el, "file");
    out.push_back(std::move(e));
  }
  return out;
}

// Creates the file `name` in the folder only when nothing of that name is there; false when
// something is.
base::Result<bool> createExclusive(int dir, const std::string& name, const std::string& shown) {
  base::UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return false;
    return base::fail(base::sysError("create " + shown, errno));
  }
  return true;
}

// The entries of the folder open at `dir`.
base::Result<std::vector<base::fs::DirEntry>> entriesOf(int dir) {
  return base::fs::readDir("/proc/self/fd/" + std::to_string(dir));
}

std::string textOf(const Decision& d);
base::Result<Decision> parse(std::string_view text, const std::string& path);

}  // namespace

json::Value toJSON(const Entry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  if (!e.JournalID.empty()) v["journalId"] = e.JournalID;
  v["title"] = e.Title;
  v["paths"] = e.Paths;
  v["at"] = e.At;
  if (!e.Commit.empty()) v["commit"] = e.Commit;
  v["file"] = e.File;
  return v;
}

std::string Dir(const std::string& project) { return base::fs::join(project, kDirRel); }

std::string Slug(std::string_view title) {
  std::string lower = base::lowerUnicode(base::trimView(title));
  std::string mapped;
  for (size_t i = 0; i < lower.size();) {
    char32_t c = 0;
    size_t n = base::decodeUtf8(lower, i, c);
    if (n == 0) {
      mapped += '-';
      ++i;
      continue;
    }
    i += n;
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      mapped += static_cast<char>(c);
    } else if (const char* t = transliterate(c)) {
      mapped += t;
    } else {
      mapped += '-';
    }
  }
  std::string out;
  for (const auto& part : base::split(mapped, '-')) {
    if (part.empty()) continue;
    if (out.empty()) {
      out = part;
    } else if (out.size() + 1 + part.size() <= kSlugMax) {
      out += "-" + part;
    } else {
      break;
    }
  }
  if (out.empty()) return "decision";
  if (out.size() > kSlugMax) out.resize(kSlugMax);
  return out;
}

std::string FileName(int num, std::string_view title) {
  return numbered(num) + "-" + Slug(title) + ".md";
}

namespace {

std::string textOf(const Decision& d) {
  json::Value front = json::Value::object();
  front["id"] = d.ID;
  if (!d.JournalID.empty()) front["journalId"] = d.JournalID;
  front["at"] = d.At;
  front["title"] = d.Title;
  front["paths"] = d.Paths;
  if (!d.Commit.empty()) front["commit"] = d.Commit;
  if (!d.Task.empty()) front["task"] = d.Task;
  if (!d.Role.empty()) front["role"] = d.Role;
  std::string text = "---\n" + base::yaml::emit(front) + "---\n\n";
  text += std::string(kWhy) + "\n\n" + base::trim(d.Why) + "\n\n";
  text += std::string(kRejected) + "\n\n" + base::trim(d.Alternatives) + "\n";
  if (std::string risks = base::trim(d.Risks); !risks.empty()) {
    text += "\n" + std::string(kPrice) + "\n\n" + risks + "\n";
  }
  return text;
}

}  // namespace

base::Status WriteFile(const std::string& path, const Decision& d) {
  return base::fs::writeFileAtomic(path, textOf(d), 0644);
}

base::Result<Decision> ReadFile(const std::string& path) {
  auto data = base::fs::readFile(path);
  if (!data) return base::fail(data.error());
  return parse(*data, path);
}

namespace {

base::Result<Decision> parse(std::string_view text, const std::string& path) {
  if (!text.starts_with("---\n")) {
    return base::fail(base::Error(kNoFrontMatter, path + ": no front matter"));
  }
  std::string_view rest = text.substr(4);
  size_t end = rest.find("\n---\n");
  if (end == std::string_view::npos) {
    return base::fail(base::Error(path + ": front matter is not closed"));
  }
  std::string_view front = rest.substr(0, end + 1);
  std::string_view body = rest.substr(end + 5);

  auto node = base::yaml::parse(front);
  if (!node) return base::fail(base::wrapf(node.error(), "{}: {}", path));
  Decision d;
  if (node->kind == base::yaml::Kind::Mapping) {
    for (const auto& [key, line, column, value] : node->entries) {
      (void)line;
      (void)column;
      std::string* field = key == "id"          ? &d.ID
                           : key == "journalId" ? &d.JournalID
                           : key == "at"        ? &d.At
                           : key == "title"     ? &d.Title
                           : key == "commit"    ? &d.Commit
                           : key == "task"      ? &d.Task
                           : key == "role"      ? &d.Role
                                                : nullptr;
      bool ok = true;
      if (field != nullptr) {
        ok = scalarText(value, *field);
      } else if (key == "paths") {
        if (value.kind == base::yaml::Kind::Sequence) {
          for (const auto& item : value.items) {
            std::string p;
            if (!(ok = item.isScalar() && scalarText(item, p))) break;
            d.Paths.push_back(std::move(p));
          }
        } else {
          ok = value.kind == base::yaml::Kind::Null;
        }
      }
      if (!ok) {
        return base::fail(base::Error(fmt::format("{}: yaml: line {}: cannot read {} as text", path,
                                                  value.line, base::quote(key))));
      }
    }
  } else if (node->kind != base::yaml::Kind::Null) {
    return base::fail(base::Error(path + ": yaml: the front matter is not a mapping"));
  }
  d.Why = section(body, kWhy);
  d.Alternatives = section(body, kRejected);
  d.Risks = section(body, kPrice);
  if (d.Alternatives.empty()) {
    return base::fail(
        base::Error(fmt::format("{}: no {} section — that is a diff retold, not a decision", path,
                                base::quote(kRejected))));
  }
  return d;
}

// A record in the folder open at `dir`; `shown` names it in errors.
base::Result<Decision> readAt(int dir, const std::string& name, const std::string& shown) {
  auto fd = base::fs::openBeneath(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return base::fail(fd.error());
  auto data = base::fs::readAll(fd->get());
  if (!data) return base::fail(data.error());
  return parse(*data, shown);
}

base::Result<int> reindexAt(int dir, const std::string& path) {
  auto hold = lockIndex(path);
  auto names = entriesOf(dir);
  if (!names) return base::fail(names.error());
  std::vector<Entry> entries;
  for (const auto& de : *names) {
    if (de.type == base::fs::Type::kDir || !de.name.ends_with(".md")) continue;
    auto d = readAt(dir, de.name, base::fs::join(path, de.name));
    if (!d) {
      // A read-me beside the records is no reason to refuse the rest.
      if (d.error().is(kNoFrontMatter)) continue;
      return base::fail(d.error());
    }
    entries.push_back({d->ID, d->JournalID, d->Title, d->Paths, d->At, d->Commit, de.name});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.ID < b.ID; });
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(toJSON(e));
  if (auto ok = paths::writeFileBeneath(dir, "index.json", json::encodeIndent(list) + "\n"); !ok) {
    return base::fail(ok.error());
  }
  return static_cast<int>(entries.size());
}

base::Result<int> nextNumberAt(int dir) {
  int next = 1;
  if (auto index = readIndex(dir)) {
    for (const auto& e : *index) {
      if (e.ID.empty() || !std::all_of(e.ID.begin(), e.ID.end(), base::isDigit)) continue;
      try {
        next = std::max(next, std::stoi(e.ID) + 1);
      } catch (const std::out_of_range&) {
      }
    }
  }
  auto names = entriesOf(dir);
  if (!names) return base::fail(names.error());
  for (const auto& de : *names) {
    const std::string& name = de.name;
    if (de.type == base::fs::Type::kDir || name.size() < 4) continue;
    if (!name.ends_with(".md") && !name.ends_with(".tmp") && !name.ends_with(".num")) continue;
    // Every leading digit counts, so numbers past 9999 are read whole.
    size_t digits = 0;
    while (digits < name.size() && base::isDigit(name[digits])) ++digits;
    if (digits == 0 || digits > 9) continue;
    next = std::max(next, std::stoi(name.substr(0, digits)) + 1);
  }
  return next;
}

base::Result<std::vector<Entry>> listAt(int dir, const std::string& path) {
  if (auto index = readIndex(dir)) return std::move(*index);
  if (auto n = reindexAt(dir, path); !n) return base::fail(n.error());
  if (auto index = readIndex(dir)) return std::move(*index);
  return std::vector<Entry>{};
}

}  // namespace

base::Result<int> Reindex(const std::string& project) {
  auto dir = openDir(project, false);
  if (!dir) {
    if (dir.error().is(base::kNotExist)) return 0;
    return base::fail(dir.error());
  }
  return reindexAt(dir->get(), Dir(project));
}

base::Result<std::vector<Entry>> List(const std::string& project) {
  auto dir = openDir(project, false);
  if (!dir) {
    if (dir.error().is(base::kNotExist)) return std::vector<Entry>{};
    return base::fail(dir.error());
  }
  return listAt(dir->get(), Dir(project));
}

base::Result<int> nextNumber(const std::string& project) {
  auto dir = openDir(project, false);
  if (!dir) {
    if (dir.error().is(base::kNotExist)) return 1;
    return base::fail(dir.error());
  }
  return nextNumberAt(dir->get());
}

base::Result<std::string> Promote(const std::string& project, Decision d) {
  if (base::trimView(d.Alternatives).empty()) {
    return base::fail(base::Error("decision without a rejected alternative is a diff retold"));
  }
  if (d.Paths.empty()) {
    return base::fail(base::Error("decision needs at least one path — it must explain something"));
  }
  const std::string path = Dir(project);
  auto opened = openDir(project, true);
  if (!opened) return base::fail(opened.error());
  const int dir = opened->get();
  if (!d.JournalID.empty()) {
    if (auto index = listAt(dir, path)) {
      for (const auto& e : *index) {
        if (e.JournalID == d.JournalID) return base::fs::join(path, e.File);
      }
    }
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto n = nextNumberAt(dir);
    if (!n) return base::fail(n.error());
    std::string num = numbered(*n) + ".num";
    auto marked = createExclusive(dir, num, base::fs::join(path, num));
    if (!marked) return base::fail(marked.error());
    if (!*marked) continue;
    std::string tmp = numbered(*n) + ".tmp";
    auto reserved = createExclusive(dir, tmp, base::fs::join(path, tmp));
    if (!reserved) return base::fail(reserved.error());
    if (!*reserved) continue;
    d.Num = *n;
    d.ID = numbered(*n);
    std::string name = FileName(*n, d.Title);
    // Whole and synced with its folder, or not there at all; the ".tmp" only held the number.
    auto saved = base::fs::writeFileAtomicAt(dir, name, textOf(d), 0644, tmp + ".");
    ::unlinkat(dir, tmp.c_str(), 0);
    if (!saved) {
      return base::fail(base::wrapf(saved.error(), "save {}: {}", base::fs::join(path, name)));
    }
    if (auto indexed = reindexAt(dir, path); !indexed) return base::fail(indexed.error());
    return base::fs::join(path, name);
  }
  return base::fail(base::Error("could not reserve a decision number"));
}

base::Result<std::string> FromJournal(const std::string& project, const std::string& journalPath,
                                      const std::string& id, const std::string& commit) {
  auto store = journal::Open(journalPath);
  if (!store) return base::fail(store.error());
  auto event = (*store)->ByID(id);
  if (!event) return base::fail(event.error());
  if (!*event || !(*event)->decision) {
    return base::fail(base::Error("no decision with id " + id + " in the journal"));
  }
  const journal::Event& e = **event;
  Decision d;
  d.JournalID = e.id;
  d.At = e.at;
  d.Title = e.title;
  d.Paths = journal::FilePaths(e.anchors);
  d.Commit = commit;
  d.Task = e.decision->task;
  d.Role = e.decision->role;
  d.Why = e.decision->why;
  d.Alternatives = e.decision->alternatives;
  d.Risks = e.decision->risks;
  return Promote(project, std::move(d));
}

}  // namespace runner::decisions
