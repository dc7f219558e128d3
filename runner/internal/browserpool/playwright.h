#pragma once

// The pool's driver over Chromium: a small Node program of ours (pw_host.mjs, installed beside
// fh-runner) loads playwright-core from the driver folder and carries out the driver's requests,
// one JSON line each way on its standard streams. Also where the browsers and the driver live,
// whether they are present, and the installer that puts them there.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "runner/internal/browserpool/pool.h"

namespace runner::browserpool {

// The playwright-core release the driver folder holds and Install fetches.
inline constexpr std::string_view kDriverVersion = "1.66.0";

// Where the browsers and the driver live.
struct Places {
  // PLAYWRIGHT_BROWSERS_PATH when not empty, else .cache/ms-playwright in the home folder; ""
  // without a home folder.
  std::string browsers;
  // vemora/playwright in the per-user cache folder (XDG_CACHE_HOME, else .cache in the home
  // folder); "" without one.
  std::string driver;
};
// The places from the settings and the home folder given by the caller (empty: none).
Places placesFor(const base::Environment& settings, std::string_view home);
// The first folder of the browsers folder whose name begins with "chromium", or nothing.
std::optional<std::string> browsersPresent(const Places& places);
// The first driver folder that holds package/cli.js, or nothing.
std::optional<std::string> driverPresent(const Places& places);
bool ready(const Places& places);

// The port of a "DevToolsActivePort" file: its first line as a decimal above 0. With `since` set,
// a file modified more than 1 s before it is left by an earlier launch and does not count.
std::optional<int> readPort(const std::string& path, std::optional<base::SysTime> since);
// Polls the folder's "DevToolsActivePort" every 50 ms until the timeout passes.
std::optional<int> waitPortSince(const std::string& folder, base::SysTime since,
                                 std::chrono::milliseconds timeout);

// The viewport a launch asks for: 0 or less is the default 1280 x 800, and a side is at most
// kMaxViewportSide, so one request cannot have the browser allocate a surface of any size.
inline constexpr int kMaxViewportSide = 10000;
struct Viewport {
  int width = 0;
  int height = 0;
  bool operator==(const Viewport&) const = default;
};
Viewport viewportOf(const Options& options);

// Puts the driver and the browser in place without an unverified download: playwright-core comes
// through npm (pinned version, npm's integrity check, no install scripts), the browser is the
// system's signed chromium package, linked into the browsers folder.
class SystemInstaller : public Installer {
 public:
  explicit SystemInstaller(Places places, std::string chromium = "/usr/bin/chromium",
                           std::string npm = "npm")
      : places_(std::move(places)), chromium_(std::move(chromium)), npm_(std::move(npm)) {}

  base::Status Install() override;
  browserpool::Install Status() override;
  const Places& places() const { return places_; }

 private:
  Places places_;
  std::string chromium_;
  std::string npm_;
};

class HostClient;
class LinkTable;

// The longest one request waits for the browser host's answer (a launch or a page load
// included), so a host that hangs fails its calls instead of holding them.
inline constexpr base::Duration kHostCallLimit = std::chrono::seconds(60);

// Also its own installer, the system one over its places.
class PlaywrightDriver : public Driver, public Installer {
 public:
  // Profiles go to `root` joined with the session id when the pool gives none; the browsers and
  // the driver are looked for in `places`. `hostScript` empty: pw_host.mjs beside the running
  // program.
  PlaywrightDriver(std::string root, Places places, std::string hostScript = {},
                   base::Duration callLimit = kHostCallLimit);
  ~PlaywrightDriver() override;

  base::Result<ActResult> Act(const base::Context& ctx, const std::string& id,
                              const browserpool::Act& act) override;
  // Always "": the browser listens on no DevTools port; DevTools connections go through DevTools.
  std::string CDP(const std::string& id) override;
  base::Status Close(const base::Context& ctx, const std::string& id) override;
  // Carried over the host's own pipe to the browser: the browser opens no DevTools port.
  base::Result<std::unique_ptr<browserpool::DevTools>> DevTools(const std::string& id,
                                                                const std::string& target,
                                                                DevToolsSink sink) override;
  base::Status Open(const base::Context& ctx, const std::string& id,
                    const Options& options) override;
  base::Result<std::string> Read(const base::Context& ctx, const std::string& id,
                                 const ReadKind& kind) override;
  bool Ready() override;
  base::Result<browserpool::Shot> Shot(const base::Context& ctx, const std::string& id) override;
  std::string URL(const std::string& id) override;

  base::Status Install() override { return installer_.Install(); }
  browserpool::Install Status() override { return installer_.Status(); }

 private:
  base::Result<std::shared_ptr<HostClient>> ensure(const base::Context& ctx);
  base::Result<std::shared_ptr<HostClient>> page(const std::string& id);
  base::Result<base::json::Value> call(const base::Context& ctx, HostClient& pw,
                                       base::json::Value req);
  std::optional<Point> boxCenter(const base::Context& ctx, HostClient& pw, const std::string& id,
                                 const std::string& selector);

  const std::string root_;
  const Places places_;
  const std::string hostScript_;
  SystemInstaller installer_;
  const std::shared_ptr<LinkTable> links_;
  const base::Duration callLimit_;
  std::mutex startMu_;  // one host start at a time; mu_ is never held through one
  std::mutex mu_;
  std::shared_ptr<HostClient> pw_;
  std::map<std::string, bool> sessions_;
  std::map<std::string, std::string> urls_;
};

std::shared_ptr<PlaywrightDriver> NewPlaywrightDriver(std::string root, Places places);

}  // namespace runner::browserpool
