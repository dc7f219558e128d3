#include "desktop/src/windows/quit.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "desktop/src/log/desktop_log.h"

namespace desktop::windows {

namespace {

std::atomic<uint64_t> gQuitRequests{0};

}  // namespace

QuitGate::QuitGate(QuitClock clock) : clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.sleep)
    clock_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!clock_.start)
    clock_.start = [this](std::function<void()> fn) { threads_.start(std::move(fn)); };
}

QuitGate::~QuitGate() {
  closing_ = true;
  threads_.join();
}

QuitGate& quit_gate(shell::Process& process) {
  if (auto g = process.states().tryState<QuitGate>()) return *g;
  process.states().manage(std::make_shared<QuitGate>());
  return process.states().state<QuitGate>();
}

void request_quit(shell::App& app, std::string_view reason) {
  if (!app.hasWindow("main")) {
    app.exit(0);
    return;
  }
  // Only a page granted the answer can give one: the console, an empty window or a failed load
  // would leave the person waiting for nothing.
  if (!app.pageMayCall("main", "quit_answered")) {
    log::append_desktop_log(app, "quit: no page in the window can answer (reason: " +
                                     std::string(reason) + ") — leaving now");
    app.exit(0);
    return;
  }
  QuitGate& gate = quit_gate(app);
  uint64_t seq = ++gQuitRequests;
  {
    std::lock_guard lock(gate.mu);
    gate.pending = QuitGate::Pending{seq, gate.now() + kQuitFirstWait};
  }
  ide::bring_window_forward(app, "main");
  // The shell's emit cannot fail; a main window that went meanwhile is the failed emit.
  if (!app.hasWindow("main")) {
    app.exit(0);
    return;
  }
  app.emitTo("main", "app://quit-requested", shell::Json(std::string(reason)));
  log::append_desktop_log(app,
                          "quit: asked the window first (reason: " + std::string(reason) + ")");
  gate.start([&app, &gate, seq] { wait_for_quit_answer(app, gate, seq); });
}

void wait_for_quit_answer(shell::Process& process, QuitGate& gate, uint64_t seq) {
  for (;;) {
    gate.sleep(kQuitCheckEvery);
    if (gate.closing()) return;
    bool late = false;
    {
      std::lock_guard lock(gate.mu);
      if (!gate.pending || gate.pending->seq != seq) return;
      late = gate.now() >= gate.pending->deadline;
    }
    if (late) {
      log::append_desktop_log(process, "quit: the window never answered — leaving anyway");
      process.exit(0);
      return;
    }
  }
}

void quit_answered(shell::Process& process, bool quit) {
  QuitGate& gate = quit_gate(process);
  std::optional<QuitGate::Pending> was;
  {
    std::lock_guard lock(gate.mu);
    was.swap(gate.pending);
  }
  if (!was) return;
  if (quit) {
    process.exit(0);
  } else {
    log::append_desktop_log(process, "quit: the person chose to stay");
  }
}

void quit_working(shell::Process& process) {
  QuitGate& gate = quit_gate(process);
  std::lock_guard lock(gate.mu);
  if (gate.pending) gate.pending->deadline = gate.now() + kQuitWorkingWait;
}

std::string close_hint_text(std::optional<uint64_t> shells, std::string_view hotkey) {
  std::string text = "Vemora is still running in the background — ";
  text += hotkey.empty() ? "its tray icon" : std::string(hotkey);
  text += " opens it again.";
  if (shells && *shells == 1) {
    text += " One shell keeps running.";
  } else if (shells && *shells > 1) {
    text += " " + std::to_string(*shells) + " shells keep running.";
  }
  text += " Use Quit (Ctrl+Alt+Q) to close it for good; it will ask what to do with the shells.";
  return text;
}

void offer_close_hint(shell::App& app) {
  auto runner = app.states().tryState<runner_link::RunnerState>();
  if (!runner) return;
  std::filesystem::path dir = runner->workspaces_dir.parent_path();
  if (dir.empty()) return;
  std::filesystem::path marker = dir / "close-hint-seen";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return;
  (void)shell::writeStateFile(marker, "1");
  std::string hotkey;
  {
    std::lock_guard lock(runner->palette_hotkey_mu);
    hotkey = runner->palette_hotkey;
  }
  runner->threads.start([&app, host = runner->host, token = runner->token, hotkey] {
    close_hint_dialog(app, host, token, hotkey);
  });
}

void close_hint_dialog(shell::App& app, const runner_link::RunnerHost& host,
                       const std::string& token, const std::string& hotkey) {
  auto shells = runner_link::live_work(
      runner_link::get_runner_health(host, token, runner_link::kHealthLimit));
  shell::ConfirmDialog d;
  d.title = "Vemora keeps running";
  d.text = close_hint_text(shells, hotkey);
  d.okLabel = "Got it";
  d.cancelLabel = "Quit Vemora";
  auto answer = app.confirmBlocking(d);
  if (answer && *answer) return;
  request_quit(app, "close-hint");
}

}  // namespace desktop::windows
