#include "desktop/src/companion/companion_poller.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>

#include "base/http/client.h"
#include "desktop/src/companion/companion.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::companion {

using base::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kProjectsLimit = 2500ms;
constexpr auto kNotesLimit = 3000ms;
constexpr auto kWorkspacesLimit = 1500ms;
constexpr auto kStatsLimit = 1500ms;

// The parsed body of a GET, or none for any failure.
std::optional<Value> getJson(const std::string& url, const std::string& token,
                             std::chrono::milliseconds limit) {
  base::http::Client client(runner_link::client_options(limit));
  auto res = client.get(base::Context::background(), url, runner_link::bearer_headers(token));
  if (!res || res->status >= 400) return std::nullopt;
  auto body = base::json::parse(res->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string withoutTrailingSlashes(std::string_view s) {
  return std::string(trimTrailingSlashes(s));
}

}  // namespace

std::optional<runner_link::CompanionWorkspace> read_workspace(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  runner_link::CompanionWorkspace w;
  w.id = id->get<std::string>();
  w.branch = base::json::strAt(v, "branch");
  w.path = base::json::strAt(v, "path");
  w.dirty = base::json::boolAt(v, "dirty");
  return w;
}

std::optional<runner_link::CompanionSession> read_session(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto sid = v.find("sid");
  if (sid == v.end() || !sid->is_string()) return std::nullopt;
  runner_link::CompanionSession s;
  s.sid = sid->get<std::string>();
  s.scope = base::json::strAt(v, "scope");
  s.cmd = base::json::strAt(v, "cmd", "shell");
  s.busy = base::json::boolAt(v, "busy");
  s.waiting = base::json::boolAt(v, "waiting");
  s.attached = base::json::boolAt(v, "attached");
  return s;
}

std::string short_note_date(int64_t millis) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t z = millis / 86'400'000;
  if (millis % 86'400'000 < 0) --z;
  // Days since 1970-01-01 to a civil date, in 64-bit arithmetic so any such day is in range.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return fmt::format("{} {}", kMonths[month - 1], day);
}

std::optional<runner_link::CompanionNote> read_note(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto text = v.find("text");
  if (text == v.end() || !text->is_string()) return std::nullopt;
  runner_link::CompanionNote n;
  n.text = text->get<std::string>();
  auto at = v.find("updatedAt");
  if (at != v.end() && at->is_number_integer()) {
    if (at->is_number_unsigned()) {
      uint64_t u = at->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n.when = short_note_date(static_cast<int64_t>(u));
      }
    } else {
      n.when = short_note_date(at->get<int64_t>());
    }
  }
  return n;
}

std::optional<size_t> recent_project_index(std::string_view path,
                                           const std::vector<std::string>& recent) {
  if (path.empty()) return std::nullopt;
  std::string_view trimmed = trimTrailingSlashes(path);
  for (size_t i = 0; i < recent.size(); ++i) {
    std::string_view p = recent[i];
    if (p == trimmed) return i;
    if (p.size() > trimmed.size() && p.starts_with(trimmed) && p[trimmed.size()] == '/') return i;
  }
  return std::nullopt;
}

