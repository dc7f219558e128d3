#include "runner/internal/features/doc.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/yaml.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::features {
namespace {

namespace json = base::json;
namespace yaml = base::yaml;

// The file's place beneath the project root, and its folder.
constexpr std::string_view kDocFolder = ".vemora";
constexpr std::string_view kDocRel = ".vemora/features.yaml";

base::Error shapeError(const yaml::Node& n, std::string_view what) {
  return base::errorf(yaml::kInvalid, "yaml: line {}: {}", n.line, what);
}

base::Status readText(const yaml::Node& n, std::string_view key, std::string& out) {
  if (n.kind == yaml::Kind::Null) {
    out.clear();
    return {};
  }
  if (!n.isScalar()) return base::fail(shapeError(n, fmt::format("{} must be text", key)));
  out = n.text;
  return {};
}

base::Status readTexts(const yaml::Node& n, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  if (n.kind == yaml::Kind::Null) return {};
  if (n.kind != yaml::Kind::Sequence) {
    return base::fail(shapeError(n, fmt::format("{} must be a list", key)));
  }
  for (const auto& item : n.items) {
    std::string s;
    if (auto ok = readText(item, key, s); !ok) return ok;
    out.push_back(std::move(s));
  }
  return {};
}

base::Result<Feature> readFeature(const yaml::Node& n) {
  Feature f;
  if (n.kind == yaml::Kind::Null) return f;
  if (n.kind != yaml::Kind::Mapping)
    return base::fail(shapeError(n, "a feature must be a mapping"));
  for (const auto& e : n.entries) {
    base::Status ok;
    if (e.key == "id") {
      ok = readText(e.value, e.key, f.id);
    } else if (e.key == "name") {
      ok = readText(e.value, e.key, f.name);
    } else if (e.key == "does") {
      ok = readText(e.value, e.key, f.does);
    } else if (e.key == "source") {
      ok = readText(e.value, e.key, f.source);
    } else if (e.key == "outward") {
      ok = readTexts(e.value, e.key, f.outward);
    } else if (e.key == "members") {
      ok = readTexts(e.value, e.key, f.members);
    } else if (e.key == "children") {
      f.children.clear();
      if (e.value.kind == yaml::Kind::Null) continue;
      if (e.value.kind != yaml::Kind::Sequence) {
        return base::fail(shapeError(e.value, "children must be a list"));
      }
      for (const auto& item : e.value.items) {
        auto child = readFeature(item);
        if (!child) return base::fail(child.error());
        f.children.push_back(std::move(*child));
      }
    }
    if (!ok) return base::fail(ok.error());
  }
  return f;
}

base::Result<Link> readLink(const yaml::Node& n) {
  Link l;
  if (n.kind == yaml::Kind::Null) return l;
  if (n.kind != yaml::Kind::Mapping) return base::fail(shapeError(n, "a link must be a mapping"));
  for (const auto& e : n.entries) {
    base::Status ok;
    if (e.key == "from") {
      ok = readText(e.value, e.key, l.from);
    } else if (e.key == "to") {
      ok = readText(e.value, e.key, l.to);
    } else if (e.key == "kind") {
      ok = readText(e.value, e.key, l.kind);
    } else if (e.key == "weight") {
      switch (e.value.kind) {
        case yaml::Kind::Null:
          l.weight = 0;
          break;
        case yaml::Kind::Int:
          l.weight = static_cast<double>(e.value.integer);
          break;
        case yaml::Kind::Float:
          l.weight = e.value.number;
          break;
        default:
          return base::fail(shapeError(e.value, "weight must be a number"));
      }
    }
    if (!ok) return base::fail(ok.error());
  }
  return l;
}

// 1 rather than 1.0: the file keeps weights in their shortest form.
json::Value weightValue(double w) {
  if (std::isfinite(w) && w == std::trunc(w) && std::fabs(w) < 9007199254740992.0) {
    return json::Value(static_cast<int64_t>(w));
  }
  return json::Value(w);
}

// The YAML file and the JSON answer share one shape except for the weights and for the null of
// a missing feature list, which only JSON shows.
json::Value featureValue(const Feature& f) {
  json::Value v = json::Value::object();
  v["id"] = f.id;
  v["name"] = f.name;
  json::omitEmpty(v, "does", f.does);
  v["source"] = f.source;
  json::omitEmpty(v, "outward", f.outward);
  v["members"] = json::Value::array();
  for (const auto& m : f.members) v["members"].push_back(m);
  if (!f.children.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : f.children) list.push_back(featureValue(c));
    v["children"] = std::move(list);
  }
  return v;
}

