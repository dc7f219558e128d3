#include "runner/internal/flowfile/flowfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "core/model/decode.h"
#include "runner/internal/flowfile/laws.h"
#include "runner/internal/paths/write_beneath.h"

namespace runner::flowfile {

using base::json::omitEmpty;
using base::json::Value;
using core::model::Decoder;
using core::model::JSONPath;

namespace {

constexpr std::string_view kContractSuffix = ".flow.yaml";
constexpr std::string_view kRunSuffix = ".run.yaml";

// The order of keys in written files; a key's place here is its rank.
constexpr std::array<std::string_view, 31> kKeyOrder{
    "name",  "id",           "kind",  "blade",  "type",  "prefer",  "denyEgress", "in",
    "out",   "capabilities", "cost",  "body",   "tests", "effects", "classes",    "egress",
    "where", "blocks",       "lanes", "bodies", "board", "lane",    "run",        "cwd",
    "agent", "ask",          "go",    "at",     "say",   "until",   "when"};

size_t rank(std::string_view key) {
  auto it = std::find(kKeyOrder.begin(), kKeyOrder.end(), key);
  return static_cast<size_t>(it - kKeyOrder.begin());
}

void decodeWhen(Decoder& d, const Value& v, const JSONPath& at, When& out) {
  d.members(v, at, false, {"step", "is"}, [&](int f, const Value& m, const JSONPath& p) {
    d.text(m, p, f == 0 ? out.Step : out.Is);
  });
}

void decodeBody(Decoder& d, const Value& v, const JSONPath& at, Body& out) {
  d.members(v, at, false,
            {"lane", "run", "cwd", "agent", "ask", "go", "at", "say", "until", "when"},
            [&](int f, const Value& m, const JSONPath& p) {
              std::string* texts[] = {&out.Lane, &out.Run, &out.Cwd, &out.Agent, &out.Ask,
                                      &out.Go,   &out.At,  &out.Say, &out.Until};
              if (f < 9) return d.text(m, p, *texts[f]);
              decodeWhen(d, m, p, out.When.emplace());
            });
}

void decodeSpot(Decoder& d, const Value& v, const JSONPath& at, Spot& out) {
  d.members(v, at, false, {"x", "y"}, [&](int f, const Value& m, const JSONPath& p) {
    d.number(m, p, f == 0 ? out.X : out.Y);
  });
}

// An object of step name to record; a null member is the empty record.
template <typename T, typename F>
void decodeSteps(Decoder& d, const Value& v, const JSONPath& at, std::string_view type,
                 std::map<std::string, T>& out, F&& one) {
  if (!v.is_object()) return d.typeError(v, at, type);
  for (const auto& [step, m] : v.items()) {
    T& item = out[step];
    if (!m.is_null()) one(d, m, at.member(step), item);
    if (!d.ok()) return;
  }
}

// The three parts of a run file, strictly, into `out`. A lane table fault comes back in the lane
// table parser's own words and sets `laneFault`.
base::Status readRun(const Value& v, const JSONPath& at, bool root, RunFile& out, bool& laneFault) {
  laneFault = false;
  Decoder d(core::model::Members::kStrict);
  const Value* lanes = nullptr;
  const Value* bodies = nullptr;
  d.members(v, at, root, {"lanes", "bodies", "board"},
            [&](int f, const Value& m, const JSONPath& p) {
              if (f == 0) {
                lanes = &m;
              } else if (f == 1) {
                bodies = &m;
              } else {
                std::map<std::string, Spot> board;
                decodeSteps(d, m, p, "map[string]Spot", board, decodeSpot);
                out.Board = std::move(board);
              }
            });
  if (!d.ok()) return base::fail(d.error());
  if (lanes != nullptr) {
    auto table = core::lane::ParseRegistry(base::json::encode(*lanes));
    if (!table) {
      laneFault = true;
      return base::fail(table.error());
    }
    out.Lanes = std::move(*table);
  }
  if (bodies != nullptr) {
    std::map<std::string, Body> decoded;
    JSONPath bp = root ? JSONPath{nullptr, "bodies", -1} : at.member("bodies");
    decodeSteps(d, *bodies, bp, "map[string]Body", decoded, decodeBody);
    if (!d.ok()) return base::fail(d.error());
    out.Bodies = std::move(decoded);
  }
  return {};
}

}  // namespace

// ---- JSON forms ----

Value toJSON(const When& w) {
  Value v = Value::object();
  v["step"] = w.Step;
  v["is"] = w.Is;
  return v;
}

Value toJSON(const Body& b) {
  Value v = Value::object();
  v["lane"] = b.Lane;
  omitEmpty(v, "run", b.Run);
  omitEmpty(v, "cwd", b.Cwd);
  omitEmpty(v, "agent", b.Agent);
  omitEmpty(v, "ask", b.Ask);
  omitEmpty(v, "go", b.Go);
  omitEmpty(v, "at", b.At);
  omitEmpty(v, "say", b.Say);
  omitEmpty(v, "until", b.Until);
  if (b.When) v["when"] = toJSON(*b.When);
  return v;
}

Value toJSON(const Spot& s) {
  Value v = Value::object();
  v["x"] = s.X;
  v["y"] = s.Y;
  return v;
}

Value toJSON(const RunFile& r) {
  Value v = Value::object();
  v["lanes"] = core::lane::toJSON(r.Lanes);
  if (r.Bodies) {
    Value bodies = Value::object();
    for (const auto& [step, b] : *r.Bodies) bodies[step] = toJSON(b);
    v["bodies"] = std::move(bodies);
  } else {
    v["bodies"] = nullptr;
  }
  if (!r.Board.empty()) {
    Value board = Value::object();
    for (const auto& [step, s] : r.Board) board[step] = toJSON(s);
    v["board"] = std::move(board);
  }
  return v;
}

Value toJSON(const Pair& p) {
  Value v = Value::object();
  v["name"] = p.Name;
  v["flow"] = core::schema::toJSON(p.Flow);
  v["run"] = toJSON(p.Run);
  return v;
}

base::Result<Pair> pairFromJSON(const Value& v) {
  Pair pair;
  // A pair sent without bodies has none, which is not the same as an empty set.
  pair.Run.Bodies.reset();
  Decoder d(core::model::Members::kStrict);
  std::optional<base::Error> inner;
  const JSONPath top;
  d.members(v, top, true, {"name", "flow", "run"}, [&](int f, const Value& m, const JSONPath& p) {
    if (f == 0) return d.text(m, p, pair.Name);
    if (inner) return;  // only the first fault is told
    if (f == 1) {
      auto flow = core::schema::Parse(base::json::encode(m));
      if (!flow) {
        inner.emplace(flow.error());
        return;
      }
      pair.Flow = std::move(*flow);
      return;
    }
    bool laneFault = false;
    if (auto st = readRun(m, p, false, pair.Run, laneFault); !st) inner.emplace(st.error());
  });
  if (!d.ok()) return base::fail(d.error());
  if (inner) return base::fail(*inner);
  return pair;
}

// ---- names and paths ----

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  auto lowerOrDigit = [](char c) { return base::isLower(c) || base::isDigit(c); };
  if (!lowerOrDigit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

std::string ContractPath(std::string_view folder, std::string_view name) {
  return base::fs::join(folder, std::string(name) + std::string(kContractSuffix));
}

std::string RunPath(std::string_view folder, std::string_view name) {
  return base::fs::join(folder, std::string(name) + std::string(kRunSuffix));
}

// ---- reading ----

base::Result<std::vector<std::string>> List(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = base::fs::readDir(folder);
  if (!entries) {
    if (entries.error().is(base::kNotExist)) return names;
    return base::fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !e.name.ends_with(kContractSuffix)) continue;
    std::string name = e.name.substr(0, e.name.size() - kContractSuffix.size());
    if (ValidName(name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<Pair> Load(const std::string& folder, const std::string& name) {
  Pair pair;
  pair.Name = name;
  std::string contractPath = ContractPath(folder, name);
  auto contract = base::fs::readFile(contractPath);
  if (!contract) return base::fail(base::wrapf(contract.error(), "contract: {}"));
  auto flow = core::schema::ParseFile(contractPath, *contract);
  if (!flow) return base::fail(base::wrapf(flow.error(), "contract does not parse: {}"));
  pair.Flow = std::move(*flow);

  auto run = base::fs::readFile(RunPath(folder, name));
  if (!run) {
    if (run.error().is(base::kNotExist)) return pair;
    return base::fail(base::wrapf(run.error(), "run file: {}"));
  }
  auto parsed = ParseRun(*run);
  if (!parsed) return base::fail(parsed.error());
  pair.Run = std::move(*parsed);
  return pair;
}

base::Result<RunFile> ParseRun(std::string_view data) {
  auto json = core::schema::NormaliseYAML(data);
  if (!json) return base::fail(base::wrapf(json.error(), "run file does not parse: {}"));
  auto doc = base::json::parse(*json);
  if (!doc) return base::fail(base::wrapf(doc.error(), "run file does not parse: {}"));
  RunFile run;
  bool laneFault = false;
  if (auto st = readRun(*doc, JSONPath{}, true, run, laneFault); !st) {
    if (laneFault) return base::fail(st.error());
    return base::fail(base::wrapf(st.error(), "run file does not parse: {}"));
  }
  return run;
}

// ---- writing ----

void reorder(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) reorder(e);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.get_ref<Value::object_t&>();
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(members.size());
  for (auto& [key, e] : members) {
    reorder(e);
    items.emplace_back(key, std::move(e));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    size_t ra = rank(a.first), rb = rank(b.first);
    if (ra != rb) return ra < rb;
    return ra == kKeyOrder.size() && a.first < b.first;
  });
  Value out = Value::object();
  auto& sorted = out.get_ref<Value::object_t&>();
  sorted.reserve(items.size());
  for (auto& [key, e] : items) sorted.emplace_back(std::move(key), std::move(e));
  v = std::move(out);
}

base::Result<std::string> toYAML(const Value& v) {
  // Through the JSON text, so that members left out stay out and a whole number held as a double
  // comes back as an integer (5, not 5.0).
  auto tree = base::json::parse(base::json::encode(v));
  if (!tree) return base::fail(tree.error());
  reorder(*tree);
  return base::yaml::emit(*tree, 2);
}

namespace {

// Best effort: the write error that led here is what the caller reports.
void restore(int folderFd, const std::string& name, std::string_view old, bool existed) {
  if (existed) {
    (void)paths::writeFileBeneath(folderFd, name, old);
  } else {
    (void)base::fs::unlinkBeneath(folderFd, name);
  }
}

}  // namespace

base::Status Save(const std::string& folder, const Pair& pair) {
  auto fd = base::fs::openRoot(folder);
  if (!fd) return base::fail(fd.error());
  return SaveIn(fd->get(), pair);
}

base::Status SaveIn(int folderFd, const Pair& pair) {
  if (auto issues = Check(pair); !issues.empty()) {
    std::string text = "unlawful flow: ";
    for (size_t i = 0; i < issues.size(); ++i) {
      if (i > 0) text += "; ";
      text += issues[i];
    }
    return base::fail(base::inputErr(std::move(text)));
  }
  auto contract = toYAML(core::schema::toJSON(pair.Flow));
  if (!contract) return base::fail(contract.error());
  auto run = toYAML(toJSON(pair.Run));
  if (!run) return base::fail(run.error());

  // Names only: both files are written and renamed beneath the folder's descriptor.
  std::string contractName = pair.Name + std::string(kContractSuffix);
  std::string runName = pair.Name + std::string(kRunSuffix);
  auto old = base::fs::openBeneath(folderFd, contractName, O_RDONLY | O_CLOEXEC);
  std::optional<std::string> was;
  if (old) {
    if (auto text = base::fs::readAll(old->get())) was = std::move(*text);
  }
  if (auto st = paths::writeFileBeneath(folderFd, contractName, *contract); !st) return st;
  if (auto st = paths::writeFileBeneath(folderFd, runName, *run); !st) {
    restore(folderFd, contractName, was.value_or(""), was.has_value());
    return st;
  }
  return {};
}

}  // namespace runner::flowfile
