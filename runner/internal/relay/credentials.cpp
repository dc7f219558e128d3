#include <stdlib.h>

#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/internal/control/control.h"
#include "runner/internal/relay/relay_internal.h"

namespace runner::relay {

namespace {

// A node file is a few hundred bytes; anything far larger is not one.
constexpr size_t kNodeFileLimit = 1u << 20;

bool localHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

base::Result<std::string> relayURL(std::string_view controlURL) {
  auto absolute = [] {
    return base::fail(base::Error("--control must be an absolute Vemora URL"));
  };
  auto parsed = base::parseURI(base::trimView(controlURL));
  if (!parsed) return absolute();
  const base::Url& u = *parsed;
  if (!u.hasAuthority() || u.hostAddress().empty() || u.hasUserinfo()) return absolute();

  std::string scheme = base::lowerASCII(u.scheme());
  std::string host = u.hostAddress();
  std::string wsScheme;
  if (scheme == "https" || scheme == "wss") {
    wsScheme = "wss";
  } else if (scheme == "http") {
    if (!localHost(host))
      return base::fail(base::Error("--control must use HTTPS outside localhost"));
    wsScheme = "ws";
  } else if (scheme == "ws") {
    if (!localHost(host))
      return base::fail(base::Error("--control must use WSS outside localhost"));
    wsScheme = "ws";
  } else {
    return base::fail(base::Error("--control must use HTTPS or WSS"));
  }
  std::string path(u.encodedPath());
  if (path.ends_with("/")) path.pop_back();
  return wsScheme + "://" + std::string(u.encodedHostAndPort()) + path + "/api/nodes/connect";
}

base::Result<Credentials> loadCredentials(const std::string& path) {
  auto text = base::fs::readFile(path, kNodeFileLimit);
  if (!text) return base::fail(text.error());
  auto v = base::json::parse(*text);
  if (!v) return base::fail(v.error());
  base::json::Reader r(*v);
  Credentials c;
  c.ControlURL = r.str("controlUrl");
  c.HubID = r.str("hubId");
  c.DeviceID = r.str("deviceId");
  c.DeviceToken = r.str("deviceToken");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return c;
}

std::string encodeCredentials(const Credentials& creds) {
  base::json::Value v = base::json::Value::object();
  v["controlUrl"] = creds.ControlURL;
  v["hubId"] = creds.HubID;
  v["deviceId"] = creds.DeviceID;
  v["deviceToken"] = creds.DeviceToken;
  return base::json::encodeIndent(v) + "\n";
}

base::Status saveCredentials(const std::string& path, const Credentials& creds) {
  if (auto s = base::fs::makePrivateDir(base::fs::dirName(path)); !s) return s;
  return base::fs::writePrivateFile(path, encodeCredentials(creds));
}

base::Result<std::string> DefaultStatePath(std::string_view home) {
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return base::fs::join(home, ".vemora", "node.json");
}

std::string ResolveControlURL(std::string_view control, const std::string& statePath,
                              std::string_view home) {
  if (auto flag = base::trimView(control); !flag.empty()) return std::string(flag);
  std::string path = statePath;
  if (path.empty()) path = DefaultStatePath(home).value_or("");
  if (!path.empty()) {
    if (auto creds = loadCredentials(path); creds && creds->valid()) return creds->ControlURL;
  }
  return std::string(control::kDefaultControlURL);
}

}  // namespace runner::relay
