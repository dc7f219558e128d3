#include "desktop/src/shell/gtk_app.h"

#include <keybinder.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/src/shell/gtk_core.h"
#include "desktop/src/shell/page_script.h"

namespace desktop::shell {

void endProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

namespace gtk {

bool onX11() {
  GdkDisplay* d = gdk_display_get_default();
  return d != nullptr && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display";
}

std::string takeString(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

base::Error gerror(GError* err, std::string_view what) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return base::errorf("{}: {}", what, text);
}

GdkPixbuf* pixbufFrom(const Image& img) {
  if (img.empty() || img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4) {
    return nullptr;
  }
  auto* copy = static_cast<guchar*>(g_memdup2(img.rgba.data(), img.rgba.size()));
  return gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4,
      [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

void GtkApp::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        try {
          (*f)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "shell: posted work threw: %s\n", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

base::Status GtkApp::init() {
  g_set_prgname(info().identifier.c_str());
  if (builder().has(Plugin::GlobalShortcut) && onX11()) {
    keybinder_init();
    keybinderReady_ = true;
  }
  if (builder().has(Plugin::Notification)) notifyReady_ = notify_init(info().name.c_str());
  if (auto st = registerDeepLinks(); !st) {
    std::fprintf(stderr, "shell: deep-link registration: %s\n", st.error().message().c_str());
  }
  icon_ = pixbufFrom(config().windowIcon);
  if (icon_ != nullptr) gtk_window_set_default_icon(icon_);

  WebKitWebsiteDataManager* data = nullptr;
  if (auto p = paths()) {
    std::string dataDir = (p->appData / "webview").string();
    std::string cacheDir = (p->appCache / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                           "base-cache-directory", cacheDir.c_str(), nullptr);
  }
  context_ = data != nullptr ? webkit_web_context_new_with_website_data_manager(data)
                             : webkit_web_context_new();
  if (data != nullptr) g_object_unref(data);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkApp::onScheme, this,
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  return {};
}

int GtkApp::run(RunEventHandler onRunEvent) {
  setRunHandler(std::move(onRunEvent));
  post([this] {
    for (const auto& spec : config().windows) {
      if (auto st = createWindowMain(spec); !st) {
        std::fprintf(stderr, "shell: window %s: %s\n", spec.label.c_str(),
                     st.error().message().c_str());
      }
    }
    if (auto st = runSetup(); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
      exitCode_ = 1;
      exiting_ = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  loopEnded_ = true;
  if (restart_) {
    std::vector<char*> argv;
    std::vector<std::string> args = startArgs();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "shell: restart failed\n");
  }
  return exitCode_;
}

void GtkApp::beginExit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  exitCode_ = code;
  restart_ = restart;
  dispatchRunEvent(RunEvent{RunEvent::Kind::ExitRequested, code});
  dispatchRunEvent(RunEvent{RunEvent::Kind::Exit, code});
  gtk_main_quit();
}

void GtkApp::exit(int code) {
  post([this, code] { beginExit(code, false); });
}

void GtkApp::restart() {
  post([this] { beginExit(0, true); });
}

void GtkApp::deliver(const std::string& webviewLabel, uint64_t document, const Json& message) {
  std::string script = deliveryScript(jsonText(message));
  post([this, webviewLabel, document, script = std::move(script)] {
    auto it = webviews_.find(webviewLabel);
    if (it == webviews_.end() || it->second->document != document) return;
    std::string world(kIpcWorld);
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(),
                                        static_cast<gssize>(script.size()), world.c_str(), nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace gtk

base::Result<GtkBuild> buildGtkApp(const Builder& builder, AppConfig config,
                                   const base::Environment& env, int argc, char** argv) {
  InstanceMessage mine = currentInstanceMessage(argc, argv);
  auto app = std::make_unique<gtk::GtkApp>(builder, std::move(config), env, mine.args);
  if (builder.has(Plugin::SingleInstance)) {
    auto dir = runtimeDir(env);
    if (!dir) return base::fail(dir.error());
    auto handed = app->claimSingleInstance(*dir, mine);
    if (!handed) return base::fail(handed.error());
    if (*handed) return GtkBuild{nullptr, true};
  }
  if (!gtk_init_check(&argc, &argv)) {
    return base::fail(base::Error("cannot open the display"));
  }
  if (auto st = app->init(); !st) return base::fail(st.error());
  return GtkBuild{std::move(app), false};
}

}  // namespace desktop::shell
