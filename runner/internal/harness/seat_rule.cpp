#include "runner/internal/harness/seat_rule.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/strings.h"

namespace runner::harness {
namespace {

constexpr std::string_view kQuestion = "{{prompt}}";
constexpr std::string_view kOnlyData =
    "which runs the code it is given: the question goes only to an assistant program, as data";

bool holdsQuestion(std::string_view a) { return a.find(kQuestion) != std::string_view::npos; }

std::string_view fileName(std::string_view a) { return a.substr(a.rfind('/') + 1); }

// The name a program is known by: its file name without a version ("python3.12", "lua5.4").
std::string knownName(std::string_view a) {
  std::string_view n = fileName(a);
  std::string_view bare = n;
  while (!bare.empty() && (base::isDigit(bare.back()) || bare.back() == '.' || bare.back() == '-' ||
                           bare.back() == '_')) {
    bare.remove_suffix(1);
  }
  return std::string(bare.empty() ? n : bare);
}

// Programs that run the code they are given, on their command line or standard input.
const std::set<std::string, std::less<>>& codeRunners() {
  static const std::set<std::string, std::less<>> names{
      // clang-format off
      // shells
      "sh", "bash", "dash", "ash", "ksh", "mksh", "pdksh", "oksh", "loksh", "zsh", "fish", "csh",
      "tcsh", "yash", "posh", "rc", "es", "elvish", "nu", "xonsh", "pwsh", "powershell", "rbash",
      "scsh", "osh", "ysh", "eval", "source",
      // interpreters
      "python", "pypy", "ipython", "jython", "perl", "cperl", "raku", "rakudo", "ruby", "irb",
      "jruby", "truffleruby", "php", "php-cgi", "node", "nodejs", "deno", "bun", "tsx", "ts-node",
      "zx", "lua", "luajit", "tclsh", "wish", "expect", "awk", "gawk", "mawk", "nawk", "sed",
      "gsed", "jq", "Rscript", "R", "julia", "octave", "guile", "racket", "sbcl", "clisp", "ecl",
      "gsi", "csi", "chez", "scheme", "ocaml", "ghci", "runghc", "runhaskell", "elixir", "iex",
      "erl", "escript", "groovy", "jshell", "java", "kotlin", "kotlinc", "scala", "swift", "go",
      "tcc", "dc", "bc", "m4", "pike", "gforth", "janet", "fennel", "hy", "clojure", "clj", "bb",
      "dotnet", "csharp", "crystal", "nim", "zig", "rust-script", "bpftrace", "osascript",
      // debuggers
      "gdb", "lldb", "rr", "pdb",
      // editors with a command mode
      "ed", "red", "ex", "vi", "vim", "nvim", "view", "rview", "vimdiff", "gvim", "emacs",
      "emacsclient", "kak", "mg", "jed", "sam", "vipe", "sudoedit",
      // build tools and package runners
      "make", "gmake", "bmake", "pmake", "cmake", "ninja", "meson", "scons", "rake", "gradle",
      "gradlew", "mvn", "ant", "bazel", "bazelisk", "buck", "just", "task", "npm", "yarn", "pnpm",
      "cargo", "nox", "tox", "invoke",
      // database shells
      "sqlite", "sqlite3", "psql", "mysql", "mariadb", "duckdb", "mongo", "mongosh", "redis-cli",
      "cqlsh", "clickhouse", "clickhouse-client", "isql", "sqlcmd", "usql", "litecli", "pgcli",
      "mycli",
      // programs that run a command line they are handed
      "ssh", "rsh", "mosh", "git", "docker", "podman", "nerdctl", "kubectl", "lxc", "incus",
      "tmux", "screen", "at", "batch", "crontab", "find", "parallel", "watch", "script", "su",
      "runuser", "sg", "entr", "pee",
      // clang-format on
  };
  return names;
}

// Wrappers whose option syntax is too wide to tell their program apart: refused whatever follows.
const std::set<std::string, std::less<>>& opaqueWrappers() {
  static const std::set<std::string, std::less<>> names{
      // clang-format off
      "unshare", "nsenter", "firejail", "bwrap", "systemd-run", "systemd-inhibit", "xvfb-run",
      "dbus-run-session", "dbus-launch", "ssh-agent", "fakeroot", "fakechroot", "faketime",
      "eatmydata", "nocache", "torsocks", "torify", "proxychains", "proxychains4", "tsocks",
      "unbuffer", "prlimit", "numactl", "cgexec", "catchsegv", "rlwrap", "chpst", "setpriv",
      "setarch", "linux32", "linux64", "daemonize", "start-stop-daemon", "pkexec", "runcon",
      "schroot", "proot", "nix-shell", "nix", "guix", "flatpak-spawn", "toolbox", "distrobox",
      "direnv", "asdf", "mise", "rtx", "pyenv", "rbenv", "nodenv", "volta", "conda", "mamba",
      "micromamba", "poetry", "pipenv", "hatch", "pdm", "rye", "uv", "bundle", "dotenv", "env-cmd",
      "cross-env", "concurrently", "nodemon", "ifne", "chronic", "perf", "strace", "ltrace",
      "valgrind",
      // clang-format on
  };
  return names;
}

// What runs when a wrapper names no program.
enum class Missing { kNothing, kShell, kEcho };

// A wrapper whose options are known well enough to find the program it starts.
struct Wrapper {
  std::string_view name = {};
  std::string_view valued = {};  // short options that take a value, glued or the next word
  std::string_view flags = {};   // short options that take none
  std::string_view glued = {};   // short options whose value, if any, is glued
  std::string_view code = {};    // short options that hand it a command line or start a shell
  std::string_view noRun = {};   // short options after which it starts no program with the question
  std::vector<std::string_view> longValued = {};  // "--name value" or "--name=value"
  std::vector<std::string_view> longFlags =
      {};  // "--name", or "--name=value" for an optional value
  std::vector<std::string_view> longCode = {};
  int operands = 0;          // words it reads before the program: a duration, a root, a file
  bool assignments = false;  // NAME=VALUE words before the program
  Missing missing = Missing::kNothing;
  bool digitOptions = false;  // "-5" is an option (nice)
  bool package = false;       // the program is named as a package ("@scope/tool@1.2")
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> all = [] {
    std::vector<Wrapper> w;
    w.push_back({.name = "env",
                 .valued = "uC",
                 .flags = "i0v",
                 .code = "S",
                 .longValued = {"unset", "chdir"},
                 .longFlags = {"ignore-environment", "null", "debug", "default-signal",
                               "ignore-signal", "block-signal", "list-signal-handling"},
                 .longCode = {"split-string"},
                 .assignments = true});
    w.push_back(
        {.name = "nice", .valued = "n", .longValued = {"adjustment"}, .digitOptions = true});
    w.push_back({.name = "ionice",
                 .valued = "cn",
                 .flags = "t",
                 .noRun = "pPu",
                 .longValued = {"class", "classdata"},
                 .longFlags = {"ignore"}});
    w.push_back({.name = "chrt",
                 .valued = "TPD",
                 .flags = "abdfioRrv",
                 .noRun = "mp",
                 .longValued = {"sched-runtime", "sched-period", "sched-deadline"},
                 .longFlags = {"all-tasks", "batch", "deadline", "fifo", "idle", "other", "rr",
                               "reset-on-fork", "verbose"},
                 .operands = 1});
    w.push_back({.name = "taskset",
                 .flags = "ac",
                 .noRun = "p",
                 .longFlags = {"all-tasks", "cpu-list"},
                 .operands = 1});
    w.push_back({.name = "timeout",
                 .valued = "sk",
                 .flags = "v",
                 .longValued = {"signal", "kill-after"},
                 .longFlags = {"preserve-status", "foreground", "verbose"},
                 .operands = 1});
    w.push_back({.name = "stdbuf", .valued = "ioe", .longValued = {"input", "output", "error"}});
    w.push_back({.name = "nohup"});
    w.push_back({.name = "setsid", .flags = "cfw", .longFlags = {"ctty", "fork", "wait"}});
    w.push_back({.name = "flock",
                 .valued = "wE",
                 .flags = "sexunoF",
                 .code = "c",
                 .longValued = {"timeout", "wait", "conflict-exit-code"},
                 .longFlags = {"shared", "exclusive", "unlock", "nonblock", "nb", "close",
                               "no-fork", "verbose"},
                 .longCode = {"command"},
                 .operands = 1});
    w.push_back({.name = "xargs",
                 .valued = "adEILnPs",
                 .flags = "0prtxo",
                 .glued = "eil",
                 .longValued = {"arg-file", "delimiter", "max-args", "max-procs", "max-chars",
                                "process-slot-var"},
                 .longFlags = {"null", "interactive", "no-run-if-empty", "verbose", "exit",
                               "open-tty", "show-limits", "eof", "replace", "max-lines"},
                 .missing = Missing::kEcho});
    w.push_back({.name = "sudo",
                 .valued = "agCcDprRtTUu",
                 .flags = "AbBEHkKnNPS",
                 .code = "eis",
                 .noRun = "hlvV",
                 .longValued = {"auth-type", "close-from", "chdir", "group", "host", "login-class",
                                "prompt", "chroot", "role", "type", "command-timeout", "other-user",
                                "user"},
                 .longFlags = {"askpass", "background", "bell", "set-home", "non-interactive",
                               "preserve-groups", "stdin", "reset-timestamp", "remove-timestamp",
                               "preserve-env"},
                 .longCode = {"edit", "login", "shell"},
                 .assignments = true});
    w.push_back({.name = "doas", .valued = "u", .flags = "n", .code = "s", .noRun = "CL"});
    w.push_back({.name = "chroot",
                 .longValued = {"userspec", "groups"},
                 .longFlags = {"skip-chdir"},
                 .operands = 1,
                 .missing = Missing::kShell});
    w.push_back({.name = "time",
                 .valued = "fo",
                 .flags = "apqv",
                 .longValued = {"format", "output"},
                 .longFlags = {"append", "portability", "quiet", "verbose"}});
    w.push_back({.name = "command", .flags = "p", .noRun = "vV"});
    w.push_back({.name = "exec", .valued = "a", .flags = "cl"});
    w.push_back({.name = "npx",
                 .valued = "p",
                 .flags = "yq",
                 .code = "c",
                 .longValued = {"package"},
                 .longFlags = {"yes", "no", "quiet"},
                 .longCode = {"call"},
                 .package = true});
    w.push_back({.name = "pnpx",
                 .valued = "p",
                 .flags = "yq",
                 .code = "c",
                 .longValued = {"package"},
                 .longFlags = {"yes", "no", "quiet"},
                 .longCode = {"call"},
                 .package = true});
    w.push_back({.name = "bunx", .longFlags = {"bun", "silent"}, .package = true});
    w.push_back({.name = "uvx",
                 .valued = "pw",
                 .flags = "qvn",
                 .longValued = {"from", "with", "python", "index-url", "with-requirements"},
                 .longFlags = {"isolated", "offline", "quiet", "verbose", "no-cache"},
                 .package = true});
    return w;
  }();
  return all;
}

const Wrapper* wrapperNamed(std::string_view name) {
  for (const auto& w : wrappers()) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isAssignment(std::string_view a) {
  size_t eq = a.find('=');
  return eq != std::string_view::npos && eq > 0 && base::isPlainName(a.substr(0, eq));
}

// A package named to a package runner, as the program it starts: "@scope/tool@1.2" is tool.
std::string packageProgram(std::string_view spec) {
  std::string_view s = spec;
  if (s.starts_with("@")) {
    size_t slash = s.find('/');
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  }
  size_t cut = s.find_first_of("@=[<>~!");
  return knownName(s.substr(0, cut));
}

// Where a command line leads: the program it reaches and what stood in front of it.
struct Reached {
  size_t at = 0;                     // the program's index in argv; argv.size() for a shell or echo
  std::string program;               // the program's known name
  std::string shown;                 // how it reads in a reason
  std::vector<std::string> through;  // the wrappers in front, as written
  bool argsFromStdin = false;        // an xargs in front turns standard input into arguments
};

base::Error unsure(std::string_view wrapper, std::string_view why) {
  return base::errorf(
      "cannot tell which program {} starts ({}): name the assistant program itself, or put it "
      "behind a wrapper whose options are plain",
      wrapper, why);
}

// The wrapper at argv[at]: the index of the program it starts, or the code it runs itself.
struct Step {
  size_t next = 0;
  std::optional<std::string> code;  // what runs code instead, as a reason names it
  bool echo = false;
};

base::Result<Step> stepOver(const std::vector<std::string>& argv, size_t at, const Wrapper& w) {
  const std::string& self = argv[at];
  size_t j = at + 1;
  int operands = w.operands;
  bool options = true;
  auto viaCode = [&](std::string_view opt) {
    return Step{j, fmt::format("the command line or shell of {} {}", self, opt)};
  };
  while (j < argv.size()) {
    std::string_view a = argv[j];
    if (options && a == "--") {
      options = false;
      ++j;
      continue;
    }
    if (options && a.starts_with("--") && a.size() > 2) {
      std::string_view name = a.substr(2, a.find('=') - 2);
      bool glued = a.find('=') != std::string_view::npos;
      if (contains(w.longCode, name)) return viaCode(a.substr(0, a.find('=')));
      if (contains(w.longValued, name)) {
        j += glued ? 1 : 2;
        continue;
      }
      if (contains(w.longFlags, name)) {
        ++j;
        continue;
      }
      return base::fail(unsure(self, fmt::format("its option {}", a.substr(0, a.find('=')))));
    }
    if (options && a.size() > 1 && a[0] == '-') {
      if (w.digitOptions && std::all_of(a.begin() + 1, a.end(), base::isDigit)) {
        ++j;
        continue;
      }
      if (self == "env" && a == "-") {
        ++j;
        continue;
      }
      size_t used = 1;
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (w.code.find(c) != std::string_view::npos) return viaCode(std::string("-") + c);
        if (w.noRun.find(c) != std::string_view::npos) {
          return base::fail(unsure(self, fmt::format("its option -{} starts no program", c)));
        }
        if (w.valued.find(c) != std::string_view::npos) {
          if (k + 1 == a.size()) used = 2;
          break;
        }
        if (w.glued.find(c) != std::string_view::npos) break;
        if (w.flags.find(c) == std::string_view::npos) {
          return base::fail(unsure(self, fmt::format("its option -{}", c)));
        }
      }
      j += used;
      continue;
    }
    if (options && a == "-") return base::fail(unsure(self, "its operand -"));
    if (w.assignments && isAssignment(a)) {
      options = false;
      ++j;
      continue;
    }
    if (operands > 0) {
      --operands;
      options = false;
      ++j;
      // flock runs "-c" or "--command" after its file through a shell.
      if (w.name == "flock" && j < argv.size() && (argv[j] == "-c" || argv[j] == "--command")) {
        return viaCode(argv[j]);
      }
      continue;
    }
    break;
  }
  if (j < argv.size()) return Step{j, std::nullopt};
  switch (w.missing) {
    case Missing::kShell:
      return Step{j, fmt::format("the shell that {} starts without a program", self)};
    case Missing::kEcho:
      return Step{j, std::nullopt, true};
    case Missing::kNothing:
      break;
  }
  return base::fail(unsure(self, "no program is named after it"));
}

// Refuses the question among a wrapper's own words, argv[from, to).
base::Status noPromptBetween(const std::vector<std::string>& argv, size_t from, size_t to,
                             std::string_view wrapper) {
  for (size_t k = from; k < std::min(to, argv.size()); ++k) {
    if (holdsQuestion(argv[k])) {
      return base::fail(base::errorf(
          "{} stands among the options and operands of {}, where it could choose the program or "
          "its environment: pass it to the assistant program itself",
          kQuestion, wrapper));
    }
  }
  return {};
}

base::Result<Reached> reach(const std::vector<std::string>& argv) {
  Reached r;
  size_t i = 0;
  bool package = false;  // the word at i names a package to the runner in front of it
  for (;;) {
    if (i >= argv.size()) return base::fail(base::Error("argv names no program"));
    const std::string& word = argv[i];
    if (holdsQuestion(word))
      return base::fail(base::errorf("{} cannot name the program", kQuestion));
    std::string name = package ? packageProgram(word) : knownName(word);
    package = false;
    if (opaqueWrappers().contains(name)) {
      return base::fail(unsure(word, "its options are not read here"));
    }
    if (name == "busybox" || name == "toybox") {
      if (i + 1 >= argv.size() || argv[i + 1].starts_with("-")) {
        return base::fail(unsure(word, "no applet is named after it"));
      }
      r.through.push_back(word);
      ++i;
      continue;
    }
    Wrapper pipx;
    const Wrapper* w = wrapperNamed(name);
    size_t from = i;
    if (name == "pipx") {
      if (i + 1 >= argv.size() || argv[i + 1] != "run") {
        return base::fail(unsure(word, "only \"pipx run\" names a program"));
      }
      pipx = *wrapperNamed("uvx");
      pipx.longValued = {"spec", "python", "pip-args", "index-url"};
      w = &pipx;
      from = i + 1;
    }
    if (w == nullptr) {
      r.at = i;
      r.program = name;
      r.shown = word;
      return r;
    }
    auto step = stepOver(argv, from, *w);
    if (!step) return base::fail(step.error());
    if (auto st = noPromptBetween(argv, from + 1, step->next, word); !st) {
      return base::fail(st.error());
    }
    r.through.push_back(word);
    if (w->name == "xargs") r.argsFromStdin = true;
    if (step->code || step->echo) {
      r.at = argv.size();
      r.program = step->code ? "sh" : "echo";
      r.shown = step->code ? *step->code : "echo";
      return r;
    }
    package = w->package;
    i = step->next;
  }
}

}  // namespace

base::Status checkSeatProgram(const std::vector<std::string>& argv, bool stdinQuestion) {
  auto reached = reach(argv);
  if (!reached) return base::fail(reached.error());
  if (!codeRunners().contains(reached->program)) return {};
  bool inArgs = false;
  for (size_t k = std::min(reached->at + 1, argv.size()); k < argv.size(); ++k) {
    inArgs = inArgs || holdsQuestion(argv[k]);
  }
  // A shell or command line a wrapper runs itself sees every word after it.
  if (reached->at == argv.size()) {
    inArgs = std::any_of(argv.begin(), argv.end(), [](const auto& a) { return holdsQuestion(a); });
  }
  if (!inArgs && !stdinQuestion) return {};
  std::string road = inArgs ? std::string(kQuestion)
                     : reached->argsFromStdin
                         ? "the question on standard input, made arguments by xargs,"
                         : "the question on standard input";
  std::string through;
  if (!reached->through.empty()) {
    through = fmt::format(" through {}", fmt::join(reached->through, ", "));
  }
  return base::fail(base::errorf("{} reaches {}{}, {}", road, reached->shown, through, kOnlyData));
}

}  // namespace runner::harness
