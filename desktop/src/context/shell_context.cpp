#include "desktop/src/context/shell_context.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <exception>

namespace desktop::context {

namespace {

constexpr uint32_t kIconSize = 32;

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBody{22, 26, 36};      // near-black, slightly blue
constexpr Rgb kAccent{255, 138, 31};  // orange

constexpr bool inRoundedSquare(int x, int y) {
  // Doubled coordinates of the pixel centre; the square covers [2, 30) with corner radius 6.
  int cx = 2 * x + 1, cy = 2 * y + 1;
  if (cx < 4 || cx >= 60 || cy < 4 || cy >= 60) return false;
  int kx = cx < 16 ? 16 : (cx > 48 ? 48 : cx);
  int ky = cy < 16 ? 16 : (cy > 48 ? 48 : cy);
  return (cx - kx) * (cx - kx) + (cy - ky) * (cy - ky) <= 12 * 12;
}

// An upward caret two pixels thick, apex at (cx, top).
constexpr bool inCaret(int x, int y, int cx, int top) {
  int dy = y - top;
  if (dy < 0 || dy > 3) return false;
  int dx = x < cx ? cx - x : x - cx;
  return dx == dy || dx == dy - 1;
}

constexpr bool inMouth(int x, int y) { return y >= 20 && y <= 21 && x >= 14 && x <= 17; }

constexpr std::array<uint8_t, kIconSize * kIconSize * 4> drawIcon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < static_cast<int>(kIconSize); ++y) {
    for (int x = 0; x < static_cast<int>(kIconSize); ++x) {
      Rgb c = kWhite;
      if (inRoundedSquare(x, y)) {
        c = kBody;
        if (inCaret(x, y, 11, 11) || inCaret(x, y, 20, 11) || inMouth(x, y)) c = kAccent;
      }
      size_t i = (static_cast<size_t>(y) * kIconSize + static_cast<size_t>(x)) * 4;
      px[i] = c.r;
      px[i + 1] = c.g;
      px[i + 2] = c.b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = drawIcon();

struct BuilderJob {
  PageAssets assets;
  ContextInputs inputs;
  std::optional<ShellContext> result;
  std::string error;
};

void* runBuilder(void* arg) {
  auto* job = static_cast<BuilderJob*>(arg);
  // Nothing may leave the thread as an exception.
  try {
    job->result.emplace(build_app_context(std::move(job->assets), std::move(job->inputs)));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Image default_window_icon() { return Image{kIconSize, kIconSize, kIconPixels}; }

ShellContext build_app_context(PageAssets assets, ContextInputs inputs) {
  BuiltInConfig config = built_in_config(inputs.updater);
  PageAssets pages = std::move(assets);
  ProgramInfo info = program_info(config);
  std::shared_ptr<const AccessTables> access = build_access_tables(inputs.webBase);
  return ShellContext{
      .config = std::move(config),
      .assets = std::move(pages),
      .defaultWindowIcon = default_window_icon(),
      .appIcon = std::nullopt,
      .trayIcon = std::nullopt,
      .programInfo = std::move(info),
      .pattern = PagePattern::direct,
      .access = std::move(access),
      .pluginScripts = std::move(inputs.pluginScripts),
  };
}

base::Result<ShellContext> build_app_context_on_thread(PageAssets assets, ContextInputs inputs) {
  BuilderJob job{std::move(assets), std::move(inputs), std::nullopt, {}};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::fail(base::sysError("thread", rc));
  int rc = pthread_attr_setstacksize(&attr, kBuilderStack);
  pthread_t tid{};
  if (rc == 0) rc = pthread_create(&tid, &attr, &runBuilder, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return base::fail(base::wrap(base::sysError("pthread_create", rc),
                                 "cannot start the context builder with an 8 MiB stack"));
  }
  pthread_join(tid, nullptr);
  if (!job.result)
    return base::fail(base::errorf("building the application context: {}", job.error));
  return std::move(*job.result);
}

}  // namespace desktop::context
