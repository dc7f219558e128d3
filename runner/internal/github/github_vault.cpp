#include "runner/internal/github/github_vault.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json.h"

namespace runner::github {
namespace {

// ---- the private file ----

using TokenMap = std::map<std::string, std::string>;

std::string entryKey(const std::string& host, const std::string& login) {
  return host + ":" + login;
}

base::Result<TokenMap> readTokens(const std::string& path) {
  auto text = base::fs::readFile(path);
  if (!text) {
    if (text.error().is(base::kNotExist)) return TokenMap{};
    return base::fail(text.error());
  }
  auto v = base::json::parse(*text);
  if (!v) return base::fail(base::wrapf(v.error(), "{}: {}", path));
  if (v->is_null()) return TokenMap{};
  if (!v->is_object())
    return base::fail(base::errorf(base::json::kInvalid, "{}: not an object", path));
  TokenMap out;
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) {
      return base::fail(base::errorf(base::json::kInvalid, "{}: member {} is not a string", path,
                                     base::quote(k)));
    }
    out[k] = val.get<std::string>();
  }
  return out;
}

base::Status writeTokens(const std::string& path, const TokenMap& tokens) {
  if (auto ok = base::fs::makePrivateDir(base::fs::dirName(path)); !ok) return ok;
  return base::fs::writePrivateFile(path, base::json::encode(base::json::sortedObject(tokens)));
}

// ---- the Secret Service ----

// The Secret Service client and the GLib it stands on are loaded at the vault's first use, so
// a runner that never touches the vault never maps them.
// clang-format off
#define VEMORA_SECRET_FUNCTIONS(X) \
  X(secret_password_clear_sync) \
  X(secret_password_lookup_sync) \
  X(secret_password_free) \
  X(secret_password_store_sync) \
  X(g_bus_get_sync) \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_dbus_address_get_for_bus_sync) \
  X(g_dbus_connection_new_for_address_sync) \
  X(g_dbus_connection_call_sync) \
  X(g_dbus_connection_close_sync) \
  X(g_object_unref) \
  X(g_clear_error) \
  X(g_free) \
  X(g_variant_unref)
// clang-format on

struct Secret {
#define VEMORA_SECRET_FIELD(name) decltype(&::name) name = nullptr;
  VEMORA_SECRET_FUNCTIONS(VEMORA_SECRET_FIELD)
#undef VEMORA_SECRET_FIELD
  bool loaded = false;
};

const Secret& secretLib() {
  static const Secret lib = [] {
    Secret s;
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return s;
    // Searched in libsecret and what it links: GLib, GObject and GIO.
    bool all = true;
#define VEMORA_SECRET_LOAD(name)                                  \
  s.name = reinterpret_cast<decltype(s.name)>(::dlsym(h, #name)); \
  all = all && s.name != nullptr;
    VEMORA_SECRET_FUNCTIONS(VEMORA_SECRET_LOAD)
#undef VEMORA_SECRET_LOAD
    // Loaded once for the life of the process; never closed.
    s.loaded = all;
    return s;
  }();
  return lib;
}

constexpr const char* kSchemaName = "app.vemora.GitHubToken";

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"host", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"login", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

base::Error keyringError(GError* err, std::string_view op) {
  std::string text = err != nullptr ? err->message : "no answer";
  if (err != nullptr) secretLib().g_clear_error(&err);
  return base::errorf("keyring: {}: {}", op, text);
}

// The session bus that libsecret shares must not end the process when it goes away: GLib's
// default for that connection would.
void keepProcessOnBusLoss() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* err = nullptr;
    GDBusConnection* conn = secretLib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn == nullptr) {
      secretLib().g_clear_error(&err);
      return;
    }
    secretLib().g_dbus_connection_set_exit_on_close(conn, FALSE);
    secretLib().g_object_unref(conn);
  });
}

}  // namespace

// ---- fileVault ----

base::Status fileVault::Delete(const base::Context&, const std::string& host,
                               const std::string& login) {
  std::lock_guard lk(mu_);
  auto path = path_();
  if (!path) return base::fail(path.error());
  auto tokens = readTokens(*path);
  if (!tokens) return base::fail(tokens.error());
  tokens->erase(entryKey(host, login));
  return writeTokens(*path, *tokens);
}

base::Result<std::string> fileVault::Get(const base::Context&, const std::string& host,
                                         const std::string& login) {
  std::lock_guard lk(mu_);
  auto path = path_();
  if (!path) return base::fail(path.error());
  auto tokens = readTokens(*path);
  if (!tokens) return base::fail(tokens.error());
  auto it = tokens->find(entryKey(host, login));
  if (it == tokens->end()) return base::fail(base::Error(kNotInVault));
  return it->second;
}

