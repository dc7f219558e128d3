#include "runner/internal/agentdef/agentdef.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace runner::agentdef {
namespace {

// A definition is a few lines; anything this large is not one.
constexpr size_t kMaxDefinition = 1u << 20;

base::Error decodeErr(const base::yaml::Node& n, std::string text) {
  return base::Error(fmt::format("line {}: {}", n.line, text));
}

// Any scalar reads as its text, null as nothing; lists and mappings are the wrong kind.
base::Status text(const base::yaml::Node& n, std::string_view key, std::string& out) {
  if (n.kind == base::yaml::Kind::Null) return {};
  if (!n.isScalar()) return base::fail(decodeErr(n, fmt::format("{} must be a text", key)));
  out = n.text;
  return {};
}

base::Status decode(const base::yaml::Node& doc, Def& def) {
  if (doc.kind == base::yaml::Kind::Null) return {};
  if (doc.kind != base::yaml::Kind::Mapping) {
    return base::fail(decodeErr(doc, "the file must hold a mapping of keys"));
  }
  for (const auto& e : doc.entries) {
    const base::yaml::Node& v = e.value;
    base::Status st;
    if (e.key == "name") {
      st = text(v, e.key, def.name);
    } else if (e.key == "prompt") {
      st = text(v, e.key, def.prompt);
    } else if (e.key == "model") {
      st = text(v, e.key, def.model);
    } else if (e.key == "isolation") {
      st = text(v, e.key, def.isolation);
    } else if (e.key == "description") {
      st = text(v, e.key, def.description);
    } else if (e.key == "rail") {
      st = text(v, e.key, def.rail);
    } else if (e.key == "readOnly") {
      if (v.kind == base::yaml::Kind::Bool) {
        def.readOnly = v.boolean;
      } else if (v.kind != base::yaml::Kind::Null) {
        st = base::fail(decodeErr(v, "readOnly must be true or false"));
      }
    } else if (e.key == "tools") {
      if (v.kind == base::yaml::Kind::Sequence) {
        for (const auto& item : v.items) {
          std::string tool;
          if (item.kind == base::yaml::Kind::Null || !item.isScalar()) {
            st = base::fail(decodeErr(item, "each tool must be a text"));
            break;
          }
          st = text(item, "a tool", tool);
          def.tools.push_back(std::move(tool));
        }
      } else if (v.kind != base::yaml::Kind::Null) {
        st = base::fail(decodeErr(v, "tools must be a list"));
      }
    } else {
      st = base::fail(
          base::Error(fmt::format("line {}: unknown key {}", e.line, base::quote(e.key))));
    }
    if (!st) return st;
  }
  return {};
}

constexpr std::string_view kAgentsRel = ".vemora/agents";

// Where a definitions folder is read from: the folder Dir names beneath its project, so that a
// committed link (.vemora or agents itself, or a definition) leads nowhere outside it; any other
// folder beneath itself.
struct Beneath {
  std::string root;
  std::string rel;
};
Beneath beneathOf(const std::string& folder) {
  std::string f = base::fs::clean(folder);
  std::string tail = "/" + std::string(kAgentsRel);
  if (f.size() > tail.size() && f.ends_with(tail)) {
    return {f.substr(0, f.size() - tail.size()), std::string(kAgentsRel)};
  }
  return {f, ""};
}

std::string relIn(const Beneath& b, const std::string& name) {
  return b.rel.empty() ? name : b.rel + "/" + name;
}

}  // namespace

std::string Dir(const std::string& project) { return base::fs::join(project, ".vemora", "agents"); }

base::Status validName(std::string_view name) {
  if (base::trimUnicodeView(name).empty())
    return base::fail(base::Error("the agent name is empty"));
  bool single = name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
  if (!single) {
    return base::fail(
        base::errorf("the agent name {} is not a single file name", base::quote(name)));
  }
  return {};
}

base::Result<Def> Load(const std::string& folder, std::string_view name) {
  if (auto ok = validName(name); !ok) return base::fail(ok.error());
  const std::string q = base::quote(name);
  const std::string path = base::fs::join(folder, std::string(name) + ".yaml");
  Beneath where = beneathOf(folder);
  auto content = base::fs::readFileBeneath(where.root, relIn(where, std::string(name) + ".yaml"),
                                           kMaxDefinition);
  if (!content) {
    if (content.error().is(base::kNotExist)) {
      return base::fail(base::errorf("agent {} was not found: there is no {}", q, path));
    }
    return base::fail(base::wrapf(content.error(), "agent {} cannot be read: {}", q));
  }
  Def def;
  // Only the first document is the definition; whatever follows it is not read.
  auto doc = base::yaml::parse(*content, base::yaml::Documents::kFirst);
  base::Status decoded = doc ? decode(*doc, def) : base::Status(base::fail(doc.error()));
  if (!decoded) {
    return base::fail(base::wrapf(decoded.error(), "agent {} does not parse ({}): {}", q, path));
  }
  if (base::trimUnicodeView(def.prompt).empty()) {
    return base::fail(
        base::errorf("agent {} has no prompt ({}): that is a typo, not an agent", q, path));
  }
  if (def.isolation.empty()) def.isolation = "worktree";
  if (def.isolation != "worktree" && def.isolation != "inplace") {
    return base::fail(base::errorf("agent {} has isolation {} ({}): it is {} or {}", q,
                                   base::quote(def.isolation), path, "worktree", "inplace"));
  }
  if (def.rail.empty()) def.rail = "auto";
  if (def.rail != "auto" && def.rail != "subscription" && def.rail != "byok" && def.rail != "sdk") {
    return base::fail(base::errorf("agent {} has rail {} ({}): it is {}, {}, {} or {}", q,
                                   base::quote(def.rail), path, "auto", "subscription", "byok",
                                   "sdk"));
  }
  if (def.isolation == "inplace" && def.readOnly) {
    return base::fail(base::errorf(
        "agent {} asks for isolation {} and readOnly at once ({}): a read-only run always gets "
        "its own worktree, so drop one of the two (drop readOnly if it should edit this working "
        "copy, or set isolation: {} if it should only look)",
        q, "inplace", path, "worktree"));
  }
  def.name = std::string(name);
  return def;
}

base::Result<std::vector<std::string>> List(const std::string& folder) {
  auto unreadable = [&](const base::Error& e) {
    return base::fail(base::wrapf(e, "the agent directory {} cannot be read: {}", folder));
  };
  Beneath where = beneathOf(folder);
  auto root = base::fs::openRoot(where.root);
  if (!root) {
    if (root.error().is(base::kNotExist)) return std::vector<std::string>{};
    return unreadable(root.error());
  }
  auto dir = base::fs::openBeneath(root->get(), where.rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) {
    if (dir.error().is(base::kNotExist)) return std::vector<std::string>{};
    return unreadable(dir.error());
  }
  // The folder as opened: its entries, wherever its path leads by now.
  auto entries = base::fs::readDir(dir->procPath());
  if (!entries) return unreadable(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir) continue;
    // The extension is what follows the last dot, so ".yaml" alone lists as an empty name.
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos || e.name.substr(dot) != ".yaml") continue;
    names.push_back(e.name.substr(0, dot));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace runner::agentdef
