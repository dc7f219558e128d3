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
#include "runner/internal/harness/seat_rule.h"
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

// ---- where the question may stand ----
//
// An allow-rule rather than a list of programs: no list knows every wrapper (env, nice, timeout,
// stdbuf, sudo, npx, uvx, xargs, busybox, ...) or interpreter, nor where one program's options
// end and the next program begins. So once anything in the command line hands code to a program
// (an option that takes code, a program whose operand is a script text, the word eval),
// whatever follows may reach that code as its text or its arguments, and the question may not
// stand anywhere after it. Elsewhere it may stand only where it is plainly data: a whole argument,
// or the value of a "--name=" option that takes no code.

// Long options that take code (a script, an expression, a command line) in common programs.
constexpr std::string_view kCodeLongOptions[] = {
    "--eval", "--command", "--exec",         "--execute",   "--expression",
    "--code", "--script",  "--split-string", "--init-file", "--rcfile",
};

// JavaScript runtimes, whose -p and --print evaluate their operand. Assistant programs use the
// same letters for "print the answer to this prompt", so elsewhere they are plain options.
constexpr std::string_view kPrintEvaluators[] = {"node", "nodejs", "deno", "bun"};

const std::string kAdvice = "pass it as an argument of its own or set 'stdin: true'";

bool codeLongOption(std::string_view name) {
  return std::find(std::begin(kCodeLongOptions), std::end(kCodeLongOptions), name) !=
         std::end(kCodeLongOptions);
}

// A single-dash option or cluster that takes code: -c (shells, python), -e and -E (perl, node,
// ruby, sed), wherever they stand in a cluster, and -S (env) at its end.
bool codeShortOption(std::string_view a) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  std::string_view letters = a.substr(1);
  if (letters.find_first_of("ceE") != std::string_view::npos) return true;
  return letters.back() == 'S';
}

std::string_view programName(std::string_view a) { return a.substr(a.rfind('/') + 1); }

// -p or --print (also as "--print=") after a JavaScript runtime somewhere before it.
bool printEvaluates(const std::vector<std::string>& argv, size_t at) {
  std::string_view a = argv[at];
  bool print = (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.back() == 'p') ||
               a.substr(0, a.find('=')) == "--print";
  if (!print) return false;
  for (size_t k = 0; k < at; ++k) {
    std::string_view p = programName(argv[k]);
    if (std::find(std::begin(kPrintEvaluators), std::end(kPrintEvaluators), p) !=
        std::end(kPrintEvaluators)) {
      return true;
    }
  }
  return false;
}

// Programs whose first operand is a script text, and the shell words that run their operands.
constexpr std::string_view kCodePrograms[] = {
    "awk", "gawk", "mawk", "nawk", "sed", "gsed", "jq", "eval",
};

// What hands code to a program: the option as written, or the program's name.
std::optional<std::string_view> givesCode(std::string_view a) {
  if (codeShortOption(a)) return a;
  if (a.starts_with("--")) {
    std::string_view name = a.substr(0, a.find('='));
    if (codeLongOption(name)) return name;
    return std::nullopt;
  }
  std::string_view program = programName(a);
  if (std::find(std::begin(kCodePrograms), std::end(kCodePrograms), program) !=
      std::end(kCodePrograms)) {
    return a;
  }
  return std::nullopt;
}

// "--name=" followed by the placeholder and nothing else: an option whose value is plain data.
bool namedValue(std::string_view a) {
  if (!a.starts_with("--") || !a.ends_with(kPrompt)) return false;
  std::string_view name = a.substr(0, a.size() - kPrompt.size());
  if (name.size() < 4 || name.back() != '=') return false;
  name.remove_suffix(1);
  return base::isPlainName(name.substr(2));
}

base::Status checkPromptPlaces(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (!hasPrompt(a)) continue;
    if (i == 0) return base::fail(base::errorf("{} cannot name the program: {}", kPrompt, kAdvice));
    if (a != kPrompt) {
      if (!namedValue(a)) {
        return base::fail(base::errorf("{} inside the argument {} can become code: {}", kPrompt,
                                       base::quote(a), kAdvice));
      }
      std::string_view name = a.substr(0, a.find('='));
      if (codeLongOption(name) || printEvaluates(argv, i)) {
        return base::fail(base::errorf("{} as the value of {} runs the question as code: {}",
                                       kPrompt, name, kAdvice));
      }
    }
    // The nearest giver of code is named: it is the one the question reaches first.
    for (size_t j = i; j-- > 0;) {
      std::optional<std::string_view> code = givesCode(argv[j]);
      if (!code && printEvaluates(argv, j)) code = argv[j];
      if (code) {
        return base::fail(
            base::errorf("{} after {} runs the question as code: {}", kPrompt, *code, kAdvice));
      }
    }
  }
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
    if (auto ok = checkPromptPlaces(Argv); !ok) return ok;
  }
  if (auto ok = checkSeatProgram(Argv, Stdin); !ok) return ok;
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
