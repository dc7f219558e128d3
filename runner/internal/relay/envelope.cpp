#include <algorithm>
#include <string>
#include <vector>

#include "base/duration.h"
#include "runner/internal/relay/relay_internal.h"

namespace runner::relay {

namespace json = base::json;

std::string trimOneSlash(std::string_view s) {
  if (s.ends_with("/")) s.remove_suffix(1);
  return std::string(s);
}

std::string encodeEnvelope(const envelope& e) {
  json::Value v = json::Value::object();
  v["type"] = e.Type;
  json::omitEmpty(v, "id", e.ID);
  json::omitEmpty(v, "hubId", e.HubID);
  json::omitEmpty(v, "deviceId", e.DeviceID);
  json::omitEmpty(v, "deviceToken", e.DeviceToken);
  json::omitEmpty(v, "method", e.Method);
  json::omitEmpty(v, "path", e.Path);
  json::omitEmpty(v, "status", e.Status);
  if (!e.Headers.empty()) v["headers"] = json::sortedObject(e.Headers);
  json::omitEmpty(v, "body", e.Body);
  json::omitEmpty(v, "name", e.Name);
  json::omitEmpty(v, "os", e.OS);
  json::omitEmpty(v, "arch", e.Arch);
  if (!e.Providers.is_null()) v["providers"] = e.Providers;
  json::omitEmpty(v, "binary", e.Binary);
  if (!e.Net.is_null()) v["net"] = e.Net;
  return json::encode(v);
}

base::Result<envelope> decodeEnvelope(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->is_object()) {
    return base::fail(base::Error(json::kInvalid, "json: an envelope must be an object"));
  }
  json::Reader r(*parsed);
  envelope e;
  e.Type = r.str("type");
  e.ID = r.str("id");
  e.HubID = r.str("hubId");
  e.DeviceID = r.str("deviceId");
  e.DeviceToken = r.str("deviceToken");
  e.Method = r.str("method");
  e.Path = r.str("path");
  e.Status = r.i64("status");
  e.Headers = r.get<std::map<std::string, std::string>>("headers");
  e.Body = r.str("body");
  e.Name = r.str("name");
  e.OS = r.str("os");
  e.Arch = r.str("arch");
  if (const json::Value* p = r.raw("providers")) e.Providers = *p;
  e.Binary = r.boolean("binary");
  if (const json::Value* n = r.raw("net")) e.Net = *n;
  if (const base::Error* err = r.error()) return base::fail(*err);
  return e;
}

std::string_view buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

json::Value canonicalJSON(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    json::Value out = json::Value::object();
    for (const auto& k : keys) out[k] = canonicalJSON(v.at(k));
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(canonicalJSON(e));
    return out;
  }
  return v;
}

std::string delayText(base::Duration d) {
  if (d.count() % std::chrono::nanoseconds(std::chrono::seconds(1)).count() == 0) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return base::formatDuration(d);
}

}  // namespace runner::relay
