#include "runner/internal/mcpsetup/mcpsetup.h"

#include <array>
#include <string_view>

#include "base/fs.h"

namespace runner::mcpsetup {
namespace {

constexpr std::array<std::string_view, 3> kEntries = {"vemora-local", "vemora-personal", "vemora"};

// A project file is small; anything larger is not one we wrote or would read.
constexpr size_t kMaxConfig = 4u << 20;

}  // namespace

base::Result<base::json::Value> load(const std::string& path) {
  auto data = base::fs::readFile(path, kMaxConfig);
  if (!data) {
    if (data.error().is(base::kNotExist)) return base::json::Value::object();
    return std::unexpected(data.error());
  }
  if (data->empty()) return base::json::Value::object();
  auto v = base::json::parse(*data);
  if (!v) return v;
  if (!v->is_object()) {
    return base::fail(base::Error(base::json::kInvalid, path + ": not a JSON object"));
  }
  return v;
}

std::string Hint(const std::string& folder) {
  if (folder.empty()) return "";
  if (!base::fs::stat(base::fs::join(folder, ".git"))) return "";
  auto config = load(base::fs::join(folder, ".mcp.json"));
  if (!config) return std::string(kHint);
  auto servers = config->find("mcpServers");
  if (servers == config->end() || !servers->is_object()) return std::string(kHint);
  for (auto name : kEntries) {
    if (servers->contains(std::string(name))) return "";
  }
  return std::string(kHint);
}

}  // namespace runner::mcpsetup
