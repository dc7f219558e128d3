#include "runner/internal/workspace/laneport.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/http/port_probe.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace runner::workspace {
namespace {

// One lock for the whole process: every Manager reads, chooses and writes the file under it, so
// two worktrees never get the same port from one runner.
std::mutex& lanePortsMu() {
  static std::mutex mu;
  return mu;
}

std::string portsFile(const Manager& m) {
  return base::fs::join(m.Root, kLanePortsFolder, "ports.json");
}

std::string absolute(const std::string& dir) {
  if (base::fs::isAbs(dir)) return base::fs::clean(dir);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return base::fs::clean(dir);
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return base::fs::clean(base::fs::join(cwd, dir));
}

}  // namespace

bool probeLoopbackPort(int port) {
  auto free = base::http::loopbackPortFree(port);
  return free && *free;
}

std::string lanePortKey(const std::string& dir) {
  std::string path = absolute(dir);
  if (auto real = base::fs::realPath(path)) return *real;
  // Resolve the longest leading part that exists and join the rest to it.
  std::string head = path;
  std::string tail;
  while (true) {
    std::string parent = base::fs::dirName(head);
    std::string name = base::fs::baseName(head);
    tail = tail.empty() ? name : base::fs::join(name, tail);
    if (parent == head) return path;
    head = parent;
    if (auto real = base::fs::realPath(head)) return base::fs::join(*real, tail);
  }
}

bool isLinkedWorktree(const std::string& dir) {
  auto info = base::fs::stat(base::fs::join(dir, ".git"));
  return info && !info->isDir();
}

int lanePortBaseOf(const std::string& dir) {
  // Beneath the workspace: a lane file that is a link elsewhere, or a FIFO, is no lane file.
  auto text = base::fs::readFileBeneath(dir, ".vemora/lane.json", 1 << 20);
  if (!text) return kLanePortBase;
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return kLanePortBase;
  auto it = v->find("port");
  if (it == v->end() || !it->is_number_integer()) return kLanePortBase;
  auto port = it->get<int64_t>();
  if (port < 1024 || port > 65000) return kLanePortBase;
  return static_cast<int>(port);
}

lanePorts readLanePorts(const Manager& m) {
  lanePorts out;
  auto v = base::json::readFile(portsFile(m));
  if (!v || !v->is_object()) return out;
  auto ports = v->find("ports");
  if (ports == v->end() || !ports->is_object()) return out;
  std::map<std::string, int> read;
  for (const auto& [key, port] : ports->items()) {
    if (!port.is_number_integer()) return out;
    auto n = port.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return out;
    read[key] = static_cast<int>(n);
  }
  out.ports = std::move(read);
  if (auto at = v->find("at"); at != v->end() && at->is_string()) out.at = at->get<std::string>();
  return out;
}

base::Status writeLanePorts(const Manager& m, const std::map<std::string, int>& ports) {
  base::json::Value v = base::json::Value::object();
  base::json::Value p = base::json::Value::object();
  for (const auto& [key, port] : ports) p[key] = port;
  v["ports"] = std::move(p);
  v["at"] = base::formatRFC3339Nano(std::chrono::system_clock::now());
  if (auto st = base::fs::makeDirAll(base::fs::join(m.Root, kLanePortsFolder), 0755); !st)
    return st;
  // Through a temporary file, so that a crash mid-write cannot wipe every assignment.
  return base::fs::writeFileAtomic(portsFile(m), base::json::encode(v), 0644);
}

int LanePort(const Manager& m, const std::string& dir) {
  if (dir.empty() || !isLinkedWorktree(dir)) return 0;
  std::string key = lanePortKey(dir);
  std::lock_guard lock(lanePortsMu());
  auto file = readLanePorts(m);
  // A stored port stays the worktree's, whatever listens on it now.
  if (auto it = file.ports.find(key); it != file.ports.end() && it->second > 0) return it->second;
  std::set<int> taken;
  for (const auto& [k, port] : file.ports) taken.insert(port);
  int base = lanePortBaseOf(dir);
  for (int i = 1; i <= kLanePortSpan; ++i) {
    int candidate = base + i;
    if (taken.contains(candidate)) continue;
    if (!(m.lanePortProbe ? m.lanePortProbe(candidate) : probeLoopbackPort(candidate))) continue;
    file.ports[key] = candidate;
    if (!writeLanePorts(m, file.ports)) return 0;
    return candidate;
  }
  return 0;
}

int lanePortOf(const Manager& m, const std::string& dir) {
  if (dir.empty()) return 0;
  std::string key = lanePortKey(dir);
  std::lock_guard lock(lanePortsMu());
  auto file = readLanePorts(m);
  auto it = file.ports.find(key);
  return it == file.ports.end() ? 0 : it->second;
}

base::Status forgetLanePort(const Manager& m, const std::string& dir) {
  std::lock_guard lock(lanePortsMu());
  auto file = readLanePorts(m);
  std::string key = lanePortKey(dir);
  if (file.ports.erase(key) == 0) return {};
  return writeLanePorts(m, file.ports);
}

}  // namespace runner::workspace
