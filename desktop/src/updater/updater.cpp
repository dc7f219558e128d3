#include "desktop/src/updater/updater.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "desktop/src/shell/app_base.h"
#include "desktop/src/updater/update_service.h"

namespace desktop::updater {

namespace fs = std::filesystem;
using shell::Json;

namespace {

constexpr std::string_view kStatusEvent = "update://status";

const char* kindName(UpdateStage::Kind k) {
  switch (k) {
    case UpdateStage::Kind::Idle:
      return "idle";
    case UpdateStage::Kind::Checking:
      return "checking";
    case UpdateStage::Kind::UpToDate:
      return "up-to-date";
    case UpdateStage::Kind::Available:
      return "available";
    case UpdateStage::Kind::Downloading:
      return "downloading";
    case UpdateStage::Kind::Installing:
      return "installing";
    case UpdateStage::Kind::Ready:
      return "ready";
    case UpdateStage::Kind::Failed:
      return "failed";
  }
  return "idle";
}

void showAndWait(shell::Dialogs& dialogs, shell::MessageDialog d) {
  if (dialogs.onMainThread()) {
    dialogs.showMessage(d);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  dialogs.showMessage(d, [done] { done->set_value(); });
  f.wait();
}

bool askAndWait(shell::Dialogs& dialogs, shell::ConfirmDialog d) {
  auto r = dialogs.confirmBlocking(d);
  return r && *r;
}

base::Result<context::UpdaterSettings> configuredSettings(shell::Process& process) {
  auto* shellApp = dynamic_cast<shell::AppBase*>(&process);
  if (shellApp == nullptr || !shellApp->builder().has(shell::Plugin::Updater)) {
    return base::fail(base::Error("the updater plug-in is not registered"));
  }
  const Json& all = shellApp->config().pluginSettings;
  auto it = all.find("updater");
  if (it == all.end() || !it->is_object()) {
    return base::fail(base::Error("the configuration has no updater settings"));
  }
  context::UpdaterSettings s;
  auto eps = it->find("endpoints");
  if (eps == it->end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string()) {
    return base::fail(base::Error("the configuration names no release manifest"));
  }
  s.endpoint = (*eps)[0].get<std::string>();
  auto key = it->find("pubkey");
  if (key == it->end() || !key->is_string()) {
    return base::fail(base::Error("the configuration holds no update key"));
  }
  s.pubkey = key->get<std::string>();
  return s;
}

base::Result<UpdateService> makeService(shell::Process& process, bool force) {
  auto settings = configuredSettings(process);
  if (!settings) return base::fail(settings.error());
  VersionRule rule;
  if (force) rule = [](const context::SemVer&, const context::SemVer&) { return true; };
  return UpdateService::make(*settings, process.info().version, std::move(rule));
}

std::optional<uint8_t> percentOf(uint64_t received, std::optional<uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  double p = static_cast<double>(std::min(received, *total)) / static_cast<double>(*total) * 100.0;
  return static_cast<uint8_t>(std::clamp(std::round(p), 0.0, 255.0));
}

void reportUpdateFailure(shell::App& app, const shell::StateBag& states, UpdateTrigger trigger,
                         std::string message) {
  set_update_stage(app, app, states, UpdateStage::failed(message));
  if (trigger == UpdateTrigger::Interactive) {
    showAndWait(app,
                {"Update check failed", std::move(message), shell::MessageDialog::Kind::Warning});
  }
}

bool askInstallUpdate(shell::Dialogs& dialogs, const std::string& version,
                      const std::optional<std::string>& notes) {
  return askAndWait(dialogs, {"Update available", install_question_text(version, notes),
                              "Install now", "Later", shell::MessageDialog::Kind::Info});
}

void promptRestartAfterUpdate(shell::Process& process, shell::Dialogs& dialogs,
                              const shell::StateBag& states, const std::string& version) {
  std::optional<uint64_t> live;
  if (auto st = states.tryState<UpdateState>(); st && st->liveWork) live = st->liveWork();
  if (askAndWait(dialogs, {"Update ready", restart_prompt_text(version, live), "Restart now",
                           "Later", shell::MessageDialog::Kind::Info})) {
    process.restart();
  }
}

void announceUpdateReady(shell::Process& process, shell::Dialogs& dialogs,
                         const shell::StateBag& states, const std::string& version) {
  shell::Notification n;
  n.title = fmt::format("Vemora {} is ready", version);
  n.body =
      "Installed in the background. Restart from the menu-bar cube whenever it suits \u2014 your "
      "work stays put.";
  n.sound = "mox-pop";
  if (!dialogs.notify(n)) promptRestartAfterUpdate(process, dialogs, states, version);
}

void scheduleRun(shell::App& app, const shell::StateBag& states, std::chrono::milliseconds delay,
                 std::chrono::milliseconds every) {
  app.runtime().after(delay, [&app, &states, every] {
    app.runtime().spawnBlocking([&app, &states, every] {
      update_step(app, states, UpdateTrigger::Background, false);
      scheduleRun(app, states, every, every);
    });
  });
}

}  // namespace

UpdateStage UpdateStage::available(std::string v, std::optional<std::string> notes) {
  UpdateStage s = of(Kind::Available);
  s.version = std::move(v);
  s.notes = std::move(notes);
  return s;
}
UpdateStage UpdateStage::downloading(std::string v, std::optional<uint8_t> percent) {
  UpdateStage s = of(Kind::Downloading);
  s.version = std::move(v);
  s.percent = percent;
  return s;
}
UpdateStage UpdateStage::installing(std::string v) {
  UpdateStage s = of(Kind::Installing);
  s.version = std::move(v);
  return s;
}
UpdateStage UpdateStage::ready(std::string v) {
  UpdateStage s = of(Kind::Ready);
  s.version = std::move(v);
  return s;
}
UpdateStage UpdateStage::failed(std::string message) {
  UpdateStage s = of(Kind::Failed);
  s.message = std::move(message);
  return s;
}

Json stage_json(const UpdateStage& s) {
  Json j = Json::object();
  j["kind"] = kindName(s.kind);
  switch (s.kind) {
    case UpdateStage::Kind::Available:
      j["version"] = s.version;
      j["notes"] = s.notes ? Json(*s.notes) : Json(nullptr);
      break;
    case UpdateStage::Kind::Downloading:
      j["version"] = s.version;
      j["percent"] = s.percent ? Json(*s.percent) : Json(nullptr);
      break;
    case UpdateStage::Kind::Installing:
    case UpdateStage::Kind::Ready:
      j["version"] = s.version;
      break;
    case UpdateStage::Kind::Failed:
      j["message"] = s.message;
      break;
    default:
      break;
  }
  return j;
}

std::optional<UpdatePrefs> parse_update_prefs(std::string_view text) {
  // The reader keeps the last of repeated keys, so repeats are caught while parsing.
  bool repeated = false;
  std::set<std::string> seen;
  using base::json::Value;
  auto cb = [&](int depth, Value::parse_event_t event, Value& parsed) {
    if (depth == 1 && event == Value::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && parsed == "automatic") repeated = true;
    }
    return true;
  };
  Value v = Value::parse(text.begin(), text.end(), cb, false);
  if (v.is_discarded() || repeated || !v.is_object()) return std::nullopt;
  auto it = v.find("automatic");
  if (it == v.end() || !it->is_boolean()) return std::nullopt;
  return UpdatePrefs{it->get<bool>()};
}

std::string update_prefs_text(const UpdatePrefs& prefs) {
  return prefs.automatic ? R"({"automatic":true})" : R"({"automatic":false})";
}

UpdateState::UpdateState(fs::path program_, LiveWorkCount liveWork_)
    : program(std::move(program_)), liveWork(std::move(liveWork_)) {}

std::optional<fs::path> update_prefs_path(shell::Process& process) {
  auto paths = process.paths();
  if (!paths) return std::nullopt;
  return paths->appData / "update.json";
}

bool auto_update_enabled(shell::Process& process) {
  auto path = update_prefs_path(process);
  if (!path) return true;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return true;
  auto prefs = parse_update_prefs(ss.str());
  return prefs ? prefs->automatic : true;
}

void update_set_auto(shell::App& app, const shell::StateBag& states, bool automatic) {
  if (auto path = update_prefs_path(app)) {
    (void)shell::writeStateFile(*path, update_prefs_text({automatic}));
  }
  if (auto item = states.tryState<UpdateAutoItem>())
    (void)app.setMenuItemChecked(item->id, automatic);
  app.emit(std::string(kStatusEvent), current_update_status(app, states));
}

Json current_update_status(shell::Process& process, const shell::StateBag& states) {
  UpdateStage stage;
  uint64_t checkedAt = 0;
  if (auto st = states.tryState<UpdateState>()) {
    {
      std::lock_guard lock(st->mu);
      stage = st->stage;
    }
    checkedAt = st->checkedAt.load();
  }
  bool busy = false;
  if (auto gate = states.tryState<UpdateGate>()) busy = gate->busy->load();
  Json j = Json::object();
  j["current"] = process.info().version;
  j["automatic"] = auto_update_enabled(process);
  j["stage"] = stage_json(stage);
  j["checkedAt"] = checkedAt;
  j["busy"] = busy;
  return j;
}

void set_update_stage(shell::Process& process, shell::Events& events, const shell::StateBag& states,
                      const UpdateStage& stage) {
  auto st = states.tryState<UpdateState>();
  if (!st) return;
  {
    std::lock_guard lock(st->mu);
    if (st->stage == stage) return;
    st->stage = stage;
  }
  events.emit(std::string(kStatusEvent), current_update_status(process, states));
}

std::string install_question_text(std::string_view version,
                                  const std::optional<std::string>& notes) {
  std::string text = fmt::format("Vemora {} is available.", version);
  if (notes) {
    std::string_view trimmed = base::trimUnicodeView(*notes);
    if (!trimmed.empty()) {
      text += "\n\n";
      text += trimmed;
    }
  }
  return text;
}

std::string restart_prompt_text(std::string_view version, std::optional<uint64_t> liveWork) {
  std::string live;
  if (liveWork && *liveWork > 0) {
    live = fmt::format(
        "{} {} of work keep running on the machine \u2014 shells, agents and builds survive the "
        "restart. Anything unsaved in the window does not.",
        *liveWork, *liveWork == 1 ? "piece" : "pieces");
  } else {
    live =
        "Shells and everything running in them survive the restart. Anything unsaved in the "
        "window does not.";
  }
  return fmt::format("Vemora {} is installed. Restart to start using it.\n\n{}", version, live);
}

void update_step(shell::App& app, const shell::StateBag& states, UpdateTrigger trigger,
                 bool force) {
  auto gate = states.tryState<UpdateGate>();
  if (!gate) return;
  std::shared_ptr<std::atomic<bool>> busy = gate->busy;
  if (busy->exchange(true)) return;
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(false); }
  } release{busy};

  set_update_stage(app, app, states, UpdateStage::checking());
  auto service = makeService(app, force);
  if (!service) {
    reportUpdateFailure(app, states, trigger,
                        fmt::format("Updater unavailable: {}", service.error().message()));
    return;
  }
  auto found = service->check();
  if (!found) {
    reportUpdateFailure(app, states, trigger,
                        fmt::format("Could not check for updates: {}", found.error().message()));
    return;
  }
  auto st = states.tryState<UpdateState>();
  // Unsigned in the status: a clock set before 1970 reads as 0.
  if (st) st->checkedAt.store(static_cast<uint64_t>(std::max<int64_t>(base::nowMillis(), 0)));

  if (!*found) {
    set_update_stage(app, app, states, UpdateStage::upToDate());
    if (trigger == UpdateTrigger::Interactive) {
      showAndWait(app, {"You are up to date",
                        fmt::format("Vemora {} is the latest version.", app.info().version),
                        shell::MessageDialog::Kind::Info});
    }
    return;
  }
  const ReleaseUpdate& update = **found;
  const std::string& version = update.version;
  if (trigger == UpdateTrigger::Report) {
    set_update_stage(app, app, states, UpdateStage::available(version, update.notes));
    return;
  }
  if (trigger != UpdateTrigger::Install && !auto_update_enabled(app) &&
      !askInstallUpdate(app, version, update.notes)) {
    set_update_stage(app, app, states, UpdateStage::available(version, update.notes));
    return;
  }

  set_update_stage(app, app, states, UpdateStage::downloading(version, std::nullopt));
  uint64_t received = 0;
  auto outcome = [&]() -> base::Status {
    auto bytes = service->download(update, [&](size_t chunk, std::optional<uint64_t> total) {
      received += chunk;
      set_update_stage(app, app, states,
                       UpdateStage::downloading(version, percentOf(received, total)));
    });
    if (!bytes) return base::fail(bytes.error());
    set_update_stage(app, app, states, UpdateStage::installing(version));
    if (auto s = service->verify(update, *bytes); !s) return s;
    if (!st) return base::fail(base::Error("the updater state is not registered"));
    return service->install(*bytes, st->program);
  }();
  if (!outcome) {
    std::string message =
        fmt::format("Could not install Vemora {}: {}", version, outcome.error().message());
    set_update_stage(app, app, states, UpdateStage::failed(message));
    if (trigger == UpdateTrigger::Background || trigger == UpdateTrigger::Interactive) {
      showAndWait(app, {"Update failed", message, shell::MessageDialog::Kind::Error});
    }
    return;
  }
  set_update_stage(app, app, states, UpdateStage::ready(version));
  if (trigger == UpdateTrigger::Interactive) promptRestartAfterUpdate(app, app, states, version);
  if (trigger == UpdateTrigger::Background) announceUpdateReady(app, app, states, version);
}

void check_updates_once(shell::App& app, const shell::StateBag& states) {
  app.runtime().spawnBlocking(
      [&app, &states] { update_step(app, states, UpdateTrigger::Interactive, false); });
}

void run_update_schedule(shell::App& app, const shell::StateBag& states,
                         std::chrono::milliseconds first, std::chrono::milliseconds every) {
  scheduleRun(app, states, first, every);
}

}  // namespace desktop::updater
