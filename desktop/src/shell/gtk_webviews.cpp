#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "desktop/src/shell/app_base.h"
#include "desktop/src/shell/gtk_core.h"
#include "desktop/src/shell/page_script.h"

namespace desktop::shell::gtk {

namespace {

bool isWebScheme(std::string_view url) {
  std::string s = urlScheme(url);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

std::atomic<uint64_t> gDocuments{0};

}  // namespace

base::Status GtkApp::createChildWebview(std::string_view windowLabel,
                                        const ChildWebviewSpec& spec) {
  std::string wl(windowLabel);
  return onMainStatus([this, wl, spec]() -> base::Status {
    auto it = windows_.find(wl);
    if (it == windows_.end()) return base::fail(noWindow(wl));
    if (spec.label.empty() || webviews_.contains(spec.label) || windows_.contains(spec.label)) {
      return base::fail(
          base::errorf("a webview with label {} already exists", base::quote(spec.label)));
    }
    Wv* v = makeWebview(spec.label, wl, true);
    v->bounds = spec.bounds;
    v->onNavigation = spec.onNavigation;
    gtk_overlay_add_overlay(GTK_OVERLAY(it->second->overlay), GTK_WIDGET(v->view));
    gtk_widget_show(GTK_WIDGET(v->view));
    loadPage(*v, spec.page);
    return {};
  });
}

bool GtkApp::hasWebview(std::string_view label) const {
  std::string l(label);
  return onMain<bool>([this, l] { return webviews_.contains(l); }, false);
}

base::Status GtkApp::withWv(std::string_view label, std::function<base::Status(Wv&)> fn) {
  std::string l(label);
  return onMainStatus([this, l, fn = std::move(fn)]() -> base::Status {
    auto it = webviews_.find(l);
    if (it == webviews_.end()) return base::fail(noWebview(l));
    return fn(*it->second);
  });
}

base::Status GtkApp::setWebviewBounds(std::string_view label, Rect r) {
  return withWv(label, [this, r](Wv& v) -> base::Status {
    if (!v.child) return base::fail(base::Error("a window's own webview fills the window"));
    v.bounds = r;
    if (auto w = windows_.find(v.window); w != windows_.end()) {
      gtk_widget_queue_resize(w->second->overlay);
    }
    return {};
  });
}

base::Status GtkApp::showWebview(std::string_view label) {
  return withWv(label, [](Wv& v) -> base::Status {
    gtk_widget_show(GTK_WIDGET(v.view));
    return {};
  });
}

base::Status GtkApp::hideWebview(std::string_view label) {
  return withWv(label, [](Wv& v) -> base::Status {
    gtk_widget_hide(GTK_WIDGET(v.view));
    return {};
  });
}

base::Status GtkApp::closeWebview(std::string_view label) {
  std::string l(label);
  return onMainStatus([this, l]() -> base::Status {
    auto it = webviews_.find(l);
    if (it == webviews_.end()) return base::fail(noWebview(l));
    if (!it->second->child) {
      return base::fail(base::Error("a window's own webview closes with the window"));
    }
    std::unique_ptr<Wv> v = std::move(it->second);
    webviews_.erase(it);
    router().forgetWebview(l);
    gtk_widget_destroy(GTK_WIDGET(v->view));
    return {};
  });
}

base::Status GtkApp::navigate(std::string_view label, const Page& page) {
  return withWv(label, [this, page](Wv& v) -> base::Status {
    loadPage(v, page);
    return {};
  });
}

base::Result<std::string> GtkApp::webviewUrl(std::string_view label) const {
  std::string l(label);
  return onMain<base::Result<std::string>>(
      [this, l]() -> base::Result<std::string> {
        auto it = webviews_.find(l);
        if (it == webviews_.end()) return base::fail(noWebview(l));
        const char* uri = webkit_web_view_get_uri(it->second->view);
        return std::string(uri != nullptr ? uri : "");
      },
      base::fail(base::Error("the event loop has ended")));
}

base::Status GtkApp::evalScript(std::string_view label, std::string_view script) {
  std::string s(script);
  return withWv(label, [s](Wv& v) -> base::Status {
    webkit_web_view_evaluate_javascript(v.view, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

bool GtkApp::pageMayCall(std::string_view label, std::string_view command) const {
  std::string l(label), c(command);
  return onMain<bool>(
      [this, l, c] {
        auto it = webviews_.find(l);
        if (it == webviews_.end() || it->second->failed) return false;
        const Wv& v = *it->second;
        return passesAccessCheck(c, v.window, v.label, v.committed);
      },
      false);
}

std::string GtkApp::localUrl(std::string_view path) const {
  std::string p(path);
  while (p.starts_with("/")) p.erase(0, 1);
  return pageOrigin() + "/" + p;
}

Wv* GtkApp::makeWebview(const std::string& label, const std::string& window, bool child) {
  auto v = std::make_unique<Wv>();
  v->app = this;
  v->label = label;
  v->window = window;
  v->child = child;
  v->ucm = webkit_user_content_manager_new();
  std::string world(kIpcWorld), handler(kIpcHandler);
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(v->ucm, signal.c_str(), G_CALLBACK(&GtkApp::onScriptMessage), v.get());
  webkit_user_content_manager_register_script_message_handler_in_world(v->ucm, handler.c_str(),
                                                                       world.c_str());
  auto addScript = [&](const std::string& src, const char* inWorld) {
    WebKitUserScript* s =
        inWorld != nullptr
            ? webkit_user_script_new_for_world(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, inWorld,
                                               nullptr, nullptr)
            : webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->ucm, s);
    webkit_user_script_unref(s);
  };
  addScript(ipcWorldScript(), world.c_str());
  addScript(mainWorldScript(), nullptr);
  for (const auto& s : config().pageScripts) addScript(s, nullptr);

  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", v->ucm, nullptr));
  g_object_unref(v->ucm);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(&GtkApp::onLoadChanged), v.get());
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(&GtkApp::onDecidePolicy), v.get());
  g_signal_connect(v->view, "load-failed", G_CALLBACK(&GtkApp::onLoadFailed), v.get());
  // No page opens web views of its own; links meant for new windows go through the opener.
  g_signal_connect(
      v->view, "create",
      gcb(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(v->view, "web-process-terminated",
                   gcb(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer p) {
                     auto* wv = static_cast<Wv*>(p);
                     std::fprintf(stderr, "shell: the page process of %s ended (%d)\n",
                                  wv->label.c_str(), int(r));
                   }),
                   v.get());
  Wv* raw = v.get();
  webviews_.emplace(label, std::move(v));
  return raw;
}

void GtkApp::loadPage(Wv& v, const Page& page) {
  std::string url = page.kind == Page::Kind::Local ? localUrl(page.address) : page.address;
  v.programNav = page.kind == Page::Kind::Local || urlScheme(url) == kPageScheme;
  webkit_web_view_load_uri(v.view, url.c_str());
}

void GtkApp::onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
              std::string_view(g_uri_get_host(parsed)) == kPageHost && g_uri_get_port(parsed) == -1;
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ours) {
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of this program");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  PageAnswer answer;
  if (self->config().pageHandler) {
    try {
      answer = self->config().pageHandler(path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: page answer threw: %s\n", e.what());
      answer = PageAnswer{500, {{"Content-Type", "text/plain"}}, "page answer failed"};
    }
  } else {
    answer = PageAnswer{404, {{"Content-Type", "text/plain"}}, "not found"};
  }
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, val] : answer.headers) {
    soup_message_headers_append(headers, k.c_str(), val.c_str());
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      std::string type = val.substr(0, val.find(';'));
      webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

void GtkApp::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
  auto* v = static_cast<Wv*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_object(value)) return;
  // WebKitGTK does not say which frame posted; the handler lives only in the top frame's IPC
  // world, whose script tags every message, and anything untagged counts as a sub-frame.
  JSCValue* textValue = jsc_value_object_get_property(value, "text");
  JSCValue* topValue = jsc_value_object_get_property(value, "top");
  bool ok = textValue != nullptr && jsc_value_is_string(textValue);
  bool top =
      topValue != nullptr && jsc_value_is_boolean(topValue) && jsc_value_to_boolean(topValue);
  std::string text = ok ? takeString(jsc_value_to_string(textValue)) : std::string();
  if (textValue != nullptr) g_object_unref(textValue);
  if (topValue != nullptr) g_object_unref(topValue);
  if (!ok) return;
  GtkApp* self = v->app;
  // Who calls is settled here, from what the engine knows of this view, before the queue.
  CallOrigin origin = self->originFor(v->window, v->label, v->committed, top);
  origin.document = v->document;
  if (!self->queueMessage(origin, std::move(text)))
    std::fprintf(stderr, "shell: IPC queue full, a call of %s dropped\n", v->label.c_str());
}

void GtkApp::onLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* v = static_cast<Wv*>(data);
  if (ev == WEBKIT_LOAD_STARTED) v->failed = false;
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  v->committed = uri != nullptr ? uri : "";
  v->document = ++gDocuments;
  v->programNav = false;
  v->app->router().forgetWebview(v->label);
}

gboolean GtkApp::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                              gpointer data) {
  auto* v = static_cast<Wv*>(data);
  // A load stopped by a newer one, or turned into a download or a refusal of our own, did not
  // fail for the person.
  if (error != nullptr &&
      (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
       g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))) {
    return FALSE;
  }
  v->failed = true;
  LoadFailure failure{v->label, v->window, uri != nullptr ? uri : "",
                      error != nullptr ? error->message : "the page did not load"};
  return v->app->dispatchLoadFailed(failure) ? TRUE : FALSE;
}

gboolean GtkApp::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<Wv*>(data);
  GtkApp* self = v->app;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (v->onNavigation && webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
      std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (!v->onNavigation(url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool linkClick =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  guint button = webkit_navigation_action_get_mouse_button(action);
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool pageLinks =
      self->builder().has(Plugin::Opener) && self->builder().openerSettings().pageLinks;

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (pageLinks && linkClick && button == 1 && isWebScheme(url)) (void)self->openUrl(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only the program sends a view to its own pages; a page from elsewhere cannot go there and
  // take the rights of a local page.
  if (urlScheme(url) == kPageScheme) {
    bool fromLocal = self->originFor(v->window, v->label, v->committed, true).local;
    if (!fromLocal && !v->programNav) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  bool ctrlOrShift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool metaOrAlt = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  if (pageLinks && linkClick && button == 1 && ctrlOrShift && !metaOrAlt && isWebScheme(url)) {
    (void)self->openUrl(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace desktop::shell::gtk
