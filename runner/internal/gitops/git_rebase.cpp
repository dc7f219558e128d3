#include "runner/internal/gitops/git_rebase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"

namespace runner::gitops {

using runner::paths::validRef;

namespace {

constexpr std::array<std::string_view, 5> kActions = {"pick", "reword", "squash", "fixup", "drop"};

bool validStepHash(std::string_view h) {
  return h.size() >= 4 && h.size() <= 40 && std::ranges::all_of(h, base::isLowerHex);
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::sysError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> rebasePlan(const std::vector<RebaseStep>& steps) {
  if (steps.empty()) return base::fail(base::inputErr("a rebase plan needs at least one commit"));
  if (steps.front().action == "squash" || steps.front().action == "fixup") {
    return base::fail(base::inputErr("the first commit in the plan has nothing to squash into"));
  }
  std::string list;
  int retained = 0;
  for (const auto& step : steps) {
    bool known = false;
    for (auto a : kActions) known = known || step.action == a;
    if (!known) return base::fail(base::inputErr("unknown rebase action " + step.action));
    std::string hash = base::lowerASCII(base::trimView(step.hash));
    if (!validStepHash(hash)) return base::fail(base::inputErr("hash must be a commit hash"));
    if (step.action == "reword") {
      std::string msg = base::trim(step.message);
      if (msg.empty()) return base::fail(base::inputErr("reword needs a new message"));
      if (msg.find('\n') != std::string::npos) {
        return base::fail(base::inputErr("a reworded message must be a single line"));
      }
      // git asks for no message: the commit is picked as it is and amended in place.
      list += "pick " + hash + "\n";
      list += "exec git commit --amend -m " + shellQuote(msg) + "\n";
    } else {
      list += step.action + " " + hash + "\n";
    }
    if (step.action != "drop") ++retained;
  }
  if (retained == 0) return base::fail(base::inputErr("a plan cannot drop every commit"));
  return list;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

RebaseOutcome rebaseInteractive(const base::Context& ctx, const GitAuth& auth,
                                const std::string& dir, const std::string& base,
                                const std::vector<RebaseStep>& steps) {
  if (auto ok = validRef(base); !ok) return {"", base::fail(ok.error())};
  auto list = rebasePlan(steps);
  if (!list) return {"", base::fail(list.error())};

  std::string path = base::fs::join(base::tempFolder(), "vem-rebase-XXXXXX.todo");
  base::UniqueFd fd(::mkostemps(path.data(), 5, O_CLOEXEC));
  if (!fd) return {"", base::fail(base::sysError("create the rebase instructions", errno))};
  struct Removal {
    const std::string& path;
    ~Removal() { ::unlink(path.c_str()); }
  } removal{path};
  base::Status wrote = writeAll(fd.get(), *list);
  if (fd.close() != 0 && wrote) wrote = base::fail(base::sysError("close", errno));
  if (!wrote) return {"", base::fail(wrote.error())};

  // git hands this line to the shell: the path is quoted so that no folder name can change the
  // command.
  GitRun run = gitExecEnv(ctx, auth, dir, kGitNetwork,
                          {"GIT_SEQUENCE_EDITOR=cp " + shellQuote(base::fs::clean(path))},
                          {"rebase", "-i", base});
  return {base::trim(run.out + run.err), std::move(run.status)};
}

}  // namespace runner::gitops
