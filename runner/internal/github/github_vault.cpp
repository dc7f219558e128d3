#include "runner/internal/github/github_vault.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <map>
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
  g_clear_error(&err);
  return base::errorf("keyring: {}: {}", op, text);
}

// The session bus that libsecret shares must not end the process when it goes away: GLib's
// default for that connection would.
void keepProcessOnBusLoss() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn == nullptr) {
      g_clear_error(&err);
      return;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    g_object_unref(conn);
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
  keepProcessOnBusLoss();
  GError* err = nullptr;
  secret_password_clear_sync(tokenSchema(), nullptr, &err, "host", host.c_str(), "login",
                             login.c_str(), nullptr);
  if (err != nullptr) return base::fail(keyringError(err, "delete"));
  if (earlier_) {
    // A copy in the file may be left from a run without a keyring.
    if (auto old = earlier_->Get(ctx, host, login)) (void)earlier_->Delete(ctx, host, login);
  }
  return {};
}

base::Result<std::string> keyringVault::Get(const base::Context& ctx, const std::string& host,
                                            const std::string& login) {
  keepProcessOnBusLoss();
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(tokenSchema(), nullptr, &err, "host", host.c_str(),
                                              "login", login.c_str(), nullptr);
  if (err != nullptr) return base::fail(keyringError(err, "read"));
  if (secret != nullptr) {
    std::string token(secret);
    secret_password_free(secret);
    return token;
  }
  if (earlier_) return earlier_->Get(ctx, host, login);
  return base::fail(base::Error(kNotInVault));
}

base::Status keyringVault::Set(const base::Context& ctx, const std::string& host,
                               const std::string& login, const std::string& token) {
  keepProcessOnBusLoss();
  GError* err = nullptr;
  std::string label = "Vemora GitHub token for " + login + " on " + host;
  gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           token.c_str(), nullptr, &err, "host", host.c_str(),
                                           "login", login.c_str(), nullptr);
  if (!ok || err != nullptr) return base::fail(keyringError(err, "store"));
  if (earlier_) {
    if (auto old = earlier_->Get(ctx, host, login)) (void)earlier_->Delete(ctx, host, login);
  }
  return {};
}

bool secretServiceAnswers() {
  // A connection of its own, so the answer follows the session bus the environment names now.
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (conn == nullptr) {
    g_clear_error(&err);
    return false;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  bool answered = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&err);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return answered;
}

std::shared_ptr<tokenVault> systemTokenVault(VaultPath filePath) {
  auto file = std::make_shared<fileVault>(std::move(filePath));
  if (secretServiceAnswers()) return std::make_shared<keyringVault>(file);
  return file;
}

}  // namespace runner::github
