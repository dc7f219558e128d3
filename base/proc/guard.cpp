#include "base/proc/guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/proc/internal.h"

namespace base::proc {
namespace {

// The guard: the system shell with builtins only, so that it holds nothing of the program (it is
// not the program's executable either, which finders of the program's processes count). It reads
// "+<group>" and "-<group>" lines, keeping each group with the start time of the process of that
// id, and once its input ends kills every group it still keeps, unless that id now names a process
// that started later: then the id was given out again, after everything of ours in the group had
// ended.
constexpr const char* kGuardScript = R"(start() {
  s=
  if read -r line 2>/dev/null </proc/"$1"/stat; then
    rest=${line##*)}
    set -- $rest
    s=${20}
  fi
}
kept=' '
while read -r op pg; do
  case $pg in '' | *[!0-9]*) continue ;; esac
  case $kept in
  *" $pg:"*)
    head=${kept%% "$pg":*}
    tail=${kept#* "$pg":}
    kept="$head ${tail#* }"
    ;;
  esac
  if [ "$op" = + ]; then
    start "$pg"
    kept="$kept$pg:$s "
  fi
done
for e in $kept; do
  pg=${e%%:*}
  was=${e#*:}
  start "$pg"
  if [ -z "$s" ] || [ "$s" = "$was" ]; then kill -s KILL -- "-$pg" 2>/dev/null; fi
done
)";

std::mutex mu;
int guardFd = -1;
bool tried = false;
Status startStatus;

Status spawnGuard() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(sysError("guard socket", errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  // A group of its own, so that a signal to the program's group leaves it to do its work.
  detail::initChildAttributes(attr);
  std::string script = kGuardScript;
  std::string sh = "/bin/sh", dashC = "-c", name = "guard";
  char* argv[] = {sh.data(), dashC.data(), script.data(), name.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return fail(sysError("start guard", rc));
  }
  guardFd = sv[0];
  return {};
}

void tell(char op, pid_t pgid) {
  if (pgid <= 1) return;
  std::string note = fmt::format("{} {}\n", op, pgid);
  std::lock_guard lock(mu);
  if (guardFd < 0) return;
  // A guard that is gone is nothing to wait for.
  std::string_view rest = note;
  while (!rest.empty()) {
    ssize_t n = ::send(guardFd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Status startGuard() {
  std::lock_guard lock(mu);
  if (!tried) {
    tried = true;
    startStatus = spawnGuard();
  }
  return startStatus;
}

namespace detail {

void guardGroup(pid_t pgid) { tell('+', pgid); }
void unguardGroup(pid_t pgid) { tell('-', pgid); }

}  // namespace detail
}  // namespace base::proc
