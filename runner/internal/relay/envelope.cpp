#include <algorithm>
#include <array>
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

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();

base::Error badBase64(size_t at) {
  return base::errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // One group of four characters with their input positions, so an error names the bad byte.
  char group[4];
  size_t at[4];
  size_t filled = 0;
  bool ended = false;  // a padded group was seen: nothing may follow
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return base::fail(badBase64(i));
    group[filled] = c;
    at[filled] = i;
    if (++filled < 4) continue;
    filled = 0;
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (group[k] == '=') {
        // Padding only in the last two places of a group.
        if (k < 2) return base::fail(badBase64(at[k]));
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad > 0) return base::fail(badBase64(at[k]));
      int8_t d = kDecode[static_cast<unsigned char>(group[k])];
      if (d < 0) return base::fail(badBase64(at[k]));
      n = n << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(n >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    ended = pad > 0;
  }
  if (filled != 0) return base::fail(badBase64(text.size()));
  return out;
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
