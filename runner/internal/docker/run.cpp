#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/http/http.h"
#include "runner/internal/docker/docker.h"

namespace runner::docker {

using base::json::Value;

namespace {

constexpr size_t kAnswerCap = 1u << 20;
constexpr size_t kExecCap = 1u << 20;
constexpr size_t kStatusBody = 8192;

std::string seg(std::string_view s) { return base::http::segmentEscape(s); }

bool isHeader(const unsigned char* h) { return h[0] <= 2 && h[1] == 0 && h[2] == 0 && h[3] == 0; }

uint32_t frameLength(const unsigned char* h) {
  return (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
}

base::Result<std::string> decodeId(const Answer& a, std::string_view what) {
  auto v = base::json::parse(a.body);
  if (v && v->is_object()) {
    auto it = v->find("Id");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  base::Error cause = v ? base::Error("no Id") : v.error();
  return base::fail(base::wrapf(cause, "docker: unreadable {}: {}", what));
}

}  // namespace

Value createBody(const RunSpec& spec) {
  Value body = Value::object();
  body["Image"] = spec.image;
  if (!spec.cmd.empty()) body["Cmd"] = spec.cmd;
  if (!spec.env.empty()) {
    Value env = Value::array();
    for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);  // std::map: sorted by key
    body["Env"] = std::move(env);
  }
  Value host = Value::object();
  if (!spec.network.empty()) host["NetworkMode"] = spec.network;
  if (!spec.restart.empty()) host["RestartPolicy"] = Value{{"Name", spec.restart}};
  if (!spec.ports.empty()) {
    Value exposed = Value::object();
    Value bindings = Value::object();
    for (const auto& p : spec.ports) {
      std::string key = std::to_string(p.container) + "/tcp";
      exposed[key] = Value::object();
      Value b = Value::object();
      b["HostIp"] = p.hostIP.empty() ? std::string("127.0.0.1") : p.hostIP;
      b["HostPort"] = std::to_string(p.host);
      bindings[key] = Value::array({std::move(b)});
    }
    body["ExposedPorts"] = std::move(exposed);
    host["PortBindings"] = std::move(bindings);
  }
  if (!spec.mounts.empty()) {
    Value binds = Value::array();
    for (const auto& m : spec.mounts) binds.push_back(m.hostPath + ":" + m.containerPath + ":ro");
    host["Binds"] = std::move(binds);
  }
  body["HostConfig"] = std::move(host);
  return body;
}

base::Result<std::string> Client::create(const base::Context& ctx, const RunSpec& spec) const {
  if (!spec.name.empty()) {
    if (auto s = checkContainerId(spec.name); !s) return base::fail(s.error());
  }
  if (auto s = checkImageRef(spec.image); !s) return base::fail(s.error());
  Value body = createBody(spec);
  auto a = call(ctx, true, "POST", "/containers/create?name=" + base::http::queryEscape(spec.name),
                &body, kAnswerCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200 && a->status != 201) return base::fail(daemonError(*a));
  return decodeId(*a, "create response");
}

base::Status Client::start(const base::Context& ctx, const std::string& id) const {
  auto a = call(ctx, true, "POST", "/containers/" + seg(id) + "/start", nullptr, kStatusBody);
  if (!a) return base::fail(a.error());
  if (a->status != 204 && a->status != 304) return base::fail(daemonError(*a));
  return {};
}

base::Result<std::string> Client::Run(const base::Context& ctx, const RunSpec& spec) const {
  auto id = create(ctx, spec);
  if (!id) return id;
  if (auto s = start(ctx, *id); !s) return base::fail(s.error());
  return id;
}

base::Result<RunResult> Client::RunOnce(const base::Context& ctx, const RunSpec& spec) const {
  auto id = create(ctx, spec);
  if (!id) return base::fail(id.error());
  struct Remover {
    const Client* c;
    base::Context ctx;
    std::string id;
    ~Remover() { (void)c->RemoveContainer(ctx, id, true); }
  } remover{this, base::withoutCancel(ctx), *id};

  if (auto s = start(ctx, *id); !s) return base::fail(s.error());
  auto a = call(ctx, true, "POST", "/containers/" + seg(*id) + "/wait", nullptr, kAnswerCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = base::json::parse(a->body);
  if (!v || !v->is_object() || !v->contains("StatusCode") || !(*v)["StatusCode"].is_number()) {
    base::Error cause = v ? base::Error("no StatusCode") : v.error();
    return base::fail(base::wrapf(cause, "docker: unreadable wait response: {}"));
  }
  RunResult r;
  r.status = (*v)["StatusCode"].get<int64_t>();
  auto logs = Logs(ctx, *id, 400);
  if (!logs) return base::fail(logs.error());
  r.logs = std::move(*logs);
  return r;
}

base::Result<std::optional<Container>> Client::FindByName(const base::Context& ctx,
                                                          const std::string& name) const {
  auto list = Containers(ctx);
  if (!list) return base::fail(list.error());
  for (auto& c : *list) {
    if (c.name == name) return std::optional<Container>(std::move(c));
  }
  return std::optional<Container>();
}

base::Status Client::RemoveContainer(const base::Context& ctx, const std::string& id,
                                     bool force) const {
  if (auto s = checkContainerId(id); !s) return s;
  std::string path = "/containers/" + seg(id) + "?v=1";
  if (force) path += "&force=1";
  auto a = call(ctx, true, "DELETE", path, nullptr, kStatusBody);
  if (!a) return base::fail(a.error());
  if (a->status != 204 && a->status != 404) return base::fail(daemonError(*a));
  return {};
}

base::Result<std::string> Client::execCreate(const base::Context& ctx, const std::string& id,
                                             const std::vector<std::string>& cmd,
                                             bool stderrToo) const {
  if (auto s = checkContainerId(id); !s) return base::fail(s.error());
  Value body = Value::object();
  body["AttachStdout"] = true;
  body["AttachStderr"] = stderrToo;
  body["Cmd"] = cmd;
  auto a = call(ctx, true, "POST", "/containers/" + seg(id) + "/exec", &body, kAnswerCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200 && a->status != 201) return base::fail(daemonError(*a));
  return decodeId(*a, "exec response");
}

base::Result<Value> Client::inspectExec(const base::Context& ctx, const std::string& execId) const {
  auto a = call(ctx, true, "GET", "/exec/" + seg(execId) + "/json", nullptr, kAnswerCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  auto v = base::json::parse(a->body);
  if (!v) return base::fail(base::wrapf(v.error(), "docker: unreadable exec state: {}"));
  if (!v->is_object()) {
    return base::fail(base::Error("docker: unreadable exec state: not an object"));
  }
  return v;
}

namespace {

int64_t exitCodeOf(const Value& state) {
  auto it = state.find("ExitCode");
  return it != state.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool runningOf(const Value& state) {
  auto it = state.find("Running");
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

const Value kStartBody = Value{{"Detach", false}, {"Tty", false}};

}  // namespace

base::Result<ExecResult> Client::Exec(const base::Context& ctx, const std::string& id,
                                      const std::vector<std::string>& cmd) const {
  auto execId = execCreate(ctx, id, cmd, true);
  if (!execId) return base::fail(execId.error());
  auto a = call(ctx, true, "POST", "/exec/" + seg(*execId) + "/start", &kStartBody, kExecCap);
  if (!a) return base::fail(a.error());
  if (a->status != 200) return base::fail(daemonError(*a));
  // An exit code read while the command still writes would say 0 for a command not done.
  if (a->cut) return base::fail(base::Error("docker: exec output exceeds 1 MiB"));
  ExecResult r;
  r.output = demux(a->body);
  auto state = inspectExec(ctx, *execId);
  if (state && runningOf(*state)) {
    // The stream can end a moment before the engine records the exit.
    (void)ctx.waitFor(std::chrono::milliseconds(100));
    state = inspectExec(ctx, *execId);
    if (state && runningOf(*state)) {
      return base::fail(base::Error("docker: exec still running after its output ended"));
    }
  }
  if (!state) return base::fail(state.error());
  r.exitCode = exitCodeOf(*state);
  return r;
}

namespace {

// The start answer's body, carried from the transfer's thread over a socket pair so that the
// reader pulls it at its own pace.
class PumpSource : public Source {
 public:
  struct Shared {
    std::mutex mu;
    std::optional<base::Error> err;
  };

  PumpSource(base::UniqueFd readEnd, std::shared_ptr<Shared> shared, base::CancelFunc cancel,
             std::thread thread)
      : fd_(std::move(readEnd)),
        shared_(std::move(shared)),
        cancel_(std::move(cancel)),
        thread_(std::move(thread)) {}
  ~PumpSource() override { (void)close(); }

  base::Result<size_t> read(std::span<char> buf) override {
    if (!fd_) return base::fail(base::Error(base::kClosed));
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::sysError("read exec stream", errno));
      if (n == 0) {
        std::lock_guard lock(shared_->mu);
        if (shared_->err) return base::fail(*shared_->err);
      }
      return size_t(n);
    }
  }

  base::Status close() override {
    if (!fd_ && !thread_.joinable()) return {};
    fd_.reset();
    cancel_();
    if (thread_.joinable()) thread_.join();
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::shared_ptr<Shared> shared_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

base::Result<std::optional<int64_t>> Client::ExecExitCode(const base::Context& ctx,
                                                          const std::string& execId) const {
  auto state = inspectExec(ctx, execId);
  if (!state) return base::fail(state.error());
  if (runningOf(*state)) return std::optional<int64_t>();
  return std::optional<int64_t>(exitCodeOf(*state));
}

base::Result<std::unique_ptr<Source>> Client::ExecStream(const base::Context& ctx,
                                                         const std::string& id,
                                                         const std::vector<std::string>& cmd,
                                                         std::string* execIdOut) const {
  auto execId = execCreate(ctx, id, cmd, false);
  if (!execId) return base::fail(execId.error());
  if (execIdOut != nullptr) *execIdOut = *execId;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::fail(base::sysError("socketpair", errno));
  }
  base::UniqueFd readEnd(fds[0]);
  auto writeEnd = std::make_shared<base::UniqueFd>(fds[1]);
  auto shared = std::make_shared<PumpSource::Shared>();
  auto [pctx, cancel] = base::withCancel(ctx);

  // The head's verdict: empty for 200, else the error to return.
  auto verdict = std::make_shared<std::promise<std::optional<base::Error>>>();
  std::future<std::optional<base::Error>> head = verdict->get_future();

  std::string path = "/exec/" + seg(*execId) + "/start";
  std::thread pump([this, pctx = pctx, path, writeEnd, shared, verdict] {
    bool told = false;
    auto tell = [&](std::optional<base::Error> e) {
      if (told) return;
      told = true;
      verdict->set_value(std::move(e));
    };
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://docker" + path;
    req.body = base::json::encode(kStartBody);
    req.headers.add("Content-Type", "application/json");
    Answer refused;
    auto onHead = [&](const base::http::ClientResponse& r) -> base::Status {
      refused.status = r.status;
      if (r.status == 200) tell(std::nullopt);
      return {};
    };
    auto onChunk = [&](std::string_view d) -> base::Status {
      if (refused.status != 200) {
        if (refused.body.size() < kStatusBody) refused.body.append(d.substr(0, kStatusBody));
        return {};
      }
      while (!d.empty()) {
        ssize_t n = ::send(writeEnd->get(), d.data(), d.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::Error(base::kClosed, "the reader closed the stream"));
        d.remove_prefix(size_t(n));
      }
      return {};
    };
    try {
      auto res = long_->stream(pctx, req, onChunk, onHead);
      if (!res) {
        base::Error e(ErrDaemonUnavailable,
                      std::string(ErrDaemonUnavailable.text()) + ": " + res.error().message());
        if (!told) {
          tell(e);
        } else if (!res.error().is(base::kClosed)) {
          std::lock_guard lock(shared->mu);
          shared->err = e;
        }
      } else if (res->status != 200) {
        refused.status = res->status;
        tell(daemonError(refused));
      } else {
        tell(std::nullopt);
      }
    } catch (const std::exception& ex) {
      base::Error e(std::string("docker: exec stream: ") + ex.what());
      if (!told) {
        tell(e);
      } else {
        std::lock_guard lock(shared->mu);
        shared->err = e;
      }
    }
    writeEnd->reset();
  });

  std::optional<base::Error> refusal = head.get();
  if (refusal) {
    pump.join();
    cancel();
    return base::fail(*refusal);
  }
  return std::unique_ptr<Source>(std::make_unique<DemuxStream>(
      std::make_unique<PumpSource>(std::move(readEnd), shared, cancel, std::move(pump))));
}

base::Result<size_t> DemuxStream::fill() {
  if (pos_ < end_) return end_ - pos_;
  auto n = src_->read(std::span<char>(buf_.data(), buf_.size()));
  if (!n) return n;
  pos_ = 0;
  end_ = *n;
  return *n;
}

base::Status DemuxStream::readFull(char* out, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    auto f = fill();
    if (!f) return base::fail(f.error());
    if (*f == 0) return base::fail(base::Error(base::kEOF));
    size_t take = std::min(n - got, end_ - pos_);
    std::copy_n(buf_.data() + pos_, take, out + got);
    pos_ += take;
    got += take;
  }
  return {};
}

base::Result<size_t> DemuxStream::read(std::span<char> buf) {
  if (buf.empty()) return size_t(0);
  if (!held_.empty()) {
    size_t n = std::min(buf.size(), held_.size());
    std::copy_n(held_.data(), n, buf.data());
    held_.erase(0, n);
    return n;
  }
  while (remaining_ == 0) {
    unsigned char h[8];
    size_t got = 0;
    auto s = readFull(reinterpret_cast<char*>(h), 8, got);
    if (!s && (muxed_ || got == 0 || !s.error().is(base::kEOF))) {
      if (got == 0 && s.error().is(base::kEOF)) return size_t(0);
      return base::fail(got == 0 ? s.error() : base::Error("unexpected EOF"));
    }
    if (s && isHeader(h)) {
      muxed_ = true;
      remaining_ = frameLength(h);
      continue;
    }
    // Not multiplexed: the bytes are data, the ones past the caller's buffer kept for the next
    // read.
    size_t n = std::min(got, buf.size());
    std::copy_n(reinterpret_cast<char*>(h), n, buf.data());
    held_.assign(reinterpret_cast<char*>(h) + n, got - n);
    return n;
  }
  auto f = fill();
  if (!f) return base::fail(f.error());
  if (*f == 0) return size_t(0);
  size_t n = std::min<size_t>({buf.size(), size_t(remaining_), end_ - pos_});
  std::copy_n(buf_.data() + pos_, n, buf.data());
  pos_ += n;
  remaining_ -= n;
  return n;
}

}  // namespace runner::docker
