#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>

#include "base/env.h"
#include "base/fd.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "runner/internal/docker/docker.h"

namespace runner::docker {

namespace json = base::json;
using json::Value;

namespace {

// Stops a transfer once the part of the body that is kept has arrived.
const base::ErrorKind kEnoughRead{"docker: enough of the answer read"};

constexpr size_t kErrorBody = 8192;
constexpr size_t kLogCap = 1u << 20;
constexpr size_t kListCap = 64u << 20;

Time unixTime(int64_t secs) {
  if (secs <= 0) return std::nullopt;
  return base::UnixTime(secs);
}

base::Error unreachable(const std::string& why) {
  return base::Error(ErrDaemonUnavailable, std::string(ErrDaemonUnavailable.text()) + ": " + why);
}

// Why no connection to the socket at `path` can be made, as the system says it (no such file,
// permission denied, refused); none when one can, so the transfer failed for another reason.
std::optional<std::string> connectProblem(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return "the path is too long for a socket";
  std::copy(path.begin(), path.end(), sa.sun_path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::strerror(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return std::nullopt;
  return std::strerror(errno);
}

base::Result<Value> decodeAnswer(const Answer& a, std::string_view what) {
  auto v = base::json::parse(a.body);
  if (!v) return base::fail(base::wrapf(v.error(), "docker: unreadable {}: {}", what));
  return v;
}

std::string segment(std::string_view s) { return base::http::segmentEscape(s); }

}  // namespace

std::vector<std::string> wellKnownSockets(std::string_view home) {
  auto under = [&](std::string_view rel) {
    return home.empty() ? std::string(rel) : std::string(home) + "/" + std::string(rel);
  };
  return {"/var/run/docker.sock", under(".docker/run/docker.sock"),
          under(".colima/default/docker.sock"), under(".rd/docker.sock")};
}

std::string firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) return p;
  }
  return {};
}

std::string NoSocketReason(const std::function<std::string(std::string_view name)>& settings,
                           std::string_view home) {
  constexpr std::string_view kHint = "; set VEMORA_DOCKER_SOCKET to the engine's socket";
  if (std::string host = base::trim(settings("DOCKER_HOST")); !host.empty()) {
    return fmt::format(
        "DOCKER_HOST {} names no unix socket, the only way this runner reaches the "
        "engine{}",
        base::quote(host), kHint);
  }
  return fmt::format("no docker socket on this machine (tried {}){}",
                     fmt::join(wellKnownSockets(home), ", "), kHint);
}

std::string SocketPath(const std::function<std::string(std::string_view name)>& settings,
                       std::string_view home) {
  if (std::string v = base::trim(settings("VEMORA_DOCKER_SOCKET")); !v.empty()) return v;
  if (std::string host = base::trim(settings("DOCKER_HOST")); !host.empty()) {
    constexpr std::string_view kUnix = "unix://";
    return host.starts_with(kUnix) ? host.substr(kUnix.size()) : std::string();
  }
  return firstExisting(wellKnownSockets(home));
}