void place_recent_workspaces(std::vector<runner_link::CompanionWorkspace>& workspaces,
                             const std::vector<std::string>& recent) {
  std::vector<std::pair<size_t, size_t>> matches;  // (workspace, project)
  for (size_t i = 0; i < workspaces.size(); ++i) {
    if (auto p = recent_project_index(workspaces[i].path, recent)) matches.emplace_back(i, *p);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (size_t k = 0; k < matches.size(); ++k) {
    workspaces[matches[k].first].recent = static_cast<uint32_t>(k);
  }
}

std::optional<std::vector<runner_link::CompanionWorkspace>> fetch_workspaces(
    const runner_link::RunnerHost& host, const std::string& token) {
  auto body = getJson(host.base_url() + "/workspaces", token, kWorkspacesLimit);
  if (!body || !body->is_array()) return std::nullopt;
  std::vector<runner_link::CompanionWorkspace> out;
  for (const auto& e : *body) {
    if (auto w = read_workspace(e)) out.push_back(std::move(*w));
  }
  return out;
}

std::optional<std::vector<runner_link::CompanionSession>> fetch_live_sessions(
    const runner_link::RunnerHost& host, const std::string& token) {
  auto body = getJson(host.base_url() + "/stats", token, kStatsLimit);
  if (!body) return std::nullopt;
  const Value* sessions = base::json::member(*body, "sessions");
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  std::vector<runner_link::CompanionSession> out;
  for (const auto& e : *sessions) {
    if (auto s = read_session(e)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<std::string>> fetch_recent_projects(const runner_link::RunnerHost& host,
                                                              const std::string& token) {
  auto body = getJson(host.base_url() + "/journal/sessions?limit=120", token, kProjectsLimit);
  if (!body) return std::nullopt;
  const Value* sessions = base::json::member(*body, "sessions");
  if (sessions == nullptr || !sessions->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *sessions) {
    if (!e.is_object()) continue;
    auto p = e.find("project");
    if (p == e.end() || !p->is_string()) continue;
    std::string project = withoutTrailingSlashes(p->get<std::string>());
    if (project.empty() || std::find(out.begin(), out.end(), project) != out.end()) continue;
    out.push_back(std::move(project));
  }
  return out;
}

std::optional<std::vector<runner_link::CompanionNote>> fetch_recent_notes(
    const base::Environment& settings, std::string_view webBase) {
  auto token = load_m2m_token(settings);
  if (!token) return std::nullopt;
  auto body =
      getJson(withoutTrailingSlashes(webBase) + "/api/notes/recent?limit=8", *token, kNotesLimit);
  if (!body) return std::nullopt;
  const Value* notes = base::json::member(*body, "notes");
  if (notes == nullptr || !notes->is_array()) return std::nullopt;
  std::vector<runner_link::CompanionNote> out;
  for (const auto& e : *notes) {
    if (auto n = read_note(e)) out.push_back(std::move(*n));
  }
  return out;
}

void CompanionPoller::cycle(shell::Dialogs& dialogs, runner_link::RunnerState& state) {
  struct Count {
    uint32_t& n;
    ~Count() { ++n; }
  } count{cycle_};
  if (cycle_ % 8 == 0) {
    if (auto projects = fetch_recent_projects(state.host, state.token)) {
      recent_ = std::move(*projects);
    }
    if (auto notes = fetch_recent_notes(state.settings, state.web_base)) {
      std::lock_guard lock(state.notes_mu);
      state.notes = std::move(*notes);
    }
  }
  auto workspaces = fetch_workspaces(state.host, state.token);
  if (!workspaces) {
    state.runner_ready.store(false);
    std::lock_guard lock(state.sessions_mu);
    state.sessions.clear();
    return;
  }
  state.runner_ready.store(true);
  state.restart_streak.store(0);
  place_recent_workspaces(*workspaces, recent_);
  {
    std::lock_guard lock(state.workspaces_mu);
    state.workspaces = std::move(*workspaces);
  }
  auto sessions = fetch_live_sessions(state.host, state.token);
  if (!sessions) return;
  auto now = std::chrono::steady_clock::now();
  for (const auto& s : shell_watch::track_waiting_sessions(watch_, *sessions, now, firstPoll_)) {
    shell_watch::notify_session_waiting(dialogs, s);
  }
  std::lock_guard lock(state.sessions_mu);
  state.sessions = std::move(*sessions);
  firstPoll_ = false;
}

void poll_companion(shell::Dialogs& dialogs, runner_link::RunnerState& state,
                    const PollPause& pause) {
  CompanionPoller poller;
  do {
    poller.cycle(dialogs, state);
  } while (pause(kPollPause));
}

CompanionPollerThread::CompanionPollerThread(shell::Dialogs& dialogs,
                                             std::shared_ptr<runner_link::RunnerState> state) {
  thread_ = std::jthread([this, &dialogs, state = std::move(state)](std::stop_token st) {
    try {
      poll_companion(dialogs, *state, [this, &st](std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, st, d, [] { return false; });
        return !st.stop_requested();
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "companion poller: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "companion poller: unknown exception\n");
    }
  });
}

CompanionPollerThread::~CompanionPollerThread() { stop(); }

void CompanionPollerThread::stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void spawn_companion_poller(shell::Process& process, shell::Dialogs& dialogs,
                            std::shared_ptr<runner_link::RunnerState> state) {
  process.states().manage(std::make_shared<CompanionPollerThread>(dialogs, std::move(state)));
}

}  // namespace desktop::companion