base::Status fileVault::Set(const base::Context&, const std::string& host, const std::string& login,
                            const std::string& token) {
  std::lock_guard lk(mu_);
  auto path = path_();
  if (!path) return base::fail(path.error());
  auto tokens = readTokens(*path);
  if (!tokens) return base::fail(tokens.error());
  (*tokens)[entryKey(host, login)] = token;
  return writeTokens(*path, *tokens);
}

// ---- keyringVault ----

base::Status keyringVault::Delete(const base::Context& ctx, const std::string& host,
                                  const std::string& login) {
  if (!secretLib().loaded) return base::fail(keyringError(nullptr, "delete"));
  keepProcessOnBusLoss();
  GError* err = nullptr;
  secretLib().secret_password_clear_sync(tokenSchema(), nullptr, &err, "host", host.c_str(),
                                         "login", login.c_str(), nullptr);
  if (err != nullptr) return base::fail(keyringError(err, "delete"));
  if (earlier_) {
    // A copy in the file may be left from a run without a keyring.
    if (auto old = earlier_->Get(ctx, host, login)) (void)earlier_->Delete(ctx, host, login);
  }
  return {};
}

base::Result<std::string> keyringVault::Get(const base::Context& ctx, const std::string& host,
                                            const std::string& login) {
  if (!secretLib().loaded) return base::fail(keyringError(nullptr, "read"));
  keepProcessOnBusLoss();
  GError* err = nullptr;
  gchar* secret = secretLib().secret_password_lookup_sync(
      tokenSchema(), nullptr, &err, "host", host.c_str(), "login", login.c_str(), nullptr);
  if (err != nullptr) return base::fail(keyringError(err, "read"));
  if (secret != nullptr) {
    std::string token(secret);
    secretLib().secret_password_free(secret);
    return token;
  }
  if (earlier_) return earlier_->Get(ctx, host, login);
  return base::fail(base::Error(kNotInVault));
}

base::Status keyringVault::Set(const base::Context& ctx, const std::string& host,
                               const std::string& login, const std::string& token) {
  if (!secretLib().loaded) return base::fail(keyringError(nullptr, "store"));
  keepProcessOnBusLoss();
  GError* err = nullptr;
  std::string label = "Vemora GitHub token for " + login + " on " + host;
  gboolean ok = secretLib().secret_password_store_sync(
      tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr, &err, "host",
      host.c_str(), "login", login.c_str(), nullptr);
  if (!ok || err != nullptr) return base::fail(keyringError(err, "store"));
  if (earlier_) {
    if (auto old = earlier_->Get(ctx, host, login)) (void)earlier_->Delete(ctx, host, login);
  }
  return {};
}

bool secretServiceAnswers() {
  if (!secretLib().loaded) return false;
  // A connection of its own, so the answer follows the session bus the environment names now.
  GError* err = nullptr;
  gchar* address = secretLib().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    secretLib().g_clear_error(&err);
    return false;
  }
  GDBusConnection* conn = secretLib().g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  secretLib().g_free(address);
  if (conn == nullptr) {
    secretLib().g_clear_error(&err);
    return false;
  }
  secretLib().g_dbus_connection_set_exit_on_close(conn, FALSE);
  GVariant* reply = secretLib().g_dbus_connection_call_sync(
      conn, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  bool answered = reply != nullptr;
  if (reply != nullptr) secretLib().g_variant_unref(reply);
  secretLib().g_clear_error(&err);
  secretLib().g_dbus_connection_close_sync(conn, nullptr, nullptr);
  secretLib().g_object_unref(conn);
  return answered;
}

namespace {

// Asks for the Secret Service at the first use rather than at start-up: the question loads
// libraries, starts GLib's bus thread and may wait seconds for an answer.
class chosenVault : public tokenVault {
 public:
  chosenVault(VaultPath path, VaultChosen told) : path_(std::move(path)), told_(std::move(told)) {}
  base::Status Delete(const base::Context& ctx, const std::string& host,
                      const std::string& login) override {
    return chosen().Delete(ctx, host, login);
  }
  base::Result<std::string> Get(const base::Context& ctx, const std::string& host,
                                const std::string& login) override {
    return chosen().Get(ctx, host, login);
  }
  std::string Kind() const override { return chosen().Kind(); }
  base::Status Set(const base::Context& ctx, const std::string& host, const std::string& login,
                   const std::string& token) override {
    return chosen().Set(ctx, host, login, token);
  }

 private:
  tokenVault& chosen() const {
    std::call_once(once_, [this] {
      auto file = std::make_shared<fileVault>(path_);
      if (secretServiceAnswers()) {
        vault_ = std::make_shared<keyringVault>(file);
      } else {
        vault_ = file;
      }
      if (told_) told_(vault_->Kind());
    });
    return *vault_;
  }

  VaultPath path_;
  VaultChosen told_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<tokenVault> vault_;
};

}  // namespace

std::shared_ptr<tokenVault> systemTokenVault(VaultPath filePath, VaultChosen chosen) {
  return std::make_shared<chosenVault>(std::move(filePath), std::move(chosen));
}

}  // namespace runner::github
