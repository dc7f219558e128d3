#include "runner/internal/companion/memory_store.h"

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/lines.h"
#include "base/random.h"

namespace runner::companion {
namespace json = base::json;

namespace {

// Members of the wrong type make the line unreadable; a null member counts as absent.
bool readString(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

json::Value toJSON(const MemoryEntry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  v["orgTag"] = e.OrgTag;
  v["kind"] = e.Kind;
  v["fact"] = e.Fact;
  v["source"] = e.Source;
  v["learnedAt"] = base::formatRFC3339Nano(e.LearnedAt, base::Zone::kUTC);
  return v;
}

std::optional<MemoryEntry> parseMemoryLine(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  MemoryEntry e;
  std::string learnedAt;
  if (!readString(*v, "id", e.ID) || !readString(*v, "orgTag", e.OrgTag) ||
      !readString(*v, "kind", e.Kind) || !readString(*v, "fact", e.Fact) ||
      !readString(*v, "source", e.Source)) {
    return std::nullopt;
  }
  auto it = v->find("learnedAt");
  if (it != v->end() && !it->is_null()) {
    // The assistant memory writes "" for an entry without a time: no point in time reads so.
    if (!it->is_string()) return std::nullopt;
    auto t = base::parseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    e.LearnedAt = *t;
  }
  return e;
}

base::Result<MemoryEntry> FileMemory::Append(MemoryEntry e) {
  e.ID = newMemoryID();
  e.LearnedAt = std::chrono::system_clock::now();
  std::string line = json::encode(toJSON(e));
  // A line the readers would skip could never be listed.
  if (line.size() > kMaxMemoryLine) return base::fail(base::Error(ErrFactTooLong));
  std::lock_guard lk(mu_);
  if (auto ok = base::appendLine(path_, std::move(line), true); !ok) return base::fail(ok.error());
  return e;
}

base::Result<std::vector<MemoryEntry>> FileMemory::List(const MemoryQuery& q) {
  std::vector<MemoryEntry> out;
  std::lock_guard lk(mu_);
  auto ok = base::forEachLine(path_, kMaxMemoryLine, [&](std::string_view l) {
    auto e = parseMemoryLine(l);
    if (!e) return;
    if (!q.Kind.empty() && e->Kind != q.Kind) return;
    if (q.From && e->LearnedAt < *q.From) return;
    out.push_back(std::move(*e));
  });
  if (!ok) {
    if (ok.error().is(base::kNotExist)) return out;
    return base::fail(ok.error());
  }
  std::reverse(out.begin(), out.end());
  const size_t limit = q.Limit <= 0 ? 100 : static_cast<size_t>(q.Limit);
  if (out.size() > limit) out.resize(limit);
  return out;
}

base::Result<std::string> DefaultMemoryPath(std::string_view home) {
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return base::fs::join(home, ".vemora", "memory.jsonl");
}

base::Result<std::shared_ptr<FileMemory>> OpenFileMemory(const std::string& path) {
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) {
    return base::fail(base::wrapf(made.error(), "memory store dir: {}"));
  }
  return std::make_shared<FileMemory>(path);
}

std::string newMemoryID() {
  if (auto hex = base::randomHex(12)) return "mem-" + *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "mem-" + std::to_string(ns);
}

}  // namespace runner::companion
