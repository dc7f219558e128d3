#include "runner/internal/journal/event.h"

#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"

namespace runner::journal {
namespace json = base::json;

namespace {

bool blank(std::string_view s) { return base::trimView(s).empty(); }

base::Status refused(std::string_view law) {
  return base::fail(base::Error::wrapping(
      std::string(law) + ": " + std::string(ErrInvalidEvent.text()), base::Error(ErrInvalidEvent)));
}

bool isTime(std::string_view s) { return base::parseRFC3339(s).has_value(); }

using Fields = std::vector<std::string_view>;

const Fields kEventFields = {"id",          "at",     "source",   "kind",  "project",
                             "projectPath", "branch", "anchors",  "title", "body",
                             "ref",         "status", "decision", "park"};
const Fields kAnchorFields = {"kind", "path", "line", "selector", "url", "text", "nodeId", "ref"};
const Fields kRefFields = {"path", "offset", "runId"};
const Fields kDecisionFields = {"why", "alternatives", "risks", "role", "task", "commit"};
const Fields kParkFields = {"head", "commits", "dirty", "open", "shells", "next", "resumedAt"};
const Fields kShellFields = {"cmd", "label", "resume"};

// The object with its members renamed to the record's spelling, matched exactly or else without
// regard to case. Strict decoding refuses a member that matches no field.
base::Result<json::Value> normalized(const json::Value& v, const Fields& fields, bool strict,
                                     std::string_view where) {
  json::Value out = json::Value::object();
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return base::fail(base::Error(
        json::kInvalid, "json: cannot unmarshal " + std::string(v.type_name()) + " into " +
                            std::string(where.empty() ? "an event" : where)));
  }
  for (const auto& [k, m] : v.items()) {
    std::string_view field;
    for (std::string_view f : fields) {
      if (f == k) field = f;
    }
    for (std::string_view f : fields) {
      if (field.empty() && base::equalFold(k, f)) field = f;
    }
    if (field.empty()) {
      if (strict) {
        return base::fail(base::Error(
            json::kInvalid, "json: unknown field " + base::quote(std::string(where) + k)));
      }
      continue;
    }
    out[std::string(field)] = m;
  }
  return out;
}

// Decodes one nested record through `fill`, which reads the normalized member.
template <typename Fill>
base::Status nested(const json::Value& v, const Fields& fields, bool strict, std::string_view where,
                    Fill&& fill) {
  auto obj = normalized(v, fields, strict, where);
  if (!obj) return base::fail(obj.error());
  json::Reader r(*obj);
  fill(r);
  return r.status();
}

}  // namespace

bool ParkBody::empty() const {
  return blank(next) && commits.empty() && dirty.empty() && open.empty() && shells.empty();
}

base::Status Event::Validate() const {
  if (blank(id)) return refused("id is required");
  if (blank(source)) return refused("source is required");
  if (blank(kind)) return refused("kind is required");
  if (blank(title)) return refused("title is required");
  if (!isTime(at)) return refused("at must be RFC3339");
  if (!status.empty() && kind != "note") return refused("status belongs to notes only");
  if (!status.empty() && status != "open" && status != "doing" && status != "done" &&
      status != "dropped") {
    return refused("unknown status");
  }
  if (kind == "decision") {
    if (!decision) return refused("decision body is required");
    if (blank(decision->why)) return refused("decision.why is required");
    if (blank(decision->alternatives)) {
      return refused(
          "decision.alternatives is required — a decision without a rejected option is a diff "
          "retold");
    }
    if (FilePaths(anchors).empty()) {
      return refused("decision needs at least one file anchor — it must explain something");
    }
  }
  if (kind == "park") {
    if (!park) return refused("park body is required");
    if (park->empty()) {
      return refused(
          "park needs something to come back to — a note, a commit, a changed file, an open file "
          "or a shell");
    }
    if (!park->resumedAt.empty() && !isTime(park->resumedAt)) {
      return refused("park.resumedAt must be RFC3339");
    }
  }
  return {};
}

std::vector<std::string> FilePaths(const std::vector<Anchor>& anchors) {
  std::vector<std::string> out;
  for (const Anchor& a : anchors) {
    if (a.kind == "file" && !blank(a.path)) out.push_back(a.path);
  }
  return out;
}

