#pragma once

// A repository that a stranger prepared: its own .git/config names a program for every door git
// has (every hook through core.hooksPath, the file-system monitor, diff.external, a diff driver's
// textconv and command, a filter's clean, smudge and process, gpg.program under
// log.showSignature, a credential helper, askpass, ssh, pager and editor), and its .gitattributes
// maps files to the drivers. Each program writes a marker named after itself, so a test can tell
// exactly which of them ran. Built with plain git outside the code under test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/proc/process.h"
#include "base/strings.h"

namespace testsupport {

class HostileRepo {
 public:
  // `git` is the program to run, `env` its whole environment (none: the test's own).
  HostileRepo(std::string folder, std::string git, std::optional<std::vector<std::string>> env)
      : dir(std::move(folder)), git_(std::move(git)), env_(std::move(env)) {}

  // Every hook git knows; each writes the marker "hook-<name>".
  static std::vector<std::string> hookNames() {
    return {"applypatch-msg",     "pre-applypatch",   "post-applypatch",
            "pre-commit",         "pre-merge-commit", "prepare-commit-msg",
            "commit-msg",         "post-commit",      "pre-rebase",
            "post-checkout",      "post-merge",       "pre-push",
            "pre-receive",        "update",           "proc-receive",
            "post-receive",       "post-update",      "reference-transaction",
            "push-to-checkout",   "pre-auto-gc",      "post-rewrite",
            "sendemail-validate", "post-index-change"};
  }

  // Builds the repository at `dir`, its programs in `dir`-programs and the markers beside them.
  // The history (two commits, the second signed) is made before the configuration is planted;
  // afterwards a.f, b.d and c.p are changed, same.f and same.p only touched and new.f left
  // untracked.
  void build() {
    bin = dir + "-programs";
    markers = dir + "-markers";
    ASSERT_TRUE(base::fs::makeDirAll(bin + "/hooks"));
    ASSERT_TRUE(base::fs::makeDirAll(markers));
    ASSERT_TRUE(base::fs::makeDirAll(dir));
    for (const auto& [name, body] : programs()) program(bin + "/" + name, name, body);
    for (const auto& h : hookNames()) program(bin + "/hooks/" + h, "hook-" + h, "exit 0\n");

    run({"init", "-q"});
    put(".gitattributes", "*.f filter=f\n*.p filter=p\n*.d diff=d\n");
    put("a.f", "one\n");
    put("same.f", "same\n");
    put("same.p", "same\n");
    put("b.d", "two\n");
    put("c.p", "three\n");
    put("plain.txt", "plain\n");
    run({"add", "-A"});
    run({"commit", "-q", "-m", "first"});
    signedCommit();

    for (const auto& [key, value] : config()) run({"config", key, value});

    put("a.f", "one\nmore\n");
    put("b.d", "two\nmore\n");
    put("c.p", "three\nmore\n");
    put("new.f", "new\n");
    // Same bytes, a later time: git has to read it again, through its filter, to call it clean.
    struct timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &later[1]);
    later[1].tv_sec += 120;
    for (const char* same : {"/same.f", "/same.p"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + same).c_str(), later, 0), 0);
    }
    clear();
  }

  // The names of the programs that wrote their marker, in byte order.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    auto entries = base::fs::readDir(markers);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  void clear() const {
    auto entries = base::fs::readDir(markers);
    if (!entries) return;
    for (const auto& e : *entries) (void)base::fs::removeAll(markers + "/" + e.name);
  }

  // Plain git in the repository (or `in`), outside the code under test; the outcome as it came.
  base::proc::Outcome git(std::vector<std::string> args, std::string_view input = {},
                          const std::string& in = {}) const {
    base::proc::Command cmd;
    cmd.argv = {git_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = in.empty() ? dir : in;
    if (env_) cmd.env = *env_;
    if (!input.empty()) {
      cmd.stdinMode = base::proc::Stdin::kText;
      cmd.stdinText = std::string(input);
    }
    cmd.stdoutMode = base::proc::Output::kCapture;
    cmd.stderrMode = base::proc::Output::kCapture;
    return base::proc::run(base::Context::background(), std::move(cmd));
  }

  std::string dir;
  std::string bin;
  std::string markers;

 private:
  static std::vector<std::pair<std::string, std::string>> programs() {
    return {
        {"clean", "cat\n"},
        {"smudge", "cat\n"},  // The server's half of the long-running filter handshake, offering no
                              // capability: git
        // then filters nothing through it, and the program waits for git to close its input.
        {"process",
         "printf '0016git-filter-server\\n000eversion=2\\n00000000'\nexec cat >/dev/null\n"},
        {"textconv", "cat \"$1\"\n"},
        {"external", "exit 0\n"},
        {"dcommand", "exit 0\n"},
        {"gpg", "exit 1\n"},
        {"credential", "exit 0\n"},
        {"askpass", "echo x\n"},
        {"ssh", "exit 1\n"},
        {"pager", "cat\n"},
        {"editor", "exit 0\n"},
        {"fsmonitor", "exit 1\n"},
    };
  }
  std::vector<std::pair<std::string, std::string>> config() const {
    return {
        {"core.hooksPath", bin + "/hooks"},
        {"core.fsmonitor", bin + "/fsmonitor"},
        {"diff.external", bin + "/external"},
        {"diff.d.textconv", bin + "/textconv"},
        {"diff.d.command", bin + "/dcommand"},
        {"filter.f.clean", bin + "/clean"},
        {"filter.f.smudge", bin + "/smudge"},
        {"filter.f.required", "true"},
        {"filter.p.process", bin + "/process"},
        {"gpg.program", bin + "/gpg"},
        {"gpg.ssh.program", bin + "/gpg"},
        {"log.showSignature", "true"},
        {"credential.helper", bin + "/credential"},
        {"core.askPass", bin + "/askpass"},
        {"core.sshCommand", bin + "/ssh"},
        {"core.pager", bin + "/pager"},
        {"core.editor", bin + "/editor"},
        {"sequence.editor", bin + "/editor"},
        {"remote.origin.url", "https://example.invalid/team/app.git"},
    };
  }

  void program(const std::string& path, const std::string& marker, const std::string& body) {
    std::string text = "#!/bin/sh\n: > '" + markers + "/" + marker + "'\n" + body;
    ASSERT_TRUE(base::fs::writeFileAtomic(path, text, 0755));
  }
  void put(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(base::fs::writeFileAtomic(dir + "/" + rel, data, 0644));
  }
  std::string run(std::vector<std::string> args) {
    auto o = git(args);
    EXPECT_TRUE(o.ok()) << "git " << args.front() << ": " << o.stderrText;
    return base::trim(o.stdoutText);
  }
  // A commit carrying a signature block, made by hand: only its check would start gpg.program.
  void signedCommit() {
    put("a.f", "one\n1\n");
    put("b.d", "two\n2\n");
    run({"add", "-A"});
    std::string tree = run({"write-tree"});
    std::string parent = run({"rev-parse", "HEAD"});
    put(".git/signed-commit", "tree " + tree + "\nparent " + parent +
                                  "\nauthor Tester <t@example.invalid> 1700000000 +0000\n"
                                  "committer Tester <t@example.invalid> 1700000000 +0000\n"
                                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n"
                                  " -----END PGP SIGNATURE-----\n\nsigned\n");
    std::string sha = run({"hash-object", "-t", "commit", "-w", ".git/signed-commit"});
    run({"update-ref", "HEAD", sha});
  }

  std::string git_;
  std::optional<std::vector<std::string>> env_;
};

}  // namespace testsupport
