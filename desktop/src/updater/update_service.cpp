#include "desktop/src/updater/update_service.h"

#include <charconv>

#include "base/base64.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/url.h"
#include "desktop/src/updater/package.h"

namespace desktop::updater {

namespace {

using namespace std::chrono_literals;

constexpr auto kManifestLimit = 30s;
constexpr auto kDownloadLimit = std::chrono::minutes(15);
constexpr size_t kManifestMaxBytes = 1u << 20;
constexpr size_t kPackageMaxBytes = 512u << 20;

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int compareIdentifier(std::string_view a, std::string_view b) {
  bool na = allDigits(a);
  bool nb = allDigits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a == b ? 0 : (a < b ? -1 : 1);
}

bool packageAddressAllowed(std::string_view url) {
  auto parsed = base::parseAbsoluteURI(url);
  if (!parsed || parsed->host().empty()) return false;
  if (parsed->scheme() == "https") return true;
  return parsed->scheme() == "http" && parsed->hostIsLoopback();
}

}  // namespace

int compare_versions(const context::SemVer& a, const context::SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compareIdentifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

base::Result<ReleaseUpdate> parse_manifest(std::string_view body) {
  auto bad = [](std::string_view why) {
    return base::fail(base::errorf("the release manifest is not valid: {}", why));
  };
  auto v = base::json::parse(body);
  if (!v) return bad(v.error().message());
  if (!v->is_object()) return bad("it is not a JSON object");
  ReleaseUpdate u;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  if (!version) return bad("`version` is missing or not text");
  if (auto sv = context::parse_semver(*version); !sv) {
    return bad(fmt::format("`version` {}", sv.error().message()));
  }
  u.version = *version;
  if (auto it = v->find("notes"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return bad("`notes` is not text");
    u.notes = it->get<std::string>();
  }
  auto url = text("url");
  if (!url) return bad("`url` is missing or not text");
  if (!packageAddressAllowed(*url)) {
    return bad("`url` is not an https address (http only to a loopback host)");
  }
  u.url = *url;
  auto sig = text("signature");
  if (!sig) return bad("`signature` is missing or not text");
  auto sigFile = base::base64Decode(*sig);
  if (!sigFile) return bad("`signature` is not Base64");
  auto parsed = parse_signature(*sigFile);
  if (!parsed) return bad(parsed.error().message());
  u.signature = std::move(*parsed);
  return u;
}

base::Result<UpdateService> UpdateService::make(const context::UpdaterSettings& settings,
                                                std::string_view running, VersionRule rule) {
  if (auto s = context::check_updater_settings(settings); !s) return base::fail(s.error());
  auto key = parse_public_key_setting(settings.pubkey);
  if (!key) return base::fail(key.error());
  auto version = context::parse_semver(running);
  if (!version) {
    return base::fail(
        base::errorf("the running version {} is not a semantic version", base::quote(running)));
  }
  UpdateService s;
  s.endpoint_ = settings.endpoint;
  s.key_ = *key;
  s.running_ = std::move(*version);
  s.rule_ = rule ? std::move(rule) : [](const context::SemVer& r, const context::SemVer& o) {
    return compare_versions(o, r) > 0;
  };
  return s;
}

base::Result<std::optional<ReleaseUpdate>> UpdateService::check() const {
  base::http::ClientOptions opts;
  opts.timeout = kManifestLimit;
  opts.maxResponseBytes = kManifestMaxBytes;
  opts.followRedirects = true;
  base::http::Client client(opts);
  auto res = client.get(base::Context::background(), endpoint_);
  if (!res) return base::fail(res.error());
  if (res->status < 200 || res->status > 299) {
    return base::fail(base::errorf("the release manifest answered status {}", res->status));
  }
  auto update = parse_manifest(res->body);
  if (!update) return base::fail(update.error());
  auto offered = context::parse_semver(update->version);
  if (!offered || !rule_(running_, *offered)) return std::optional<ReleaseUpdate>();
  return std::optional<ReleaseUpdate>(std::move(*update));
}

base::Result<std::string> UpdateService::download(const ReleaseUpdate& update,
                                                  const Progress& progress) const {
  base::http::ClientOptions opts;
  opts.timeout = kDownloadLimit;
  opts.followRedirects = true;
  base::http::Client client(opts);
  base::http::ClientRequest req;
  req.url = update.url;
  std::optional<uint64_t> total;
  std::string bytes;
  auto onHead = [&](const base::http::ClientResponse& head) -> base::Status {
    if (head.status < 200 || head.status > 299) {
      return base::fail(base::errorf("Download request failed with status: {}", head.status));
    }
    std::string len = head.headers.get("Content-Length");
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (!len.empty() && ec == std::errc() && p == len.data() + len.size()) total = n;
    return {};
  };
  auto onChunk = [&](std::string_view chunk) -> base::Status {
    if (bytes.size() + chunk.size() > kPackageMaxBytes) {
      return base::fail(base::Error("the package is larger than 512 MiB"));
    }
    if (progress) progress(chunk.size(), total);
    bytes.append(chunk);
    return {};
  };
  auto res = client.stream(base::Context::background(), req, onChunk, onHead);
  if (!res) return base::fail(res.error());
  return bytes;
}

base::Status UpdateService::verify(const ReleaseUpdate& update, std::string_view package) const {
  return verify_signature(key_, update.signature, package);
}

base::Status UpdateService::install(std::string_view package,
                                    const std::filesystem::path& program) const {
  auto files = read_package(package);
  if (!files) return base::fail(files.error());
  return install_package(*files, program);
}

}  // namespace desktop::updater
