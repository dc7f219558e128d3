#include "runner/internal/httpapi/hub_http.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "runner/internal/agenthub/agenthub.h"
#include "runner/internal/fleet/dispatcher.h"
#include "runner/internal/harness/harness.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

using runner::fleet::Dispatcher;
using runner::workspace::Manager;

namespace {

struct builtinSeat {
  std::string_view name;
  std::string_view about;
};

// Chat drivers of the dispatcher.
constexpr std::array<builtinSeat, 3> builtinSeats = {{
    {"claude-chat", "Claude through your subscription"},
    {"codex-chat", "Codex through your subscription"},
    {"google-chat", "Gemini through your subscription"},
}};

bool isBuiltin(std::string_view name) {
  return std::any_of(builtinSeats.begin(), builtinSeats.end(),
                     [&](const builtinSeat& s) { return s.name == name; });
}

// The workspace's harness folder opened beneath it, so a ".vemora" that is a link elsewhere (or
// becomes one) offers no documents from there; while open, its /proc path names that very
// folder. A folder that does not exist is an empty one.
struct HarnessDir {
  std::optional<base::fs::Fd> fd;
  std::string path() const { return fd ? fd->procPath() : std::string(); }
};
base::Result<HarnessDir> harnessDir(const std::string& ws) {
  auto fd = base::fs::openBeneath(ws, ".vemora/harnesses", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is(base::kNotExist)) return HarnessDir{};
    return base::fail(fd.error());
  }
  return HarnessDir{std::move(*fd)};
}

void noHub(W& w) { writeErr(w, 404, "no_hub", agenthub::kNoHub.text()); }

// The hub folder of the route's workspace; answers the client itself when there is none.
std::optional<std::pair<WsDir, std::string>> hubOf(W& w, R& r, const Manager& m) {
  auto ws = resolveWorkspace(w, r, m);
  if (!ws) return std::nullopt;
  auto hub = agenthub::hubDirOf(ws->dir);
  if (!hub) {
    noHub(w);
    return std::nullopt;
  }
  return std::make_pair(std::move(*ws), std::move(*hub));
}

base::json::Value messageList(const std::vector<agenthub::Message>& msgs) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& m : msgs) arr.push_back(m.toJSON());
  return arr;
}

// An ask that also ends when the hub closes, even under a context that outlives the table.
roundtable::Ask boundTo(base::Context life, roundtable::Ask ask) {
  return [life = std::move(life), ask = std::move(ask)](const base::Context& ctx,
                                                        const std::string& prompt) {
    auto [c, cancel] = base::withCancel(ctx);
    auto reg = life.onCancel(cancel);
    auto out = ask(c, prompt);
    reg.release();
    cancel();
    return out;
  };
}

// A table never takes the runner down with it.
void reportTable(std::string_view what) {
  if (what.empty()) {
    fmt::print(stderr, "round table: unknown exception\n");
  } else {
    fmt::print(stderr, "round table: {}\n", what);
  }
}

}  // namespace

HubHttp::HubHttp(std::shared_ptr<Manager> m, std::shared_ptr<Dispatcher> disp)
    : m_(std::move(m)), disp_(std::move(disp)), tasks_(reportTable) {
  std::tie(life_, endLife_) = base::withCancel(base::Context::background());
}

HubHttp::~HubHttp() { Close(); }

void HubHttp::Close() {
  // The tables' stops end life_ between the refusal and the wait (ended here too when none runs);
  // every ask is bound to it, so the wait ends with the agents they stop.
  tasks_.close();
  endLife_();
}

HubHttp::tableStart HubHttp::startTable(roundtable::PostFunc post, roundtable::Request req) {
  if (running_->fetch_add(1) >= kMaxRunningTables) {
    running_->fetch_sub(1);
    return tableStart::kBusy;
  }
  auto started =
      tasks_.start([life = life_, endLife = endLife_, limit = tableLimit_, running = running_,
                    post = std::move(post), req = std::move(req)](std::stop_token stop) mutable {
        struct leaves {
          std::atomic<int>& n;
          ~leaves() { n.fetch_sub(1); }
        } counted{*running};
        // Only Close stops a table, and it stops them all.
        std::stop_callback onStop(stop, endLife);
        auto [ctx, cancel] = base::withTimeout(life, limit);
        auto minutes = roundtable::Run(ctx, post, std::move(req));
        cancel();
        if (!minutes) {
          (void)post("roundtable", "the table did not start: " + minutes.error().message());
        }
      });
  if (started) return tableStart::kStarted;
  running_->fetch_sub(1);
  return tableStart::kUnavailable;
}

