#include "runner/internal/harness/harness.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/proc/process.h"
#include "base/strings.h"
#include "base/yaml.h"
#include "runner/internal/runnerenv/runnerenv.h"

namespace runner::harness {
namespace {

constexpr std::string_view kPrompt = "{{prompt}}";
// A document is a few lines; anything far larger is not one.
constexpr size_t kMaxDocBytes = 1 << 20;

bool hasPrompt(std::string_view arg) { return arg.find(kPrompt) != std::string_view::npos; }

std::string_view kindName(base::yaml::Kind k) {
  switch (k) {
    case base::yaml::Kind::Null:
      return "!!null";
    case base::yaml::Kind::Bool:
      return "!!bool";
    case base::yaml::Kind::Int:
      return "!!int";
    case base::yaml::Kind::Float:
      return "!!float";
    case base::yaml::Kind::String:
      return "!!str";
    case base::yaml::Kind::Sequence:
      return "!!seq";
    case base::yaml::Kind::Mapping:
      return "!!map";
  }
  return "!!str";
}

base::Error typeError(const base::yaml::Node& n, std::string_view key, std::string_view want) {
  return base::errorf("yaml: line {}: cannot read {} as {} of {}", n.line, kindName(n.kind), want,
                      base::quote(key));
}

// Any scalar reads as its text, as written; null as empty.
base::Status readString(const base::yaml::Node& n, std::string_view key, std::string& out) {
  if (n.kind == base::yaml::Kind::Null) return {};
  if (!n.isScalar()) return base::fail(typeError(n, key, "a string"));
  out = n.text;
  return {};
}

base::Status readList(const base::yaml::Node& n, std::string_view key,
                      std::vector<std::string>& out) {
  if (n.kind == base::yaml::Kind::Null) return {};
  if (n.kind != base::yaml::Kind::Sequence) return base::fail(typeError(n, key, "a list"));
  for (const auto& item : n.items) {
    std::string s;
    if (item.kind != base::yaml::Kind::Null && !item.isScalar()) {
      return base::fail(typeError(item, key, "a string in the list"));
    }
    if (item.kind != base::yaml::Kind::Null) s = item.text;
    out.push_back(std::move(s));
  }
  return {};
}

base::Status decode(const base::yaml::Node& root, Doc& d) {
  if (root.kind == base::yaml::Kind::Null) return {};
  if (root.kind != base::yaml::Kind::Mapping) {
    return base::fail(base::errorf("yaml: line {}: cannot read {} as a harness document", root.line,
                                   kindName(root.kind)));
  }
  for (const auto& e : root.entries) {
    const auto& v = e.value;
    base::Status st;
    if (e.key == "argv") {
      st = readList(v, e.key, d.Argv);
    } else if (e.key == "check") {
      st = readList(v, e.key, d.Check);
    } else if (e.key == "stdin") {
      if (v.kind == base::yaml::Kind::Bool) {
        d.Stdin = v.boolean;
      } else if (v.kind != base::yaml::Kind::Null) {
        st = base::fail(typeError(v, e.key, "true or false"));
      }
    } else if (e.key == "read") {
      st = readString(v, e.key, d.Read);
    } else if (e.key == "field") {
      st = readString(v, e.key, d.Field);
    } else if (e.key == "provider") {
      st = readString(v, e.key, d.Provider);
    } else if (e.key == "about") {
      st = readString(v, e.key, d.About);
    }
    if (!st) return st;
  }
  return {};
}

// ---- arguments that a program runs as code ----

bool isShell(std::string_view prog) {
  return prog == "sh" || prog == "bash" || prog == "dash" || prog == "zsh" || prog == "ksh";
}

// python, python3, python3.12, ...
bool isPython(std::string_view prog) {
  if (!prog.starts_with("python")) return false;
  prog.remove_prefix(6);
  return std::all_of(prog.begin(), prog.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isInterpreter(std::string_view prog) {
  return isPython(prog) || prog == "node" || prog == "nodejs" || prog == "perl" || prog == "ruby";
}

const std::string kShellRefusal =
    "{{prompt}} inside a shell's -c script runs the question as commands: pass it as an argument "
    "of its own or set 'stdin: true'";

base::Error interpreterRefusal(std::string_view prog, std::string_view flag) {
  return base::errorf(
      "{{{{prompt}}}} inside the code after {} {} runs the question as code: pass it as an "
      "argument of its own or set 'stdin: true'",
      prog, flag);
}

// A shell's options end at its first operand; with -c that operand is the script, and what
// follows it ($0, $1, ...) is plain data.
base::Status checkShell(const std::vector<std::string>& argv, size_t from) {
  bool script = false;
  for (size_t i = from; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a == "-") {
      if (script && i + 1 < argv.size() && hasPrompt(argv[i + 1])) {
        return base::fail(base::Error(kShellRefusal));
      }
      return {};
    }
    if (a.starts_with("--")) {
      if (a == "--rcfile" || a == "--init-file") ++i;
      continue;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      if (a[0] == '-' && a.find('c') != std::string::npos) script = true;
      if (a.back() == 'o' || a.back() == 'O') ++i;  // takes the option's name
      continue;
    }
    if (script && hasPrompt(a)) return base::fail(base::Error(kShellRefusal));
    return {};
  }
  return {};
}

// Interpreter options are many and varied, so every code flag counts wherever it stands, up to
// the first one; what follows that flag's code is plain data.
base::Status checkInterpreter(const std::string& prog, const std::vector<std::string>& argv,
                              size_t from) {
  bool node = prog == "node" || prog == "nodejs";
  std::string_view flags = node ? "cep" : prog == "perl" ? "ceE" : "ce";
  for (size_t i = from; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    std::optional<std::string_view> code;
    std::string flag;
    if (node && (a == "--eval" || a == "--print")) {
      flag = a;
      if (i + 1 < argv.size()) code = argv[i + 1];
    } else if (node && (a.starts_with("--eval=") || a.starts_with("--print="))) {
      flag = a.substr(0, a.find('='));
      code = a.substr(a.find('=') + 1);
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      size_t j = a.find_first_of(flags, 1);
      if (j == std::string_view::npos) continue;
      flag = fmt::format("-{}", a[j]);
      if (j + 1 < a.size()) {
        code = a.substr(j + 1);
      } else if (i + 1 < argv.size()) {
        code = argv[i + 1];
      }
    } else {
      continue;
    }
    if (code && hasPrompt(*code)) return base::fail(interpreterRefusal(prog, flag));
    return {};
  }
  return {};
}

// `env` runs the program named after its options and assignments.
base::Status checkCode(const std::vector<std::string>& argv, size_t at) {
  if (at >= argv.size()) return {};
  std::string prog = base::fs::baseName(argv[at]);
  if (prog == "env") {
    for (size_t i = at + 1; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "-S" || a == "--split-string" || a.starts_with("--split-string=") ||
          (a.starts_with("-S") && a.size() > 2)) {
        // The split string is a whole command line.
        bool attached = a.size() > 2 && a != "--split-string";
        bool prompt = attached ? hasPrompt(a) : i + 1 < argv.size() && hasPrompt(argv[i + 1]);
        if (prompt) return base::fail(interpreterRefusal("env", "-S"));
        return {};
      }
      if (a == "-u" || a == "--unset" || a == "-C" || a == "--chdir") {
        ++i;
        continue;
      }
      if (a.starts_with("-") || a.find('=') != std::string::npos) continue;
      return checkCode(argv, i);
    }
    return {};
  }
  if (isShell(prog)) return checkShell(argv, at + 1);
  if (isInterpreter(prog)) return checkInterpreter(prog, argv, at + 1);
  return {};
}

// The failure text of a process: its error output, else its standard output, else why it ended.
std::string failureText(const base::proc::Outcome& out) {
  std::string text = base::trim(out.stderrText);
  if (text.empty()) text = base::trim(out.stdoutText);
  if (text.empty() && !out.ok()) text = out.status.error().message();
  return text;
}

}  // namespace

base::Status Doc::Validate() const {
  if (Argv.empty() || base::trimView(Argv[0]).empty()) {
    return base::fail(base::Error("argv is required: name the command that runs this assistant"));
  }
  bool placeholder = std::any_of(Argv.begin(), Argv.end(), hasPrompt);
  if (!placeholder && !Stdin) {
    return base::fail(base::errorf(
        "argv must contain {}, or set 'stdin: true': otherwise the assistant never hears the "
        "question",
        kPrompt));
  }
  if (placeholder) {
    if (auto ok = checkCode(Argv, 0); !ok) return ok;
  }
  if (Read.empty() || Read == "text") return {};
  if (Read == "jsonl") {
    if (base::trimView(Field).empty()) {
      return base::fail(
          base::Error("read: jsonl needs 'field': which key of the line carries the text"));
    }
    return {};
  }
  return base::fail(
      base::errorf("read must be {} or {}", base::quote("text"), base::quote("jsonl")));
}

base::Status Doc::Located() const {
  if (Argv.empty()) return base::fail(base::Error("argv is required"));
  if (!base::lookPath(Argv[0]))
    return base::fail(base::errorf("{} is not on this machine", Argv[0]));
  return {};
}

base::Status Doc::Installed() const {
  if (auto ok = Located(); !ok) return ok;
  if (Check.empty()) return {};
  base::proc::Command cmd;
  cmd.argv = Check;
  cmd.env = runnerenv::Environ();
  cmd.stdoutMode = base::proc::Output::kCapture;
  cmd.combineOutput = true;
  cmd.timeout = kCheckLimit;
  auto out = base::proc::run(base::Context::background(), std::move(cmd));
  if (out.ok()) return {};
  std::string text = base::trim(out.stdoutText);
  if (text.empty()) text = out.status.error().message();
  return base::fail(base::errorf("{}: {}", Argv[0], text));
}

std::vector<std::string> Doc::Argument(const std::string& question) const {
  std::vector<std::string> out;
  out.reserve(Argv.size());
  for (const auto& a : Argv) {
    std::string s;
    size_t pos = 0;
    for (size_t hit; (hit = a.find(kPrompt, pos)) != std::string::npos;
         pos = hit + kPrompt.size()) {
      s.append(a, pos, hit - pos);
      s += question;
    }
    s.append(a, pos);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::string> Doc::Answer(const std::string& output) const {
  if (Read != "jsonl") return base::trim(output);
  std::string joined;
  bool kept = false;
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::trimView(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) continue;
    auto it = v->find(Field);
    if (it == v->end() || !it->is_string()) continue;
    std::string text = base::trim(it->get<std::string>());
    if (text.empty()) continue;
    if (kept) joined += '\n';
    joined += text;
    kept = true;
  }
  if (!kept) {
    return base::fail(base::errorf("no {} in the output: the assistant printed something else",
                                   base::quote(Field)));
  }
  return joined;
}

Asker Doc::Ask(std::string workdir) const {
  return [doc = *this, workdir = std::move(workdir)](
             const base::Context& ctx, const std::string& prompt) -> base::Result<std::string> {
    base::proc::Command cmd;
    cmd.argv = doc.Argument(prompt);
    cmd.dir = workdir;
    cmd.env = runnerenv::Environ();
    if (doc.Stdin) {
      cmd.stdinMode = base::proc::Stdin::kText;
      cmd.stdinText = prompt;
    }
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.stderrMode = base::proc::Output::kCapture;
    auto out = base::proc::run(ctx, std::move(cmd));
    if (!out.ok()) return base::fail(base::Error(failureText(out)));
    return doc.Answer(out.stdoutText);
  };
}

base::json::Value Broken::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["name"] = name;
  v["reason"] = reason;
  return v;
}

std::pair<Doc, base::Status> Load(const std::string& dir, const std::string& name) {
  Doc d;
  if (!base::isPlainName(name)) {
    return {d, base::fail(base::errorf("bad harness name {}", base::quote(name)))};
  }
  // Read beneath the folder: a document linked to a file elsewhere is not read.
  auto folder = base::fs::openRoot(dir);
  if (!folder) return {d, base::fail(folder.error())};
  auto fd = base::fs::openBeneath(folder->get(), name + ".yaml", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return {d, base::fail(fd.error())};
  auto text = base::fs::readAll(fd->get(), kMaxDocBytes);
  if (!text) return {d, base::fail(text.error())};
  auto root = base::yaml::parse(*text);
  base::Status st = root ? decode(*root, d) : base::Status(base::fail(root.error()));
  d.Name = name;
  if (!st) return {d, base::fail(base::wrapf(st.error(), "{}.yaml: {}", name))};
  return {d, d.Validate()};
}

base::Result<Listing> List(const std::string& dir) {
  Listing out;
  auto entries = base::fs::readDir(dir);
  if (!entries) {
    if (entries.error().is(base::kNotExist)) return out;
    return base::fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.type == base::fs::Type::kDir || !e.name.ends_with(".yaml")) continue;
    std::string name = e.name.substr(0, e.name.size() - 5);
    auto [doc, st] = Load(dir, name);
    if (st) {
      out.docs.push_back(std::move(doc));
    } else {
      out.broken.push_back(Broken{name, st.error().message()});
    }
  }
  // Not readDir's order: "a-b.yaml" comes before "a.yaml", but "a" before "a-b".
  std::sort(out.docs.begin(), out.docs.end(),
            [](const Doc& a, const Doc& b) { return a.Name < b.Name; });
  std::sort(out.broken.begin(), out.broken.end(),
            [](const Broken& a, const Broken& b) { return a.name < b.name; });
  return out;
}

}  // namespace runner::harness
