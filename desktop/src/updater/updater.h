#pragma once

// The update flow: one update run at a time (`UpdateGate`), its stage broadcast to every page as
// "update://status", the person's "automatic" preference in update.json, and the dialogs and the
// notification that the run's trigger calls for.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/shell/app.h"

namespace desktop::updater {

struct UpdatePrefs {
  bool automatic = true;
};

// None when the text is not exactly one object with one boolean `automatic` (other keys
// ignored) and nothing but white space after it.
std::optional<UpdatePrefs> parse_update_prefs(std::string_view text);
std::string update_prefs_text(const UpdatePrefs& prefs);

enum class UpdateTrigger { Report, Install, Background, Interactive };

struct UpdateStage {
  enum class Kind { Idle, Checking, UpToDate, Available, Downloading, Installing, Ready, Failed };
  Kind kind = Kind::Idle;
  std::string version;               // available, downloading, installing, ready
  std::optional<std::string> notes;  // available
  std::optional<uint8_t> percent;    // downloading
  std::string message;               // failed

  static UpdateStage of(Kind k) {
    UpdateStage s;
    s.kind = k;
    return s;
  }
  static UpdateStage idle() { return {}; }
  static UpdateStage checking() { return of(Kind::Checking); }
  static UpdateStage upToDate() { return of(Kind::UpToDate); }
  static UpdateStage available(std::string v, std::optional<std::string> notes);
  static UpdateStage downloading(std::string v, std::optional<uint8_t> percent);
  static UpdateStage installing(std::string v);
  static UpdateStage ready(std::string v);
  static UpdateStage failed(std::string message);

  bool operator==(const UpdateStage&) const = default;
};

shell::Json stage_json(const UpdateStage& stage);

// The runner's count of live work, or none.
using LiveWorkCount = std::function<std::optional<uint64_t>()>;

// Managed state, one per program.
class UpdateState {
 public:
  // `program` is the file an install replaces (the running program; the runner beside it goes
  // with it).
  UpdateState(std::filesystem::path program, LiveWorkCount liveWork);

  std::mutex mu;
  UpdateStage stage;
  std::atomic<uint64_t> checkedAt{0};

  const std::filesystem::path program;
  const LiveWorkCount liveWork;
};

// Managed state: set while an update run goes on.
struct UpdateGate {
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// Managed state: the tray's "update automatically" entry, whose check mark follows the setting.
struct UpdateAutoItem {
  std::string id;
};

std::optional<std::filesystem::path> update_prefs_path(shell::Process& process);
bool auto_update_enabled(shell::Process& process);
void update_set_auto(shell::App& app, const shell::StateBag& states, bool automatic);
shell::Json current_update_status(shell::Process& process, const shell::StateBag& states);
void set_update_stage(shell::Process& process, shell::Events& events, const shell::StateBag& states,
                      const UpdateStage& stage);

void update_step(shell::App& app, const shell::StateBag& states, UpdateTrigger trigger, bool force);
// One interactive run on a blocking thread; nothing waits for it.
void check_updates_once(shell::App& app, const shell::StateBag& states);
// A first run after `first`, then one `every` after each run has ended, for the life of the
// runtime.
void run_update_schedule(shell::App& app, const shell::StateBag& states,
                         std::chrono::milliseconds first = std::chrono::seconds(30),
                         std::chrono::milliseconds every = std::chrono::hours(1));

// The texts of the dialogs.
std::string install_question_text(std::string_view version,
                                  const std::optional<std::string>& notes);
std::string restart_prompt_text(std::string_view version, std::optional<uint64_t> liveWork);

}  // namespace desktop::updater
