#include "runner/internal/worlds/recipe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/http/port_probe.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::worlds {
namespace {

constexpr std::string_view kRecipeName = ".vemora/world.yml";
constexpr std::string_view kOverrideName = ".vemora/compose.override.yml";
// A recipe is a few lines; anything far larger is not one.
constexpr size_t kMaxRecipe = 1 << 20;

base::Error shapeError(const base::yaml::Node& n, std::string_view what) {
  return base::Error(base::yaml::kInvalid, fmt::format("yaml: line {}: {} expected", n.line, what));
}

// A scalar as text, as a string field takes it; null is "".
base::Result<std::string> text(const base::yaml::Node& n) {
  if (!n.isScalar()) return base::fail(shapeError(n, "a text"));
  if (n.kind == base::yaml::Kind::Null) return std::string();
  return n.text;
}

// Variables that decide how programs load or what a shell runs: the loader's, a shell's startup
// files and prompts, the home a shell and the tools read their start-up files from, the search
// path, and the options and hooks by which interpreters and tools run code nobody typed.
constexpr std::string_view kUnordinaryPrefixes[] = {"LD_", "DYLD_", "GIT_", "BASH_FUNC_"};
constexpr std::string_view kUnordinaryNames[] = {
    "BASH_ENV",
    "ENV",
    "SHELLOPTS",
    "BASHOPTS",
    "PROMPT_COMMAND",
    "PS0",
    "PS1",
    "PS2",
    "PS3",
    "PS4",
    "PROMPT",
    "RPROMPT",
    "IFS",
    "ZDOTDIR",
    "HOME",
    "XDG_CONFIG_HOME",
    "XDG_CONFIG_DIRS",
    "INPUTRC",
    "SHELL",
    "PATH",
    "GCONV_PATH",
    "GETCONF_DIR",
    "GLIBC_TUNABLES",
    "HOSTALIASES",
    "LOCPATH",
    "NLSPATH",
    "RESOLV_HOST_CONF",
    "PERL5OPT",
    "PERL5LIB",
    "PERLLIB",
    "PERL5DB",
    "PYTHONSTARTUP",
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONUSERBASE",
    "PYTHONBREAKPOINT",
    "RUBYOPT",
    "RUBYLIB",
    "NODE_OPTIONS",
    "NODE_PATH",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "DOTNET_STARTUP_HOOKS",
    "LUA_INIT",
    "LUA_PATH",
    "LUA_CPATH",
    "TCLLIBPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "R_PROFILE",
    "R_PROFILE_USER",
    "R_ENVIRON",
    "LESSOPEN",
    "LESSCLOSE",
    "PAGER",
    "MANPAGER",
    "EDITOR",
    "VISUAL",
    "BROWSER",
    "SSH_ASKPASS",
    "SUDO_ASKPASS",
};

// A recipe sets a variable for every command and terminal of the world: only an ordinary name.
base::Status ordinaryVariable(const std::string& name, int line) {
  auto refuse = [&](std::string_view why) {
    return base::fail(base::Error(base::yaml::kInvalid, fmt::format("yaml: line {}: env: {} {}",
                                                                    line, base::quote(name), why)));
  };
  bool plain =
      !name.empty() && !base::isDigit(name[0]) &&
      std::all_of(name.begin(), name.end(), [](char c) { return base::isAlnum(c) || c == '_'; });
  if (!plain)
    return refuse("is not a variable name (letters, digits and \"_\", not first a digit)");
  bool prefixed = std::any_of(std::begin(kUnordinaryPrefixes), std::end(kUnordinaryPrefixes),
                              [&](std::string_view p) { return name.starts_with(p); });
  bool named = std::find(std::begin(kUnordinaryNames), std::end(kUnordinaryNames), name) !=
               std::end(kUnordinaryNames);
  if (prefixed || named) {
    return refuse(
        "is not a variable a world may set: it decides how programs load or what a shell runs");
  }
  return {};
}

base::Result<std::vector<Command>> commands(const base::yaml::Node& n) {
  std::vector<Command> out;
  if (n.kind == base::yaml::Kind::Null) return out;
  if (n.kind != base::yaml::Kind::Sequence) return base::fail(shapeError(n, "a list of commands"));
  for (const auto& item : n.items) {
    Command cmd;
    if (item.kind != base::yaml::Kind::Null) {
      if (item.kind != base::yaml::Kind::Sequence) {
        return base::fail(shapeError(item, "a command as a list of texts"));
      }
      for (const auto& arg : item.items) {
        auto t = text(arg);
        if (!t) return base::fail(t.error());
        cmd.push_back(std::move(*t));
      }
    }
    out.push_back(std::move(cmd));
  }
  return out;
}

base::Status decodeRecipe(const base::yaml::Node& doc, Recipe& out) {
  if (doc.kind == base::yaml::Kind::Null) return {};
  if (doc.kind != base::yaml::Kind::Mapping) return base::fail(shapeError(doc, "a mapping"));
  if (const auto* expose = doc.find("expose"); expose && expose->kind != base::yaml::Kind::Null) {
    if (expose->kind != base::yaml::Kind::Mapping) {
      return base::fail(shapeError(*expose, "a map of service to port"));
    }
    for (const auto& e : expose->entries) {
      if (e.value.kind != base::yaml::Kind::Int || e.value.integer < 0 || e.value.integer > 65535) {
        return base::fail(shapeError(e.value, "a port number"));
      }
      out.Expose[e.key] = static_cast<int>(e.value.integer);
    }
  }
  if (const auto* env = doc.find("env"); env && env->kind != base::yaml::Kind::Null) {
    if (env->kind != base::yaml::Kind::Mapping) {
      return base::fail(shapeError(*env, "a map of variable to text"));
    }
    for (const auto& e : env->entries) {
      if (auto st = ordinaryVariable(e.key, e.line); !st) return st;
      auto t = text(e.value);
      if (!t) return base::fail(t.error());
      out.EnvRaw[e.key] = std::move(*t);
    }
  }
  if (const auto* reset = doc.find("reset")) {
    auto c = commands(*reset);
    if (!c) return base::fail(c.error());
    out.Reset = std::move(*c);
  }
  if (const auto* install = doc.find("install");
      install && install->kind != base::yaml::Kind::Null) {
    auto c = commands(*install);
    if (!c) return base::fail(c.error());
    out.Install = std::move(*c);
    out.InstallSet = true;
  }
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

// Refuses a .vemora that is a link, so a branch cannot aim what the runner writes elsewhere.
base::Status realVemoraDir(const std::string& folder) {
  std::string dir = base::fs::join(folder, ".vemora");
  auto info = base::fs::lstat(dir);
  if (!info) {
    if (!info.error().is(base::kNotExist)) return base::fail(info.error());
    return base::fs::makePrivateDir(dir);
  }
  if (info->isSymlink()) {
    return base::fail(base::errorf("{} is a link; the runner does not write through it", dir));
  }
  if (!info->isDir()) return base::fail(base::errorf("{} is not a folder", dir));
  return {};
}

}  // namespace

std::map<std::string, std::string> Recipe::Env(const std::map<std::string, int>& ports) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, raw] : EnvRaw) {
    std::string v = raw;
    for (const auto& [service, port] : ports) {
      std::string placeholder = "${port:" + service + "}";
      std::string value = std::to_string(port);
      for (size_t at = v.find(placeholder); at != std::string::npos;
           at = v.find(placeholder, at + value.size())) {
        v.replace(at, placeholder.size(), value);
      }
    }
    out[name] = std::move(v);
  }
  return out;
}