bool validName(std::string_view s) {
  if (s.empty() || !base::isAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return base::isAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool validImageRef(std::string_view s) {
  if (s.empty()) return false;
  bool chars = std::all_of(s.begin(), s.end(), [](char c) {
    return base::isAlnum(c) || c == '.' || c == '_' || c == '/' || c == ':' || c == '@' || c == '-';
  });
  if (!chars) return false;
  for (const auto& seg : base::split(s, '/')) {
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

namespace {

base::Status checked(bool ok, std::string_view what, std::string_view s) {
  if (ok) return {};
  return base::fail(base::inputErr(fmt::format("docker: invalid {} {}", what, base::quote(s))));
}

}  // namespace

base::Status checkContainerId(std::string_view id) {
  return checked(validName(id), "container id", id);
}
base::Status checkVolumeName(std::string_view name) {
  return checked(validName(name), "volume name", name);
}
base::Status checkImageRef(std::string_view ref) {
  return checked(validImageRef(ref), "image reference", ref);
}

std::string timeText(const Time& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::formatRFC3339Nano(*t, base::Zone::kUTC);
}

Container containerFrom(const Value& e) {
  Container c;
  c.id = json::strAt(e, "Id").substr(0, 12);
  if (const Value& names = json::arrayAt(e, "Names"); !names.empty()) {
    const Value& first = names.front();
    std::string n = first.is_string() ? first.get<std::string>() : std::string();
    c.name = n.starts_with('/') ? n.substr(1) : n;
  }
  c.image = json::strAt(e, "Image");
  c.state = json::strAt(e, "State");
  c.status = json::strAt(e, "Status");
  std::set<std::tuple<int64_t, int64_t, std::string>> seen;
  for (const Value& p : json::arrayAt(e, "Ports")) {
    Port port{json::i64At(p, "PublicPort"), json::i64At(p, "PrivatePort"), json::strAt(p, "Type")};
    if (port.host == 0) continue;
    if (!seen.emplace(port.host, port.container, port.proto).second) continue;
    c.ports.push_back(std::move(port));
  }
  c.createdAt = unixTime(json::i64At(e, "Created"));
  return c;
}

Image imageFrom(const Value& e) {
  Image i;
  std::string id = json::strAt(e, "Id");
  if (id.starts_with("sha256:")) id.erase(0, 7);
  i.id = id.substr(0, 12);
  for (const Value& t : json::arrayAt(e, "RepoTags")) {
    if (!t.is_string()) continue;
    std::string tag = t.get<std::string>();
    if (tag.empty() || tag == "<none>:<none>") continue;
    i.tags.push_back(std::move(tag));
  }
  i.dangling = i.tags.empty();
  i.size = json::i64At(e, "Size");
  i.inUse = json::i64At(e, "Containers");
  i.createdAt = unixTime(json::i64At(e, "Created"));
  return i;
}

Volume volumeFrom(const Value& e) {
  Volume v;
  v.name = json::strAt(e, "Name");
  v.driver = json::strAt(e, "Driver");
  v.mountpoint = json::strAt(e, "Mountpoint");
  v.anonymous = json::objectAt(e, "Labels").contains("com.docker.volume.anonymous");
  if (auto t = base::parseRFC3339(json::strAt(e, "CreatedAt")); t) v.createdAt = *t;
  return v;
}

Value toJSON(const Container& c) {
  Value v = Value::object();
  v["id"] = c.id;
  v["name"] = c.name;
  v["image"] = c.image;
  v["state"] = c.state;
  v["status"] = c.status;
  if (c.ports.empty()) {
    v["ports"] = nullptr;
  } else {
    Value ports = Value::array();
    for (const auto& p : c.ports) {
      Value pv = Value::object();
      pv["host"] = p.host;
      pv["container"] = p.container;
      pv["proto"] = p.proto;
      ports.push_back(std::move(pv));
    }
    v["ports"] = std::move(ports);
  }
  v["createdAt"] = timeText(c.createdAt);
  return v;
}

Value toJSON(const Image& i) {
  Value v = Value::object();
  v["id"] = i.id;
  v["tags"] = i.tags.empty() ? Value(nullptr) : Value(i.tags);
  v["dangling"] = i.dangling;
  v["size"] = i.size;
  v["inUse"] = i.inUse;
  v["createdAt"] = timeText(i.createdAt);
  return v;
}

Value toJSON(const Volume& vol) {
  Value v = Value::object();
  v["name"] = vol.name;
  v["driver"] = vol.driver;
  v["mountpoint"] = vol.mountpoint;
  v["anonymous"] = vol.anonymous;
  v["createdAt"] = timeText(vol.createdAt);
  return v;
}

Value toJSON(const Usage& u) {
  Value vols = Value::object();
  for (const auto& [name, use] : u.volumes) {
    Value e = Value::object();
    e["size"] = use.size;
    e["refCount"] = use.refCount;
    vols[name] = std::move(e);
  }
  Value v = Value::object();
  v["volumes"] = std::move(vols);
  return v;
}

base::Error daemonError(const Answer& a) {
  std::string_view body = std::string_view(a.body).substr(0, kErrorBody);
  if (auto v = base::json::parse(body); v && v->is_object()) {
    if (std::string msg = json::strAt(*v, "message"); !msg.empty())
      return base::Error("docker: " + msg);
  }
  return base::Error("docker: " + base::trim(body));
}

std::string demux(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 8) {
      out.append(s.substr(pos));
      return out;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(s.data() + pos);
    if (h[0] > 2 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
      out.append(s.substr(pos));
      return out;
    }
    size_t len = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
    pos += 8;
    size_t take = std::min(len, s.size() - pos);
    out.append(s.substr(pos, take));
    pos += take;
    if (take < len) return out;
  }
}

bool knownAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart";
}

Client::Client(std::string socket, base::Duration timeout) : socket_(std::move(socket)) {
  base::http::ClientOptions shortOpts;
  shortOpts.unixSocket = socket_;
  shortOpts.timeout = timeout;
  // The overall time-out or the caller's context bounds connecting; the socket is local.
  shortOpts.connectTimeout = timeout.count() > 0 ? timeout : std::chrono::hours(24);
  base::http::ClientOptions longOpts;
  longOpts.unixSocket = socket_;
  longOpts.connectTimeout = std::chrono::hours(24);
  short_ = std::make_shared<base::http::Client>(shortOpts);
  long_ = std::make_shared<base::http::Client>(longOpts);
}

base::Result<Answer> Client::call(const base::Context& ctx, bool longClient,
                                  const std::string& method, const std::string& path,
                                  const Value* body, size_t keep) const {
  if (socket_.empty()) return base::fail(unreachable("no docker socket on this machine"));
  base::http::ClientRequest req;
  req.method = method;
  req.url = "http://docker" + path;
  if (body != nullptr) {
    req.body = base::json::encode(*body);
    req.headers.add("Content-Type", "application/json");
  }
  Answer a;
  auto onHead = [&a](const base::http::ClientResponse& r) -> base::Status {
    a.status = r.status;
    return {};
  };
  auto onChunk = [&a, keep](std::string_view d) -> base::Status {
    size_t limit = a.status >= 300 ? kErrorBody : keep;
    size_t room = limit - std::min(limit, a.body.size());
    if (d.size() > room) {
      a.body.append(d.substr(0, room));
      a.cut = true;
      return base::fail(base::Error(kEnoughRead));
    }
    a.body.append(d);
    return {};
  };
  const auto& client = longClient ? long_ : short_;
  auto res = client->stream(ctx, req, onChunk, onHead);
  if (!res) {
    if (res.error().is(kEnoughRead)) return a;
    // The transfer's own text names the host "docker" on port 80, which no engine listens on.
    if (!ctx.done()) {
      if (auto why = connectProblem(socket_)) {
        return base::fail(unreachable(fmt::format("cannot connect to {}: {}", socket_, *why)));
      }
    }
    return base::fail(unreachable(res.error().message()));
  }
  a.status = res->status;
  return a;
}

base::Result<std::vector<Container>> Client::Containers(const base::Context& ctx) const {
  auto a = call(ctx, false, "GET", "/containers/json?all=1", nullptr, kListCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = decodeAnswer(*a, "container list");
  if (!v) return base::fail(v.error());
  if (!v->is_array())
    return base::fail(base::Error("docker: unreadable container list: not a list"));
  std::vector<Container> out;
  for (const Value& e : *v) out.push_back(containerFrom(e));
  return out;
}

base::Result<std::string> Client::Logs(const base::Context& ctx, const std::string& id,
                                       int64_t tail) const {
  if (auto s = checkContainerId(id); !s) return base::fail(s.error());
  int64_t n = tail <= 0 ? 200 : tail;
  auto a = call(ctx, false, "GET",
                fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail={}", segment(id), n),
                nullptr, kLogCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  return demux(a->body);
}

base::Status Client::Act(const base::Context& ctx, const std::string& id,
                         const std::string& action) const {
  if (!knownAction(action)) {
    return base::fail(base::Error("docker: unknown action " + base::quote(action)));
  }
  if (auto s = checkContainerId(id); !s) return s;
  // The engine gives a container 10 s to stop before it kills it: a request bounded by the
  // short client's time-out would report a stop that succeeds as unreachable.
  auto [actx, cancel] = base::withTimeout(ctx, std::chrono::seconds(30));
  auto a = call(actx, true, "POST", fmt::format("/containers/{}/{}", segment(id), action), nullptr,
                kErrorBody);
  cancel();
  if (!a) return base::fail(a.error());
  if (a->status != 200 && a->status != 204 && a->status != 304) {
    return base::fail(daemonError(*a));
  }
  return {};
}

base::Result<std::vector<Image>> Client::Images(const base::Context& ctx) const {
  auto a = call(ctx, false, "GET", "/images/json", nullptr, kListCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = decodeAnswer(*a, "image list");
  if (!v) return base::fail(v.error());
  if (!v->is_array()) return base::fail(base::Error("docker: unreadable image list: not a list"));
  std::vector<Image> out;
  for (const Value& e : *v) out.push_back(imageFrom(e));
  return out;
}

base::Result<std::vector<Volume>> Client::Volumes(const base::Context& ctx) const {
  auto a = call(ctx, false, "GET", "/volumes", nullptr, kListCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = decodeAnswer(*a, "volume list");
  if (!v) return base::fail(v.error());
  if (!v->is_object()) {
    return base::fail(base::Error("docker: unreadable volume list: not an object"));
  }
  std::vector<Volume> out;
  for (const Value& e : json::arrayAt(*v, "Volumes")) out.push_back(volumeFrom(e));
  return out;
}

base::Result<Usage> Client::Usage(const base::Context& ctx) const {
  auto [uctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(120));
  auto a = call(uctx, false, "GET", "/system/df", nullptr, kListCap);
  cancel();
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = decodeAnswer(*a, "usage report");
  if (!v) return base::fail(v.error());
  if (!v->is_object()) {
    return base::fail(base::Error("docker: unreadable usage report: not an object"));
  }
  docker::Usage u;
  for (const Value& e : json::arrayAt(*v, "Volumes")) {
    const Value* data = json::member(e, "UsageData");
    if (data == nullptr) continue;
    u.volumes[json::strAt(e, "Name")] =
        VolumeUsage{json::i64At(*data, "Size"), json::i64At(*data, "RefCount")};
  }
  return u;
}

base::Status Client::remove(const base::Context& ctx, const std::string& path) const {
  auto a = call(ctx, false, "DELETE", path, nullptr, kErrorBody);
  if (!a) return base::fail(a.error());
  if (a->status != 200 && a->status != 204) return base::fail(daemonError(*a));
  return {};
}

base::Status Client::RemoveImage(const base::Context& ctx, const std::string& id) const {
  if (auto s = checkImageRef(id); !s) return s;
  // A reference may name a repository path; its "/" stay as they are.
  return remove(ctx, "/images/" + base::http::pathEscape(id));
}

base::Status Client::RemoveVolume(const base::Context& ctx, const std::string& name) const {
  if (auto s = checkVolumeName(name); !s) return s;
  return remove(ctx, "/volumes/" + segment(name));
}

}  // namespace runner::docker