void HubHttp::handleHubRooms(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  base::json::Value out = base::json::Value::object();
  auto hub = agenthub::hubDirOf(ws->dir);
  if (!hub) {
    out["present"] = false;
    out["rooms"] = base::json::Value::array();
    return writeJSON(w, 200, out);
  }
  struct room {
    std::string name;
    size_t count = 0;
    agenthub::Message last;
  };
  std::vector<room> rooms;
  auto names = agenthub::Rooms(*hub);
  if (!names) return writeErr(w, 500, "hub_failed", names.error().message());
  for (const auto& name : *names) {
    auto summary = rooms_.Summary(*hub, name);
    if (!summary) continue;
    rooms.push_back(room{name, summary->messages, std::move(summary->last)});
  }
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const room& a, const room& b) { return a.last.at > b.last.at; });
  base::json::Value list = base::json::Value::array();
  for (const auto& rm : rooms) {
    base::json::Value v = base::json::Value::object();
    v["name"] = rm.name;
    v["messages"] = rm.count;
    base::json::omitEmpty(v, "last", rm.last.at);
    base::json::omitEmpty(v, "lastFrom", rm.last.from);
    base::json::omitEmpty(v, "lastKind", rm.last.kind);
    list.push_back(std::move(v));
  }
  out["present"] = true;
  out["rooms"] = std::move(list);
  writeJSON(w, 200, out);
}

void HubHttp::handleHubThread(W& w, R& r) {
  auto hub = hubOf(w, r, *m_);
  if (!hub) return;
  std::string room = r.pathValue("room");
  if (auto ok = agenthub::safeName(room); !ok) {
    return writeErr(w, 400, "bad_request", ok.error().message());
  }
  auto msgs = agenthub::Thread(hub->second, room);
  if (!msgs) return writeErr(w, 500, "hub_failed", msgs.error().message());
  base::json::Value out = base::json::Value::object();
  out["messages"] = messageList(*msgs);
  writeJSON(w, 200, out);
}

void HubHttp::handleHubSay(W& w, R& r) {
  auto hub = hubOf(w, r, *m_);
  if (!hub) return;
  auto body = decodeJSON(r, {"from", "kind", "text"});
  if (refuseOversized(w, body)) return;
  std::string from, kind, text;
  if (body) {
    base::json::Reader in(*body);
    from = in.str("from");
    kind = in.str("kind");
    text = in.str("text");
    if (!in.ok()) body = base::fail(*in.error());
  }
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (base::trimView(from).empty()) from = "human";
  if (base::trimView(kind).empty()) kind = "say";
  auto msg = agenthub::Post(hub->second, r.pathValue("room"), from, kind, text,
                            std::chrono::system_clock::now());
  if (!msg) return writeErr(w, 400, "bad_request", msg.error().message());
  writeJSON(w, 200, msg->toJSON());
}

void HubHttp::handleHubSeats(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto dir = harnessDir(ws->dir);
  if (!dir) return writeErr(w, 500, "harnesses_failed", dir.error().message());
  auto list = dir->fd ? harness::List(dir->path()) : base::Result<harness::Listing>();
  if (!list) return writeErr(w, 500, "harnesses_failed", list.error().message());
  base::json::Value seats = base::json::Value::array();
  for (const auto& s : builtinSeats) {
    base::json::Value v = base::json::Value::object();
    v["name"] = s.name;
    v["builtin"] = true;
    v["about"] = s.about;
    seats.push_back(std::move(v));
  }
  for (const auto& d : list->docs) {
    base::json::Value v = base::json::Value::object();
    v["name"] = d.Name;
    v["builtin"] = false;
    base::json::omitEmpty(v, "about", d.About);
    // Only the lookup: a listing must not start the programs a cloned repository names.
    if (auto ok = d.Located(); !ok) v["ready"] = ok.error().message();
    seats.push_back(std::move(v));
  }
  base::json::Value broken = base::json::Value::array();
  for (const auto& b : list->broken) broken.push_back(b.toJSON());
  base::json::Value out = base::json::Value::object();
  out["seats"] = std::move(seats);
  out["broken"] = std::move(broken);
  writeJSON(w, 200, out);
}

roundtable::Ask HubHttp::builtinAsk(const std::string& name, const std::string& ws) const {
  return [disp = disp_, name, ws](const base::Context& ctx, const std::string& prompt) {
    return disp->AskChat(ctx, name, ws, prompt);
  };
}