json::Value linkValue(const Link& l, bool shortWeights) {
  json::Value v = json::Value::object();
  v["from"] = l.from;
  v["to"] = l.to;
  v["kind"] = l.kind;
  v["weight"] = shortWeights ? weightValue(l.weight) : json::Value(l.weight);
  return v;
}

json::Value docValue(const Doc& d, bool forFile) {
  json::Value v = json::Value::object();
  v["version"] = forFile && d.version == 0 ? 1 : d.version;
  json::omitEmpty(v, "generated", d.generated);
  if (!forFile && d.noFeatureList && d.features.empty()) {
    v["features"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& f : d.features) list.push_back(featureValue(f));
    v["features"] = std::move(list);
  }
  if (!d.links.empty()) {
    json::Value list = json::Value::array();
    for (const auto& l : d.links) list.push_back(linkValue(l, forFile));
    v["links"] = std::move(list);
  }
  return v;
}

}  // namespace

json::Value toJSON(const Feature& f) { return featureValue(f); }
json::Value toJSON(const Link& l) { return linkValue(l, false); }
json::Value toJSON(const Doc& d) { return docValue(d, false); }

json::Value toJSON(const Drift& d) {
  json::Value v = json::Value::object();
  v["feature"] = d.feature;
  v["name"] = d.name;
  json::omitEmpty(v, "added", d.added);
  json::omitEmpty(v, "removed", d.removed);
  json::omitEmpty(v, "new", d.isNew);
  json::omitEmpty(v, "gone", d.gone);
  return v;
}

std::string encodeYAML(const Doc& d) { return yaml::emit(docValue(d, true)); }

base::Result<Doc> decodeYAML(std::string_view text) {
  auto root = yaml::parse(text);
  if (!root) return base::fail(root.error());
  Doc d;
  d.noFeatureList = true;
  if (root->kind == yaml::Kind::Null) return d;
  if (root->kind != yaml::Kind::Mapping) {
    return base::fail(shapeError(*root, "the feature document must be a mapping"));
  }
  for (const auto& e : root->entries) {
    const yaml::Node& n = e.value;
    if (e.key == "version") {
      if (n.kind == yaml::Kind::Null) continue;
      if (n.kind != yaml::Kind::Int) return base::fail(shapeError(n, "version must be an integer"));
      d.version = n.integer;
    } else if (e.key == "generated") {
      if (auto ok = readText(n, e.key, d.generated); !ok) return base::fail(ok.error());
    } else if (e.key == "features") {
      d.features.clear();
      d.noFeatureList = n.kind == yaml::Kind::Null;
      if (n.kind == yaml::Kind::Null) continue;
      if (n.kind != yaml::Kind::Sequence)
        return base::fail(shapeError(n, "features must be a list"));
      for (const auto& item : n.items) {
        auto f = readFeature(item);
        if (!f) return base::fail(f.error());
        d.features.push_back(std::move(*f));
      }
    } else if (e.key == "links") {
      d.links.clear();
      if (n.kind == yaml::Kind::Null) continue;
      if (n.kind != yaml::Kind::Sequence) return base::fail(shapeError(n, "links must be a list"));
      for (const auto& item : n.items) {
        auto l = readLink(item);
        if (!l) return base::fail(l.error());
        d.links.push_back(std::move(*l));
      }
    }
  }
  return d;
}

