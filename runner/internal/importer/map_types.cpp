#include "runner/internal/importer/map_types.h"

#include <algorithm>

#include "runner/internal/langs/langs.h"

namespace runner::importer {

namespace json = base::json;

void Survey::addNode(Node n) {
  std::string id = n.id;
  nodes.insert_or_assign(std::move(id), std::move(n));
}

void Survey::addEdge(Edge e) {
  auto key = std::make_tuple(e.from, e.kind, e.to);
  edges.emplace(std::move(key), std::move(e));
}

std::string NodeID(std::string_view level, std::string_view path, std::string_view extra) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (level == kLevelPkg) return "pkg:" + std::string(extra) + ":" + p;
  if (level == kLevelSym) return "sym:" + p + "#" + std::string(extra);
  return "file:" + p;
}

std::string LangForPath(std::string_view path) { return langs::ForPath(path); }

json::Value toJSON(const Node& n) {
  json::Value v = json::Value::object();
  v["id"] = n.id;
  v["level"] = n.level;
  v["path"] = n.path;
  json::omitEmpty(v, "name", n.name);
  json::omitEmpty(v, "lang", n.lang);
  v["status"] = n.status;
  v["why"] = n.why;
  json::omitEmpty(v, "doors", n.doors);
  json::omitEmpty(v, "nonDet", n.nonDet);
  json::omitEmpty(v, "dynamic", n.dynamic);
  json::omitEmpty(v, "expanded", n.expanded);
  json::omitEmpty(v, "unknowns", n.unknowns);
  json::omitEmpty(v, "line", n.line);
  json::omitEmpty(v, "char", n.character);
  return v;
}

json::Value toJSON(const Edge& e) {
  return json::Value{{"from", e.from}, {"to", e.to}, {"kind", e.kind}};
}

json::Value toJSON(const Progress& p) {
  return json::Value{{"total", p.total}, {"mapped", p.mapped}, {"unmapped", p.unmapped}};
}

json::Value toJSON(const Decision& d) {
  return json::Value{
      {"Node", d.node}, {"Side", d.side}, {"Why", d.why}, {"By", d.by}, {"At", d.at}};
}

json::Value toJSON(const Map& m) {
  json::Value v = json::Value::object();
  v["root"] = m.root;
  json::Value nodes = json::Value::array();
  for (const auto& n : m.nodes) nodes.push_back(toJSON(n));
  v["nodes"] = std::move(nodes);
  json::Value edges = json::Value::array();
  for (const auto& e : m.edges) edges.push_back(toJSON(e));
  v["edges"] = std::move(edges);
  v["progress"] = toJSON(m.progress);
  if (!m.orphans.empty()) {
    json::Value orphans = json::Value::array();
    for (const auto& d : m.orphans) orphans.push_back(toJSON(d));
    v["orphans"] = std::move(orphans);
  }
  json::omitEmpty(v, "truncated", m.truncated);
  return v;
}

json::Value toJSON(const Group& g) {
  json::Value v = json::Value::object();
  v["name"] = g.name;
  v["does"] = g.does;
  v["packages"] = json::nullable(g.packages);
  json::omitEmpty(v, "outward", g.outward);
  return v;
}

base::Result<Node> nodeFromJSON(const json::Value& v) {
  json::Reader r(v);
  Node n;
  n.id = r.str("id");
  n.level = r.str("level");
  n.path = r.str("path");
  n.name = r.str("name");
  n.lang = r.str("lang");
  n.status = r.str("status");
  n.why = r.str("why");
  n.doors = r.strList("doors");
  n.nonDet = r.boolean("nonDet");
  n.dynamic = r.boolean("dynamic");
  n.expanded = r.boolean("expanded");
  n.unknowns = r.strList("unknowns");
  n.line = r.i64("line");
  n.character = r.i64("char");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return n;
}

base::Result<Edge> edgeFromJSON(const json::Value& v) {
  json::Reader r(v);
  Edge e;
  e.from = r.str("from");
  e.to = r.str("to");
  e.kind = r.str("kind");
  if (const base::Error* err = r.error()) return base::fail(*err);
  return e;
}

base::Result<Decision> decisionFromJSON(const json::Value& v) {
  auto fields = json::matchFields(v, {"Node", "Side", "Why", "By", "At"});
  if (!fields) return base::fail(fields.error());
  json::Reader r(*fields);
  Decision d;
  d.node = r.str("Node");
  d.side = r.str("Side");
  d.why = r.str("Why");
  d.by = r.str("By");
  d.at = r.str("At");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return d;
}

}  // namespace runner::importer
