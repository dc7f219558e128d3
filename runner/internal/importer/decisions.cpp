#include "runner/internal/importer/decisions.h"

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/json.h"
#include "base/keyed_locks.h"
#include "base/yaml.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::importer {
namespace {

namespace yaml = base::yaml;

base::KeyedLocks::Hold lockRoot(const std::string& root) {
  static base::KeyedLocks* locks = new base::KeyedLocks();  // lives for the process
  return locks->lock(base::fs::clean(root));
}

base::Error shapeError(const yaml::Node& n, std::string_view what) {
  return base::errorf(yaml::kInvalid, "yaml: line {}: {} must be {}", n.line, what,
                      what == "version" ? "an integer" : "text");
}

base::Result<std::string> text(const yaml::Node& n, std::string_view what) {
  if (n.kind == yaml::Kind::Null) return std::string();
  if (!n.isScalar()) return base::fail(shapeError(n, what));
  return n.text;
}

base::Result<Decision> decodeDecision(const yaml::Node& n) {
  Decision d;
  if (n.kind == yaml::Kind::Null) return d;
  if (n.kind != yaml::Kind::Mapping) {
    return base::fail(
        base::errorf(yaml::kInvalid, "yaml: line {}: a decision must be a mapping", n.line));
  }
  for (const auto& e : n.entries) {
    std::string* field = e.key == "node"   ? &d.node
                         : e.key == "side" ? &d.side
                         : e.key == "why"  ? &d.why
                         : e.key == "by"   ? &d.by
                         : e.key == "at"   ? &d.at
                                           : nullptr;
    if (field == nullptr) continue;
    auto v = text(e.value, e.key);
    if (!v) return base::fail(v.error());
    *field = std::move(*v);
  }
  return d;
}

base::Result<DecisionFile> decode(std::string_view data) {
  auto doc = yaml::parse(data);
  if (!doc) return base::fail(doc.error());
  DecisionFile f;
  if (doc->kind == yaml::Kind::Null) return f;
  if (doc->kind != yaml::Kind::Mapping) {
    return base::fail(base::errorf(
        yaml::kInvalid, "yaml: line {}: the decisions file must be a mapping", doc->line));
  }
  if (const yaml::Node* v = doc->find("version"); v && v->kind != yaml::Kind::Null) {
    if (v->kind != yaml::Kind::Int) return base::fail(shapeError(*v, "version"));
    f.version = v->integer;
  }
  if (const yaml::Node* list = doc->find("decisions"); list && list->kind != yaml::Kind::Null) {
    if (list->kind != yaml::Kind::Sequence) {
      return base::fail(
          base::errorf(yaml::kInvalid, "yaml: line {}: decisions must be a list", list->line));
    }
    for (const auto& item : list->items) {
      auto d = decodeDecision(item);
      if (!d) return base::fail(d.error());
      f.decisions.push_back(std::move(*d));
    }
  }
  if (const yaml::Node* list = doc->find("exclude"); list && list->kind != yaml::Kind::Null) {
    if (list->kind != yaml::Kind::Sequence) {
      return base::fail(
          base::errorf(yaml::kInvalid, "yaml: line {}: exclude must be a list", list->line));
    }
    for (const auto& item : list->items) {
      auto v = text(item, "an exclude entry");
      if (!v) return base::fail(v.error());
      f.exclude.push_back(std::move(*v));
    }
  }
  return f;
}

std::string encode(const DecisionFile& f) {
  base::json::Value v = base::json::Value::object();
  v["version"] = f.version == 0 ? 1 : f.version;
  if (!f.decisions.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const auto& d : f.decisions) {
      base::json::Value item = base::json::Value::object();
      item["node"] = d.node;
      item["side"] = d.side;
      base::json::omitEmpty(item, "why", d.why);
      base::json::omitEmpty(item, "by", d.by);
      base::json::omitEmpty(item, "at", d.at);
      list.push_back(std::move(item));
    }
    v["decisions"] = std::move(list);
  }
  if (!f.exclude.empty()) v["exclude"] = f.exclude;
  return yaml::emit(v);
}

base::Result<DecisionFile> loadLocked(const std::string& root) {
  std::string path = decisionsPath(root);
  auto data = base::fs::readFileBeneath(root, kDecisionsRel);
  if (!data) {
    if (data.error().is(base::kNotExist)) return DecisionFile{.version = 1};
    return base::fail(base::wrapf(data.error(), "read {}: {}", path));
  }
  auto f = decode(*data);
  if (!f) return base::fail(base::wrapf(f.error(), "{}: {}", path));
  if (auto ok = Validate(*f); !ok) return base::fail(base::wrapf(ok.error(), "{}: {}", path));
  return f;
}

base::Status saveLocked(const std::string& root, DecisionFile f) {
  if (auto ok = Validate(f); !ok) return ok;
  if (f.version == 0) f.version = 1;
  // Beneath the repository: a committed ".vemora" link leads nowhere outside.
  return paths::saveBeneath(root, kDecisionsRel, encode(f));
}

}  // namespace

std::string decisionsPath(const std::string& root) { return base::fs::join(root, kDecisionsRel); }

base::Status Validate(const DecisionFile& file) {
  for (size_t i = 0; i < file.decisions.size(); ++i) {
    const Decision& d = file.decisions[i];
    if (d.node.empty()) return base::fail(base::errorf("decision {}: empty node id", i));
    if (d.side != kPure && d.side != kEffect) {
      return base::fail(base::errorf("decision {} ({}): side {} must be pure or effect", i, d.node,
                                     base::quote(d.side)));
    }
  }
  return {};
}

base::Result<DecisionFile> LoadDecisions(const std::string& root) {
  auto hold = lockRoot(root);
  return loadLocked(root);
}

base::Status SaveDecisions(const std::string& root, const DecisionFile& file) {
  auto hold = lockRoot(root);
  return saveLocked(root, file);
}

base::Status UpdateDecisions(const std::string& root,
                             const std::function<base::Status(DecisionFile&)>& change) {
  auto hold = lockRoot(root);
  auto f = loadLocked(root);
  if (!f) return base::fail(f.error());
  if (auto ok = change(*f); !ok) return ok;
  return saveLocked(root, std::move(*f));
}

}  // namespace runner::importer
