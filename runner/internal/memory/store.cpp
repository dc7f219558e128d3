#include "runner/internal/memory/store.h"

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

base::Result<std::shared_ptr<FileStore>> OpenFile(const std::string& path) {
  if (auto made = base::fs::makePrivateDir(base::fs::dirName(path)); !made) {
    return base::fail(base::wrapf(made.error(), "memory dir: {}"));
  }
  return std::make_shared<FileStore>(path);
}

}  // namespace runner::memory