base::Result<std::vector<roundtable::Seat>> HubHttp::seatsOf(
    const std::string& ws, const std::vector<std::string>& names) const {
  std::vector<roundtable::Seat> seats;
  for (const auto& raw : names) {
    std::string name = base::trim(raw);
    if (name.empty()) continue;
    if (isBuiltin(name)) {
      if (!disp_) {
        return base::fail(base::Error(name + " cannot sit down: the fleet is off on this machine"));
      }
      seats.push_back(roundtable::Seat{name, "", builtinAsk(name, ws)});
      continue;
    }
    auto dir = harnessDir(ws);
    if (dir && !dir->fd) {
      dir =
          base::fail(base::sysError("open " + base::fs::join(ws, ".vemora", "harnesses"), ENOENT));
    }
    if (!dir) {
      return base::fail(base::Error("no seat named " + name + ": " + dir.error().message()));
    }
    auto [doc, loaded] = harness::Load(dir->path(), name);
    if (!loaded) {
      return base::fail(base::Error("no seat named " + name + ": " + loaded.error().message()));
    }
    if (auto ok = doc.Installed(); !ok) {
      return base::fail(base::Error(name + " cannot sit down: " + ok.error().message()));
    }
    seats.push_back(roundtable::Seat{name, "", doc.Ask(ws)});
  }
  return seats;
}

void HubHttp::handleRoundtable(W& w, R& r) {
  auto hub = hubOf(w, r, *m_);
  if (!hub) return;
  auto body = decodeJSON(r, {"room", "question", "seats", "rounds", "summarist"});
  if (refuseOversized(w, body)) return;
  std::string room, question, summarist;
  std::vector<std::string> names;
  int64_t rounds = 0;
  if (body) {
    base::json::Reader in(*body);
    room = in.str("room");
    question = in.str("question");
    names = in.strList("seats");
    rounds = in.i64("rounds");
    summarist = in.str("summarist");
    if (!in.ok()) body = base::fail(*in.error());
  }
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (base::trimView(room).empty()) return writeErr(w, 400, "bad_request", "room is required");
  // A room that breaks the name rule would make every post of the table fail unseen.
  if (auto ok = agenthub::safeName(room); !ok) {
    return writeErr(w, 400, "bad_request", ok.error().message());
  }
  auto seats = seatsOf(hub->first.dir, names);
  if (!seats) return writeErr(w, 400, "bad_request", seats.error().message());
  if (seats->size() < 2) {
    return writeErr(w, 400, "bad_request", "a round table needs at least two participants");
  }

  std::vector<std::string> described = roundtable::Describe(*seats);
  roundtable::Request req;
  req.Question = std::move(question);
  req.Rounds = static_cast<int>(std::clamp<int64_t>(rounds, INT_MIN, INT_MAX));
  req.Summarist = std::move(summarist);
  for (auto& s : *seats) {
    s.ask = boundTo(life_, std::move(s.ask));
    req.Seats.push_back(std::move(s));
  }
  roundtable::PostFunc post = [dir = hub->second, room](const std::string& from,
                                                        const std::string& text) -> base::Status {
    auto m = agenthub::Post(dir, room, from, "say", text, std::chrono::system_clock::now());
    if (!m) return base::fail(m.error());
    return {};
  };

  switch (startTable(std::move(post), std::move(req))) {
    case tableStart::kStarted:
      break;
    case tableStart::kBusy:
      return writeErr(w, 429, "too_many_tables",
                      fmt::format("{} round tables are already running; try again when one "
                                  "has ended",
                                  kMaxRunningTables));
    case tableStart::kUnavailable:
      return writeErr(w, 503, "hub_unavailable", "the agent hub is not available on this runner");
  }

  base::json::Value out = base::json::Value::object();
  out["room"] = room;
  out["seats"] = described;
  out["rounds"] = rounds;
  writeJSON(w, 200, out);
}

std::vector<Route> HubHttp::routes() {
  Rows<HubHttp> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/hub/rooms", {on.get(&HubHttp::handleHubRooms)}},
      {"/workspaces/{id}/hub/rooms/{room}", {on.get(&HubHttp::handleHubThread), on.post(&HubHttp::handleHubSay)}},
      {"/workspaces/{id}/hub/seats", {on.get(&HubHttp::handleHubSeats)}},
      {"/workspaces/{id}/hub/roundtable", {on.post(&HubHttp::handleRoundtable)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