std::vector<std::string> Recipe::Services() const {
  std::vector<std::string> out;
  for (const auto& [name, port] : Expose) out.push_back(name);
  return out;  // std::map: ascending bytes
}

base::Result<Recipe> ReadRecipe(const std::string& folder) {
  Recipe r;
  auto data = base::fs::readFile(base::fs::join(folder, kRecipeName), kMaxRecipe);
  if (!data) {
    if (data.error().is(base::kNotExist)) return r;
    return base::fail(data.error());
  }
  auto doc = base::yaml::parse(*data, base::yaml::Documents::kFirst);
  if (!doc) return base::fail(base::wrapf(doc.error(), "{}: {}", kRecipeName));
  if (auto st = decodeRecipe(*doc, r); !st) {
    return base::fail(base::wrapf(st.error(), "{}: {}", kRecipeName));
  }
  return r;
}

base::Result<std::vector<int>> FreePorts(int count, int start) {
  if (start < 1024) start = 15400;
  std::vector<int> out;
  for (int port = start; static_cast<int>(out.size()) < count && port < 65535; ++port) {
    auto free = base::http::loopbackPortFree(port);
    if (!free) return base::fail(std::move(free.error()));
    if (*free) out.push_back(port);
  }
  if (static_cast<int>(out.size()) < count) {
    return base::fail(base::errorf("no free ports left above {}", start));
  }
  return out;
}

