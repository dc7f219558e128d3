#include "tests/support/docker/docker.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/http/server.h"
#include "base/strings.h"

namespace testsupport {

using base::json::Value;

std::string dockerFrame(int stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

namespace {

struct Fixed {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct Made {
  std::string id;
  std::string name;
  std::string image;
  bool started = false;
};

struct LiveExec {
  DockerExecScript script;
  bool stderrToo = true;
  int inspects = 0;
};

void reply(base::http::ResponseWriter& w, int status, const std::string& body) {
  if (!body.empty()) w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  if (!body.empty()) (void)w.write(body);
}

void message(base::http::ResponseWriter& w, int status, const std::string& text) {
  reply(w, status, base::json::encode(Value{{"message", text}}));
}

std::string hexId(int n) {
  std::string s = fmt::format("{:08x}", n);
  std::string out;
  while (out.size() < 64) out += s;
  return out.substr(0, 64);
}

}  // namespace

struct DockerEngine::Impl {
  mutable std::mutex mu;
  std::vector<DockerRequest> seen;
  Value containers = Value::array();
  Value images = Value::array();
  Value volumes = Value{{"Volumes", Value::array()}, {"Warnings", nullptr}};
  Value usage = Value{{"Volumes", Value::array()}};
  std::map<std::string, std::string> logs;
  std::map<std::string, DockerRunScript> runs;
  std::deque<DockerExecScript> execQueue;
  std::map<std::string, LiveExec> execs;
  std::vector<Made> made;
  std::map<std::pair<std::string, std::string>, Fixed> fixed;
  int next = 1;

  std::unique_ptr<base::http::Server> server;
  std::thread thread;

  // The listed container or the one made whose full id, short id or name is `ref`.
  bool listed(const std::string& ref) const {
    for (const Value& c : containers) {
      std::string id = c.value("Id", "");
      if (!ref.empty() && (id == ref || id.starts_with(ref))) return true;
      for (const Value& n : c.value("Names", Value::array())) {
        if (n.is_string() && (n.get<std::string>() == "/" + ref || n.get<std::string>() == ref)) {
          return true;
        }
      }
    }
    return false;
  }
  Made* madeOne(const std::string& ref) {
    for (auto& m : made) {
      if (m.id == ref || m.name == ref || (ref.size() >= 12 && m.id.starts_with(ref))) return &m;
    }
    return nullptr;
  }

  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    DockerRequest rec;
    rec.method = r.method();
    rec.rawPath = r.rawPath();
    rec.query = r.rawQuery();
    rec.contentType = r.header("Content-Type");
    auto body = r.readBody();
    rec.body = body ? *body : std::string();
    std::vector<std::string> segs;
    for (const auto& s : base::split(r.rawPath(), '/')) {
      if (s.empty()) continue;
      auto d = base::http::unescape(s);
      segs.push_back(d ? *d : s);
    }
    std::string decoded;
    for (const auto& s : segs) decoded += "/" + s;
    std::optional<Fixed> fix;
    {
      std::lock_guard lock(mu);
      seen.push_back(rec);
      if (auto it = fixed.find({r.method(), decoded}); it != fixed.end()) fix = it->second;
    }
    if (fix) {
      if (fix->delay.count() > 0) (void)r.context().waitFor(fix->delay);
      reply(w, fix->status, fix->body);
      return;
    }
    route(w, r, segs, rec.body);
  }

  void route(base::http::ResponseWriter& w, base::http::Request& r,
             const std::vector<std::string>& s, const std::string& body) {
    const std::string& m = r.method();
    size_t n = s.size();
    std::unique_lock lock(mu);
    if (m == "GET" && n == 2 && s[0] == "containers" && s[1] == "json") {
      Value list = containers;
      for (const auto& c : made) {
        list.push_back(Value{{"Id", c.id},
                             {"Names", Value::array({"/" + c.name})},
                             {"Image", c.image},
                             {"State", c.started ? "running" : "created"},
                             {"Status", c.started ? "Up 1 second" : "Created"},
                             {"Created", 1700000000},
                             {"Ports", Value::array()}});
      }
      return reply(w, 200, base::json::encode(list));
    }
    if (m == "GET" && n == 2 && s[0] == "images" && s[1] == "json") {
      return reply(w, 200, base::json::encode(images));
    }
    if (m == "GET" && n == 1 && s[0] == "volumes")
      return reply(w, 200, base::json::encode(volumes));
    if (m == "GET" && n == 2 && s[0] == "system" && s[1] == "df") {
      return reply(w, 200, base::json::encode(usage));
    }
    if (m == "DELETE" && n == 2 && s[0] == "images") {
      return message(w, 404, "No such image: " + s[1]);
    }
    if (m == "DELETE" && n == 2 && s[0] == "volumes") {
      return message(w, 404, "get " + s[1] + ": no such volume");
    }
    if (m == "POST" && n == 2 && s[0] == "containers" && s[1] == "create") {
      std::string name = r.queryValue("name");
      if (!name.empty() && (madeOne(name) != nullptr || listed(name))) {
        return message(w, 409, "Conflict. The container name \"/" + name + "\" is already in use");
      }
      auto spec = base::json::parse(body);
      Made c;
      c.id = hexId(next++);
      c.name = name.empty() ? "auto_" + c.id.substr(0, 6) : name;
      c.image = spec && spec->is_object() ? spec->value("Image", "") : "";
      made.push_back(c);
      return reply(w, 201, base::json::encode(Value{{"Id", c.id}, {"Warnings", Value::array()}}));
    }
    if (n == 3 && s[0] == "containers") {
      const std::string& ref = s[1];
      const std::string& op = s[2];
      Made* c = madeOne(ref);
      if (c == nullptr && !listed(ref)) return message(w, 404, "No such container: " + ref);
      DockerRunScript run =
          c != nullptr && runs.count(c->image) ? runs[c->image] : DockerRunScript{};
      if (m == "POST" && op == "start" && c != nullptr) {
        if (run.startStatus >= 300) return message(w, run.startStatus, run.startMessage);
        c->started = true;
        return reply(w, 204, "");
      }
      if (m == "POST" && (op == "start" || op == "stop" || op == "restart")) {
        return reply(w, 204, "");
      }
      if (m == "POST" && op == "wait") {
        if (run.waitForever) {
          lock.unlock();
          (void)r.context().waitFor(std::chrono::seconds(30));
          return;
        }
        return reply(w, 200, base::json::encode(Value{{"StatusCode", run.exitCode}}));
      }
      if (m == "GET" && op == "logs") {
        std::string stream = c != nullptr ? run.logs : std::string();
        if (auto it = logs.find(ref); it != logs.end()) stream = it->second;
        w.header().set("Content-Type", "application/vnd.docker.multiplexed-stream");
        w.writeHeader(200);
        (void)w.write(stream);
        return;
      }
      if (m == "POST" && op == "exec") {
        auto spec = base::json::parse(body);
        LiveExec e;
        if (!execQueue.empty()) {
          e.script = execQueue.front();
          execQueue.pop_front();
        }
        e.stderrToo = spec && spec->is_object() && spec->value("AttachStderr", false);
        std::string id = "exec" + hexId(next++).substr(0, 12);
        execs[id] = std::move(e);
        return reply(w, 201, base::json::encode(Value{{"Id", id}}));
      }
    }
    if (m == "DELETE" && n == 2 && s[0] == "containers") {
      for (auto it = made.begin(); it != made.end(); ++it) {
        if (it->id == s[1] || it->name == s[1]) {
          if (it->started && r.queryValue("force") != "1") {
            return message(w, 409, "You cannot remove a running container " + it->id);
          }
          made.erase(it);
          return reply(w, 204, "");
        }
      }
      if (listed(s[1])) return reply(w, 204, "");
      return message(w, 404, "No such container: " + s[1]);
    }
    if (n == 3 && s[0] == "exec") {
      auto it = execs.find(s[1]);
      if (it == execs.end()) return message(w, 404, "No such exec instance: " + s[1]);
      LiveExec& e = it->second;
      if (m == "POST" && s[2] == "start") {
        std::string stream;
        for (const auto& [fd, payload] : e.script.frames) {
          if (fd == 2 && !e.stderrToo) continue;
          stream += dockerFrame(fd, payload);
        }
        stream += e.script.raw;
        lock.unlock();
        w.header().set("Content-Type", "application/vnd.docker.multiplexed-stream");
        w.writeHeader(200);
        // In pieces, so that a reader sees the stream arrive as it would.
        for (size_t at = 0; at < stream.size(); at += 64 * 1024) {
          if (!w.write(std::string_view(stream).substr(at, 64 * 1024))) return;
          (void)w.flush();
        }
        return;
      }
      if (m == "GET" && s[2] == "json") {
        bool running = e.inspects++ < e.script.runningInspects;
        return reply(w, 200,
                     base::json::encode(
                         Value{{"ExitCode", running ? Value(nullptr) : Value(e.script.exitCode)},
                               {"Running", running}}));
      }
    }
    message(w, 404, "page not found");
  }
};

DockerEngine::DockerEngine() : impl_(std::make_unique<Impl>()) {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemora-docker-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("docker stand-in: mkdtemp");
  dir_ = tmpl;
  socket_ = dir_ + "/docker.sock";
  auto l = base::http::Listener::listenUnix(socket_);
  if (!l) throw std::runtime_error("docker stand-in: " + l.error().message());
  impl_->server = std::make_unique<base::http::Server>(
      [impl = impl_.get()](base::http::ResponseWriter& w, base::http::Request& r) {
        impl->serve(w, r);
      });
  impl_->thread = std::thread(
      [s = impl_->server.get(), l = std::move(*l)]() mutable { (void)s->serve(std::move(l)); });
}

DockerEngine::~DockerEngine() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DockerEngine::stop() {
  if (impl_->server) {
    impl_->server->close();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
  }
  ::unlink(socket_.c_str());
}

void DockerEngine::setContainers(Value list) {
  std::lock_guard lock(impl_->mu);
  impl_->containers = std::move(list);
}
void DockerEngine::setImages(Value list) {
  std::lock_guard lock(impl_->mu);
  impl_->images = std::move(list);
}
void DockerEngine::setVolumes(Value object) {
  std::lock_guard lock(impl_->mu);
  impl_->volumes = std::move(object);
}
void DockerEngine::setUsage(Value object) {
  std::lock_guard lock(impl_->mu);
  impl_->usage = std::move(object);
}
void DockerEngine::setLogs(const std::string& id, std::string stream) {
  std::lock_guard lock(impl_->mu);
  impl_->logs[id] = std::move(stream);
}
void DockerEngine::setRun(const std::string& image, DockerRunScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->runs[image] = std::move(script);
}
void DockerEngine::queueExec(DockerExecScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->execQueue.push_back(std::move(script));
}
void DockerEngine::answer(const std::string& method, const std::string& path, int status,
                          std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[{method, path}] = Fixed{status, std::move(body), delay};
}

std::vector<DockerRequest> DockerEngine::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<DockerRequest> DockerEngine::requestsTo(const std::string& method,
                                                    const std::string& prefix) const {
  std::vector<DockerRequest> out;
  for (auto& r : requests()) {
    if (r.method == method && r.rawPath.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> DockerEngine::liveContainers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& m : impl_->made) out.push_back(m.name);
  return out;
}

}  // namespace testsupport
