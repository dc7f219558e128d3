#include "runner/internal/digest/feature_naming.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace runner::digest {

namespace {

using base::json::Value;
using features::Doc;
using features::Feature;

constexpr size_t kMaxPaths = 10;

struct row {
  std::string name;
  std::string does;
};

void collectAsked(const std::vector<Feature>& list, std::vector<featureFacts>& facts,
                  std::set<std::string, std::less<>>& asked) {
  for (const auto& f : list) {
    if (f.source == features::kInferred) {
      asked.insert(f.id);
      facts.push_back(factsOf(f));
    }
    collectAsked(f.children, facts, asked);
  }
}

void applyRows(std::vector<Feature>& list, const std::map<std::string, row, std::less<>>& rows) {
  for (auto& f : list) {
    if (auto it = rows.find(f.id); it != rows.end()) {
      f.name = it->second.name;
      f.does = it->second.does;
      f.source = std::string(features::kDescribed);
    }
    applyRows(f.children, rows);
  }
}

Value toJSON(const featureFacts& f) {
  Value v = Value::object();
  v["id"] = f.id;
  v["files"] = f.files;
  v["paths"] = f.paths;
  base::json::omitEmpty(v, "outward", f.outward);
  return v;
}

base::Result<std::vector<std::pair<std::string, row>>> decodeRows(const std::string& payload) {
  auto v = base::json::parse(payload);
  if (!v) return base::fail(v.error());
  if (!v->is_array()) {
    return base::fail(base::Error(base::json::kInvalid, "json: the answer is not an array"));
  }
  std::vector<std::pair<std::string, row>> out;
  for (const auto& el : *v) {
    base::json::Reader r(el);
    std::string id = r.str("id");
    row x{r.str("name"), r.str("does")};
    if (!r.ok()) return base::fail(*r.error());
    out.emplace_back(std::move(id), std::move(x));
  }
  return out;
}

}  // namespace

bool isDoc(std::string_view path) {
  std::string lower = base::lowerASCII(path);
  return lower.ends_with(".md") || lower.ends_with(".mdx");
}

featureFacts factsOf(const Feature& f) {
  featureFacts out;
  out.id = f.id;
  out.files = static_cast<int64_t>(f.members.size());
  std::vector<std::string> paths = f.members;
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    bool da = isDoc(a), db = isDoc(b);
    if (da != db) return da;
    return a < b;
  });
  if (paths.size() > kMaxPaths) paths.resize(kMaxPaths);
  out.paths = std::move(paths);
  out.outward = f.outward;
  return out;
}

std::string featurePrompt(const std::vector<featureFacts>& facts) {
  Value list = Value::array();
  for (const auto& f : facts) list.push_back(toJSON(f));
  return "You are naming the parts of a software repository for the person who works in it.\n"
         "Each item below is a cluster of files that change together and import each other.\n"
         "For every id, answer with the name a developer on this team would say out loud\n"
         "— not the folder name — and one short line saying what it is for.\n"
         "\n"
         "Rules:\n"
         "- answer with JSON only: [{\"id\":\"...\",\"name\":\"...\",\"does\":\"...\"}]\n"
         "- use every id exactly once, and invent none\n"
         "- `does` is one sentence, under 90 characters, no marketing\n"
         "- name in the language the repository's docs are written in\n"
         "\n" +
         base::json::encodeIndent(list);
}

base::Result<Doc> NameFeatures(const base::Context& ctx, const Summarizer& s, const Doc& doc) {
  std::vector<featureFacts> facts;
  std::set<std::string, std::less<>> asked;
  collectAsked(doc.features, facts, asked);
  if (facts.empty()) return doc;

  auto answer = s.Summarize(ctx, featurePrompt(facts));
  if (!answer) return base::fail(answer.error());
  auto rows = decodeRows(jsonPayload(*answer));
  if (!rows) {
    return base::fail(
        base::Error::wrapping("the model did not answer with the JSON it was asked for (" +
                                  rows.error().message() + "); it said: " + firstWords(*answer),
                              rows.error()));
  }
  std::map<std::string, row, std::less<>> accepted;
  for (auto& [id, r] : *rows) {
    if (id.empty() || !asked.contains(id) || base::trim(r.name).empty()) continue;
    accepted.insert_or_assign(std::move(id), std::move(r));
  }
  Doc out = doc;
  applyRows(out.features, accepted);
  return out;
}

}  // namespace runner::digest
