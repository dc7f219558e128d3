#include "runner/internal/memory/store.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "base/fs.h"
#include "base/lines.h"

namespace runner::memory {

base::Result<Entry> FileStore::Append(const Entry& e) {
  std::lock_guard lk(mu_);
  if (auto ok = base::appendLine(path_, line(e), false); !ok) return base::fail(ok.error());
  return e;
}

base::Result<std::vector<Entry>> FileStore::List(int limit) {
  std::vector<Entry> out;
  if (limit > 0) {
    // The newest from the end, reading no further back than they go.
    auto ok = base::forEachLineBackward(path_, kMaxLine, [&](std::string_view l) {
      if (auto e = parseLine(l)) out.push_back(std::move(*e));
      return out.size() < static_cast<size_t>(limit);
    });
    if (!ok && !ok.error().is(base::kNotExist)) return base::fail(ok.error());
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::lock_guard lk(mu_);
  auto ok = base::forEachLine(path_, kMaxLine, [&](std::string_view l) {
    if (auto e = parseLine(l)) out.push_back(std::move(*e));
  });
  if (!ok) {
    if (ok.error().is(base::kNotExist)) return out;
    return base::fail(ok.error());
  }
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

base::Result<std::optional<Entry>> Store::Find(const std::string& id) {
  auto all = List(0);
  if (!all) return base::fail(all.error());
  for (auto& e : *all) {
    if (e.ID == id) return std::optional<Entry>(std::move(e));
  }
  return std::optional<Entry>{};
}

base::Status FileStore::refreshLocked() {
  auto took = base::forEachNewLine(
      path_, kMaxLine, cursor_, [&] { firstAt_.clear(); },
      [&](int64_t offset, std::string_view l) {
        auto e = parseLine(l);
        if (!e) return true;
        const uint64_t h = std::hash<std::string_view>{}(e->ID);
        auto [from, to] = firstAt_.equal_range(h);
        // Only an id seen before, or one that shares its hash, costs a read of the earlier line.
        if (std::none_of(from, to, [&](const auto& at) { return lineHolds(at.second, e->ID); })) {
          firstAt_.emplace(h, std::pair{offset, static_cast<uint32_t>(l.size())});
        }
        return true;
      },
      [](std::string_view l) { return parseLine(l).has_value(); });
  if (!took && took.error().is(base::kNotExist)) {
    cursor_ = {};
    firstAt_.clear();
    return {};
  }
  return took;
}

base::Result<std::optional<Entry>> FileStore::Find(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto ok = refreshLocked(); !ok) return base::fail(ok.error());
  // The earliest of the lines that hold it: a line that could not be read while indexing may
  // have let a later one of the same id in.
  std::optional<Entry> found;
  int64_t foundAt = 0;
  auto [from, to] = firstAt_.equal_range(std::hash<std::string_view>{}(id));
  for (auto it = from; it != to; ++it) {
    if (found && it->second.first > foundAt) continue;
    auto text = base::readRange(path_, it->second.first, it->second.second);
    if (!text) return base::fail(text.error());
    if (auto e = parseLine(*text); e && e->ID == id) {
      found = std::move(e);
      foundAt = it->second.first;
    }
  }
  return found;
}

bool FileStore::lineHolds(const std::pair<int64_t, uint32_t>& at, std::string_view id) const {
  auto text = base::readRange(path_, at.first, at.second);
  if (!text) return false;
  auto e = parseLine(*text);
  return e && e->ID == id;
}

base::Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path) {
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) {
    return base::fail(base::wrapf(made.error(), "memory dir: {}"));
  }
  return std::make_shared<FileStore>(path);
}

}  // namespace runner::memory