std::string docPath(const std::string& root) {
  return base::fs::join(root, ".vemora", "features.yaml");
}

base::Result<Doc> Load(const std::string& root) {
  auto data = base::fs::readFileBeneath(root, kDocRel, kMaxDocSize);
  if (!data) {
    if (data.error().is(base::kNotExist)) return Doc{.version = 1, .noFeatureList = true};
    if (data.error().is(base::fs::kTooLarge)) {
      return base::fail(base::Error::wrapping(
          fmt::format("{}: larger than {} bytes", docPath(root), kMaxDocSize), data.error()));
    }
    return base::fail(data.error());
  }
  auto d = decodeYAML(*data);
  if (!d) return base::fail(d.error());
  if (d->version == 0) d->version = 1;
  return d;
}

base::Status Save(const std::string& root, const Doc& doc) {
  // The root is the caller's own folder; everything below it is the project's and may hold links.
  if (auto ok = base::fs::makeDirAll(root, 0755); !ok) return ok;
  auto rootFd = base::fs::openRoot(root);
  if (!rootFd) return base::fail(rootFd.error());
  if (auto ok = base::fs::makeDirsBeneath(rootFd->get(), kDocFolder, 0755); !ok) return ok;
  return paths::writeFileBeneath(rootFd->get(), std::string(kDocRel), encodeYAML(doc));
}

const Feature* find(const std::vector<Feature>& features, std::string_view id) {
  for (const auto& f : features) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

std::vector<std::string> dedupeSorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Feature withoutMembers(const Feature& f, const PathSet& taken) {
  Feature out = f;
  std::erase_if(out.members, [&](const std::string& m) { return taken.contains(m); });
  out.children.clear();
  for (const auto& c : f.children) {
    Feature kept = withoutMembers(c, taken);
    if (!kept.members.empty()) out.children.push_back(std::move(kept));
  }
  return out;
}

std::vector<Link> keepLinksAmong(const std::vector<Link>& links, const PathSet& ids) {
  std::vector<Link> out;
  for (const auto& l : links) {
    if (ids.contains(l.from) && ids.contains(l.to)) out.push_back(l);
  }
  return out;
}

base::Result<Doc> Declare(const Doc& doc, Feature f) {
  if (f.id.empty()) return base::fail(base::inputErr("a feature needs an id"));
  if (f.name.empty())
    return base::fail(base::inputErr("a feature needs a name a person would say"));
  f.source = std::string(kDeclared);
  const Feature* prev = find(doc.features, f.id);
  if (f.members.empty()) {
    if (prev == nullptr) {
      return base::fail(
          base::inputErr(fmt::format("feature {} is new, so it needs members", base::quote(f.id))));
    }
    f.members = prev->members;
    if (f.does.empty()) f.does = prev->does;
  }
  f.members = dedupeSorted(std::move(f.members));
  PathSet taken(f.members.begin(), f.members.end());

  Doc out;
  out.version = doc.version;
  out.generated = doc.generated;
  bool placed = false;
  for (const auto& g : doc.features) {
    if (g.id == f.id) {
      // Repeats of the id in a hand-edited file collapse into the one declared feature.
      if (!placed) out.features.push_back(f);
      placed = true;
      continue;
    }
    Feature kept = withoutMembers(g, taken);
    if (!kept.members.empty()) out.features.push_back(std::move(kept));
  }
  if (!placed) out.features.push_back(f);
  PathSet ids;
  for (const auto& g : out.features) ids.insert(g.id);
  out.links = keepLinksAmong(doc.links, ids);
  return out;
}

Doc Undeclare(const Doc& doc, std::string_view id) {
  Doc out = doc;
  for (auto& f : out.features) {
    if (f.id == id && f.source == kDeclared) f.source = std::string(kInferred);
  }
  return out;
}

}  // namespace runner::features