json::Value toJSON(const Event& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["at"] = e.at;
  v["source"] = e.source;
  v["kind"] = e.kind;
  json::omitEmpty(v, "project", e.project);
  json::omitEmpty(v, "projectPath", e.projectPath);
  json::omitEmpty(v, "branch", e.branch);
  if (!e.anchors.empty()) {
    json::Value list = json::Value::array();
    for (const Anchor& a : e.anchors) {
      json::Value o = json::Value::object();
      o["kind"] = a.kind;
      json::omitEmpty(o, "path", a.path);
      json::omitEmpty(o, "line", a.line);
      json::omitEmpty(o, "selector", a.selector);
      json::omitEmpty(o, "url", a.url);
      json::omitEmpty(o, "text", a.text);
      json::omitEmpty(o, "nodeId", a.nodeId);
      json::omitEmpty(o, "ref", a.ref);
      list.push_back(std::move(o));
    }
    v["anchors"] = std::move(list);
  }
  v["title"] = e.title;
  json::omitEmpty(v, "body", e.body);
  if (e.ref) {
    json::Value o = json::Value::object();
    json::omitEmpty(o, "path", e.ref->path);
    json::omitEmpty(o, "offset", e.ref->offset);
    json::omitEmpty(o, "runId", e.ref->runId);
    v["ref"] = std::move(o);
  }
  json::omitEmpty(v, "status", e.status);
  if (e.decision) {
    const DecisionBody& d = *e.decision;
    json::Value o = json::Value::object();
    o["why"] = d.why;
    o["alternatives"] = d.alternatives;
    json::omitEmpty(o, "risks", d.risks);
    json::omitEmpty(o, "role", d.role);
    json::omitEmpty(o, "task", d.task);
    json::omitEmpty(o, "commit", d.commit);
    v["decision"] = std::move(o);
  }
  if (e.park) {
    const ParkBody& p = *e.park;
    json::Value o = json::Value::object();
    json::omitEmpty(o, "head", p.head);
    json::omitEmpty(o, "commits", p.commits);
    json::omitEmpty(o, "dirty", p.dirty);
    json::omitEmpty(o, "open", p.open);
    if (!p.shells.empty()) {
      json::Value list = json::Value::array();
      for (const ParkShell& s : p.shells) {
        json::Value so = json::Value::object();
        json::omitEmpty(so, "cmd", s.cmd);
        json::omitEmpty(so, "label", s.label);
        json::omitEmpty(so, "resume", s.resume);
        list.push_back(std::move(so));
      }
      o["shells"] = std::move(list);
    }
    json::omitEmpty(o, "next", p.next);
    json::omitEmpty(o, "resumedAt", p.resumedAt);
    v["park"] = std::move(o);
  }
  return v;
}

std::string encodeLine(const Event& e) { return json::encode(toJSON(e)); }

base::Result<Event> decodeEvent(const json::Value& v, bool strict) {
  if (!v.is_object()) {
    return base::fail(base::Error(
        json::kInvalid, "json: cannot unmarshal " + std::string(v.type_name()) + " into an event"));
  }
  auto obj = normalized(v, kEventFields, strict, "");
  if (!obj) return base::fail(obj.error());
  json::Reader r(*obj);
  Event e;
  e.id = r.str("id");
  e.at = r.str("at");
  e.source = r.str("source");
  e.kind = r.str("kind");
  e.project = r.str("project");
  e.projectPath = r.str("projectPath");
  e.branch = r.str("branch");
  e.title = r.str("title");
  e.body = r.str("body");
  e.status = r.str("status");
  if (auto s = r.status(); !s) return base::fail(s.error());

  if (const json::Value* list = r.raw("anchors")) {
    if (!list->is_array())
      return base::fail(base::Error(json::kInvalid, "json: anchors must be a list"));
    for (const json::Value& item : *list) {
      Anchor a;
      auto s = nested(item, kAnchorFields, strict, "anchors.", [&a](json::Reader& ar) {
        a.kind = ar.str("kind");
        a.path = ar.str("path");
        a.line = ar.i64("line");
        a.selector = ar.str("selector");
        a.url = ar.str("url");
        a.text = ar.str("text");
        a.nodeId = ar.str("nodeId");
        a.ref = ar.str("ref");
      });
      if (!s) return base::fail(s.error());
      e.anchors.push_back(std::move(a));
    }
  }
  if (const json::Value* ref = r.raw("ref")) {
    Ref out;
    auto s = nested(*ref, kRefFields, strict, "ref.", [&out](json::Reader& rr) {
      out.path = rr.str("path");
      out.offset = rr.i64("offset");
      out.runId = rr.str("runId");
    });
    if (!s) return base::fail(s.error());
    e.ref = std::move(out);
  }
  if (const json::Value* d = r.raw("decision")) {
    DecisionBody out;
    auto s = nested(*d, kDecisionFields, strict, "decision.", [&out](json::Reader& dr) {
      out.why = dr.str("why");
      out.alternatives = dr.str("alternatives");
      out.risks = dr.str("risks");
      out.role = dr.str("role");
      out.task = dr.str("task");
      out.commit = dr.str("commit");
    });
    if (!s) return base::fail(s.error());
    e.decision = std::move(out);
  }
  if (const json::Value* p = r.raw("park")) {
    ParkBody out;
    const json::Value* shells = nullptr;
    json::Value parkObj;
    auto s = nested(*p, kParkFields, strict, "park.", [&](json::Reader& pr) {
      out.head = pr.str("head");
      out.commits = pr.strList("commits");
      out.dirty = pr.strList("dirty");
      out.open = pr.strList("open");
      out.next = pr.str("next");
      out.resumedAt = pr.str("resumedAt");
      if (const json::Value* sh = pr.raw("shells")) parkObj = *sh;
    });
    if (!s) return base::fail(s.error());
    if (!parkObj.is_null()) shells = &parkObj;
    if (shells) {
      if (!shells->is_array()) {
        return base::fail(base::Error(json::kInvalid, "json: park.shells must be a list"));
      }
      for (const json::Value& item : *shells) {
        ParkShell sh;
        auto ss = nested(item, kShellFields, strict, "park.shells.", [&sh](json::Reader& sr) {
          sh.cmd = sr.str("cmd");
          sh.label = sr.str("label");
          sh.resume = sr.str("resume");
        });
        if (!ss) return base::fail(ss.error());
        out.shells.push_back(std::move(sh));
      }
    }
    e.park = std::move(out);
  }
  return e;
}

base::Result<Event> parseLine(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return base::fail(v.error());
  return decodeEvent(*v, false);
}

}  // namespace runner::journal
