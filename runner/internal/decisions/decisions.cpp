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
#include "base/keyed_locks.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "runner/internal/journal/event.h"
#include "runner/internal/journal/store.h"

namespace runner::decisions {
namespace json = base::json;

namespace {

constexpr std::string_view kWhy = "## Почему так";
constexpr std::string_view kRejected = "## Что отвергли";
constexpr std::string_view kPrice = "## Чем платим";
constexpr size_t kSlugMax = 56;
constexpr int kAttempts = 66;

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

// The index as written, when there is one.
std::optional<std::vector<Entry>> readIndex(const std::string& dir) {
  auto text = base::fs::readFile(base::fs::join(dir, "index.json"));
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

// Creates the file only when it does not exist; false when it does.
base::Result<bool> createExclusive(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return false;
    return base::fail(base::sysError("create " + path, errno));
  }
  return true;
}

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

std::string Dir(const std::string& project) {
  return base::fs::join(project, ".vemora", "decisions");
}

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

base::Status WriteFile(const std::string& path, const Decision& d) {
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
  return base::fs::writeFileAtomic(path, text, 0644);
}

base::Result<Decision> ReadFile(const std::string& path) {
  auto data = base::fs::readFile(path);
  if (!data) return base::fail(data.error());
  std::string_view text = *data;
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

base::Result<int> Reindex(const std::string& project) {
  const std::string dir = Dir(project);
  auto hold = lockIndex(dir);
  auto names = base::fs::readDir(dir);
  if (!names) {
    if (names.error().is(base::kNotExist)) return 0;
    return base::fail(names.error());
  }
  std::vector<Entry> entries;
  for (const auto& de : *names) {
    if (de.type == base::fs::Type::kDir || !de.name.ends_with(".md")) continue;
    auto d = ReadFile(base::fs::join(dir, de.name));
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
  if (auto ok = base::fs::writeFileAtomic(base::fs::join(dir, "index.json"),
                                          json::encodeIndent(list) + "\n", 0644);
      !ok) {
    return base::fail(ok.error());
  }
  return static_cast<int>(entries.size());
}

base::Result<std::vector<Entry>> List(const std::string& project) {
  const std::string dir = Dir(project);
  if (auto index = readIndex(dir)) return std::move(*index);
  if (auto n = Reindex(project); !n) return base::fail(n.error());
  if (auto index = readIndex(dir)) return std::move(*index);
  return std::vector<Entry>{};
}

base::Result<int> nextNumber(const std::string& project) {
  const std::string dir = Dir(project);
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
  auto names = base::fs::readDir(dir);
  if (!names) {
    if (names.error().is(base::kNotExist)) return next;
    return base::fail(names.error());
  }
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

base::Result<std::string> Promote(const std::string& project, Decision d) {
  if (base::trimView(d.Alternatives).empty()) {
    return base::fail(base::Error("decision without a rejected alternative is a diff retold"));
  }
  if (d.Paths.empty()) {
    return base::fail(base::Error("decision needs at least one path — it must explain something"));
  }
  const std::string dir = Dir(project);
  if (auto made = base::fs::makeDirAll(dir, 0755); !made) return base::fail(made.error());
  if (!d.JournalID.empty()) {
    if (auto index = List(project)) {
      for (const auto& e : *index) {
        if (e.JournalID == d.JournalID) return base::fs::join(dir, e.File);
      }
    }
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto n = nextNumber(project);
    if (!n) return base::fail(n.error());
    auto marked = createExclusive(base::fs::join(dir, numbered(*n) + ".num"));
    if (!marked) return base::fail(marked.error());
    if (!*marked) continue;
    std::string tmp = base::fs::join(dir, numbered(*n) + ".tmp");
    auto reserved = createExclusive(tmp);
    if (!reserved) return base::fail(reserved.error());
    if (!*reserved) continue;
    d.Num = *n;
    d.ID = numbered(*n);
    std::string path = base::fs::join(dir, FileName(*n, d.Title));
    if (auto ok = WriteFile(tmp, d); !ok) {
      ::unlink(tmp.c_str());
      return base::fail(ok.error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::fail(base::sysError("rename " + tmp, err));
    }
    if (auto indexed = Reindex(project); !indexed) return base::fail(indexed.error());
    return path;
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
