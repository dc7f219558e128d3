#include "desktop/src/runner_link/runner_state.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::runner_link {

namespace fs = std::filesystem;

RunnerHost::RunnerHost(std::string address, RunnerSleep sleep)
    : address_(std::move(address)), sleep_(std::move(sleep)) {}

void RunnerHost::sleep(std::chrono::milliseconds d) const {
  if (sleep_) {
    sleep_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

namespace {

std::optional<uint64_t> countOf(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RunnerHealth> parse_runner_health(std::string_view body) {
  auto v = base::json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto ok = v->find("ok");
  if (ok == v->end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  RunnerHealth h;
  if (auto b = v->find("build"); b != v->end() && b->is_string()) h.build = b->get<std::string>();
  h.pid = countOf(*v, "pid");
  h.busy = countOf(*v, "busy");
  h.live_shells = countOf(*v, "liveShells");
  return h;
}

RunnerThreads::RunnerThreads()
    : tasks_([](std::string_view what) {
        runner_say(std::string("runner: a runner thread failed: ") + std::string(what));
      }) {}

void RunnerThreads::start(std::function<void()> fn) {
  auto s = tasks_.start([fn = std::move(fn)](std::stop_token) { fn(); });
  if (!s) throw std::runtime_error(s.error().message());
}

RunnerState::RunnerState(std::string token_, std::string web_base_, fs::path workspaces_dir_,
                         RunnerHost host_, base::Environment settings_)
    : token(std::move(token_)),
      web_base(std::move(web_base_)),
      workspaces_dir(std::move(workspaces_dir_)),
      host(std::move(host_)),
      settings(std::move(settings_)) {}

void RunnerState::put_child(std::unique_ptr<shell::Child> c) {
  std::unique_ptr<shell::Child> old;
  {
    std::lock_guard lock(child_mu);
    old = std::move(child);
    child = std::move(c);
  }
  if (old && !old->exited()) {
    (void)old->kill(SIGKILL);
    (void)old->waitExited(kRunnerEndLimit);
  }
}

std::unique_ptr<shell::Child> RunnerState::take_child() {
  std::lock_guard lock(child_mu);
  return std::move(child);
}

void runner_say(std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(2, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

base::Result<std::string> load_or_create_runner_token(const fs::path& file) {
  if (auto text = base::fs::readFile(file.string())) {
    std::string_view kept = base::trimView(*text);
    if (kept.size() >= 32 && base::isPlainName(kept)) return std::string(kept);
  }
  if (file.has_parent_path()) {
    if (auto s = base::fs::makePrivateDir(file.parent_path().string()); !s) {
      return base::fail(s.error());
    }
  }
  auto token = base::randomHex(32);
  if (!token) return base::fail(base::Error("no random bytes for the runner token"));
  if (auto s = base::fs::writePrivateFile(file.string(), *token + "\n"); !s) {
    return base::fail(s.error());
  }
  return token;
}

std::optional<RunnerHealth> get_runner_health(const RunnerHost& host, const std::string& token,
                                              std::chrono::milliseconds limit) {
  base::http::ClientOptions o = client_options(limit);
  o.maxResponseBytes = 1 << 20;
  base::http::Client client(o);
  base::http::ClientRequest req = bearer_request("GET", host.base_url() + "/healthz", token);
  auto r = client.send(base::Context::background(), req);
  if (!r) return std::nullopt;
  return parse_runner_health(r->body);
}

bool runner_port_taken(const RunnerHost& host) {
  const std::string& addr = host.address();
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  std::string_view portText = std::string_view(addr).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof *a4;
  }
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 200) != 1) return false;
  int err = 0;
  socklen_t el = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
}

std::optional<fs::path> node_file_path(const base::Environment& settings) {
  std::string home = settings.get("HOME");
  if (home.empty()) return std::nullopt;
  return fs::path(home) / ".vemora" / "node.json";
}

std::optional<pid_t> parse_runner_pid(std::string_view text) {
  std::string_view t = base::trimView(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (v <= 1) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::optional<std::string> process_executable(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path target = fs::read_symlink(base + "/exe", ec);
  if (!ec) {
    std::string s = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return s;
  }
  auto comm = base::fs::readFile(base + "/comm");
  if (!comm) return std::nullopt;
  std::string name = base::trim(*comm);
  if (name.empty()) return std::nullopt;
  return name;
}

namespace {

bool namesRunner(std::string_view executable) {
  size_t slash = executable.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return name == kRunnerProgram;
}

}  // namespace

bool is_runner_process(std::optional<pid_t> pid) {
  if (!pid) return false;
  auto exe = process_executable(*pid);
  return exe && namesRunner(*exe);
}

std::vector<ProcessRecord> list_processes() {
  std::vector<ProcessRecord> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 1) continue;
    if (auto exe = process_executable(pid)) out.push_back({pid, std::move(*exe)});
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> other_runner_pids(const std::vector<ProcessRecord>& processes, pid_t own) {
  if (own <= 0) own = 0;
  std::vector<pid_t> out;
  for (const auto& p : processes) {
    if (p.pid > 1 && p.pid != own && namesRunner(p.executable)) out.push_back(p.pid);
  }
  return out;
}

std::optional<pid_t> read_runner_pid_file(const fs::path& workspaces_dir) {
  auto text = base::fs::readFile((workspaces_dir.parent_path() / "runner.pid").string(), 4096);
  if (!text) return std::nullopt;
  return parse_runner_pid(*text);
}

bool runner_alive(const RunnerHost& host, const fs::path& workspaces_dir) {
  if (is_runner_process(read_runner_pid_file(workspaces_dir))) return true;
  if (other_runner_pids(list_processes(), ::getpid()).empty()) return false;
  return runner_port_taken(host);
}

std::optional<uint64_t> live_work(const std::optional<RunnerHealth>& health) {
  if (!health) return std::nullopt;
  const auto& b = health->busy;
  const auto& l = health->live_shells;
  if (b && l) return std::max(*b, *l);
  if (b) return b;
  return l;
}

std::optional<uint64_t> count_live_shells(const RunnerState& state) {
  return live_work(get_runner_health(state.host, state.token, kHealthLimit));
}

}  // namespace desktop::runner_link