base::Status WriteOverride(const std::string& folder, const std::map<std::string, int>& ports,
                           const std::map<std::string, int>& expose) {
  if (auto st = realVemoraDir(folder); !st) return st;
  std::string text =
      "# Сгенерировано Vemora (миром задачи).\n"
      "# Правки здесь перетираются при следующем запуске мира.\n";
  std::string services;
  for (const auto& [name, host] : ports) {
    auto it = expose.find(name);
    if (it == expose.end() || it->second == 0) continue;
    services +=
        fmt::format("  {}:\n    ports:\n      - \"127.0.0.1:{}:{}\"\n", name, host, it->second);
  }
  text += services.empty() ? "services: {}\n" : "services:\n" + services;
  // Written in the folder pinned beneath the worktree, so a .vemora swapped for a link after the
  // check above leads nowhere else; the rename replaces a link at the target itself.
  auto root = base::fs::openRoot(folder);
  if (!root) return base::fail(root.error());
  auto parent = base::fs::openParentBeneath(root->get(), kOverrideName);
  if (!parent) return base::fail(parent.error());
  return base::fs::writeFileAtomic(parent->dir.procPath() + "/" + parent->name, text, 0600);
}

std::string FindCompose(const std::string& folder) {
  for (const char* name :
       {"compose.yaml", "compose.yml", "docker-compose.yaml", "docker-compose.yml"}) {
    if (base::fs::lstat(base::fs::join(folder, name))) return name;
  }
  return "";
}

bool missingCompose(std::string_view output) {
  return output.find("unknown command: docker compose") != std::string_view::npos ||
         output.find("unknown shorthand flag: 'p'") != std::string_view::npos ||
         output.find("is not a docker command") != std::string_view::npos;
}

namespace {

// Debian packages the standalone program rather than the plugin; both take the same arguments.
constexpr std::string_view kStandalone = "docker-compose";

base::Result<std::string> runCompose(const base::Context& ctx, const std::string& folder,
                                     std::vector<std::string> program,
                                     const std::vector<std::string>& args) {
  std::string name = joined(program);
  base::proc::Command cmd;
  cmd.argv = std::move(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = folder;
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  base::proc::Outcome o = base::proc::run(ctx, std::move(cmd));
  if (o.ok()) return std::move(o.stdoutText);
  if (missingCompose(o.stdoutText)) return base::fail(base::Error(ErrComposeMissing));
  return base::fail(base::Error::wrapping(
      fmt::format("{} {}: {}: {}", name, joined(args), o.status.error().message(),
                  base::trimUnicodeView(o.stdoutText)),
      o.status.error()));
}

}  // namespace

base::Result<std::string> execCompose(const base::Context& ctx, const std::string& folder,
                                      const std::vector<std::string>& args) {
  bool standalone = base::lookPath(kStandalone).has_value();
  if (!standalone || base::lookPath("docker")) {
    auto out = runCompose(ctx, folder, {"docker", "compose"}, args);
    if (out || !standalone || !out.error().is(ErrComposeMissing)) return out;
  }
  return runCompose(ctx, folder, {std::string(kStandalone)}, args);
}

base::Status runStep(const base::Context& ctx, const std::string& program, const Command& cmd,
                     const std::string& folder, const std::map<std::string, std::string>& vars,
                     const std::function<std::string(std::string_view)>& tail) {
  base::proc::Command c;
  c.argv = cmd;
  c.argv[0] = program;
  c.dir = folder;
  c.env = runnerenv::overrideEnv(runnerenv::Environ(), vars);
  c.stdoutMode = base::proc::Output::kCapture;
  c.combineOutput = true;
  base::proc::Outcome o = base::proc::run(ctx, std::move(c));
  if (o.ok()) return {};
  return base::fail(base::Error::wrapping(
      fmt::format("{}: {}: {}", joined(cmd), o.status.error().message(), tail(o.stdoutText)),
      o.status.error()));
}

base::Status Stack::Up(const base::Context& ctx, const World& w) const {
  if (w.compose.empty()) return base::fail(base::Error(ErrNoStack));
  auto out = Run(ctx, w.path,
                 {"-p", w.project, "-f", w.compose, "-f", std::string(kOverrideName), "up", "-d"});
  if (!out) return base::fail(out.error());
  return {};
}

base::Status Stack::Reset(const base::Context& ctx, const World& w, const Recipe& r) const {
  if (auto down = Run(ctx, w.path, {"-p", w.project, "down", "-v"}); !down) {
    return base::fail(down.error());
  }
  if (auto st = Up(ctx, w); !st) return st;
  return runRecipe(ctx, w, r);
}

base::Status Stack::runRecipe(const base::Context& ctx, const World& w, const Recipe& r) const {
  auto vars = r.Env(w.ports);
  for (const auto& cmd : r.Reset) {
    if (cmd.empty()) continue;
    auto st = runStep(ctx, cmd[0], cmd, w.path, vars,
                      [](std::string_view out) { return std::string(base::trimUnicodeView(out)); });
    if (!st) return st;
  }
  return {};
}

}  // namespace runner::worlds
