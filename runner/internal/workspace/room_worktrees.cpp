#include "runner/internal/workspace/room_worktrees.h"

#include <fmt/format.h>

#include <chrono>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/gitops/worktree.h"

namespace runner::workspace {

using runner::gitops::branchExists;
using runner::gitops::countPorcelain;
using runner::gitops::gitExecEnv;
using runner::gitops::GitRun;
using runner::gitops::kGitShort;
using runner::gitops::worktreeAdd;
using runner::gitops::worktreeCheckout;
using runner::gitops::worktreeRemove;

base::json::Value RoomWorktree::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["path"] = path;
  v["branch"] = branch;
  v["fresh"] = fresh;
  return v;
}

std::string safeSegment(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (base::isAlnum(c) || c == '-' || c == '_') {
      out += c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, i, cp);
    i += n == 0 ? 1 : n;
    out += '-';
  }
  return out.empty() ? "unnamed" : out;
}

std::string roomWorktreePath(const std::string& root, const std::string& id, std::string_view topic,
                             std::string_view participant) {
  return base::fs::join(root, kWorktreesFolder, id, "room", safeSegment(topic),
                        safeSegment(participant));
}

std::string roomBranch(std::string_view topic, std::string_view participant) {
  return "fh/room/" + safeSegment(topic) + "/" + safeSegment(participant);
}

base::Result<int64_t> worktreeDirtyCount(const base::Context& ctx, const std::string& folder) {
  GitRun run = gitExecEnv(ctx, folder, kGitShort, {}, {"status", "--porcelain"});
  if (!run) return base::fail(run.error());
  return countPorcelain(run.out);
}

base::Result<RoomWorktree> Manager::EnsureRoomWorktree(const base::Context& ctx,
                                                       const std::string& id,
                                                       const std::string& topic,
                                                       const std::string& participant) const {
  auto ws = dir(id);
  if (!ws) return base::fail(ws.error());
  if (topic.empty() || participant.empty()) {
    return base::fail(base::inputErr("topic and participant are required"));
  }
  RoomWorktree out{roomWorktreePath(Root, id, topic, participant), roomBranch(topic, participant),
                   false};
  if (auto st = base::fs::stat(out.path); st && st->isDir()) return out;
  base::Status made = branchExists(ctx, *ws, out.branch)
                          ? worktreeCheckout(ctx, *ws, out.path, out.branch, false, "")
                          : worktreeAdd(ctx, *ws, out.path, out.branch);
  if (!made) return base::fail(made.error());
  out.fresh = true;
  return out;
}

base::Status Manager::ReleaseRoomWorktree(const base::Context& ctx, const std::string& id,
                                          const std::string& topic, const std::string& participant,
                                          bool force) const {
  auto ws = dir(id);
  if (!ws) return base::fail(ws.error());
  std::string path = roomWorktreePath(Root, id, topic, participant);
  if (!base::fs::lstat(path)) return {};
  if (!force) {
    // A count that fails does not hold the release up: git refuses a dirty one itself.
    if (auto n = worktreeDirtyCount(ctx, path); n && *n > 0) {
      return base::fail(base::inputErr(fmt::format(
          "{} uncommitted file(s) in this participant's worktree — commit them, or release with "
          "force",
          *n)));
    }
  }
  return worktreeRemove(ctx, *ws, path, force);
}

base::Result<int64_t> Manager::SweepRoomWorktrees(const base::Context& ctx, const std::string& id,
                                                  base::Duration age) const {
  auto ws = dir(id);
  if (!ws) return base::fail(ws.error());
  std::string rooms = base::fs::join(Root, kWorktreesFolder, id, "room");
  auto topics = base::fs::readDir(rooms);
  if (!topics) return int64_t{0};
  const auto cutoff =
      std::chrono::system_clock::now() - std::chrono::duration_cast<base::SysTime::duration>(age);
  int64_t removed = 0;
  for (const auto& topic : *topics) {
    std::string topicDir = base::fs::join(rooms, topic.name);
    auto entries = base::fs::readDir(topicDir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = base::fs::join(topicDir, e.name);
      // The participant folder's own time: files changed inside it do not touch it.
      auto info = base::fs::lstat(path);
      if (!info || info->mtime > cutoff) continue;
      auto dirty = worktreeDirtyCount(ctx, path);
      if (!dirty || *dirty > 0) continue;
      if (worktreeRemove(ctx, *ws, path, false)) ++removed;
    }
  }
  return removed;
}

base::Result<int64_t> Manager::SweepAllRoomWorktrees(const base::Context& ctx,
                                                     base::Duration age) const {
  auto all = List(ctx);
  if (!all) return base::fail(all.error());
  int64_t total = 0;
  for (const auto& s : *all) {
    if (auto n = SweepRoomWorktrees(ctx, s.id, age)) total += *n;
  }
  return total;
}

}  // namespace runner::workspace
