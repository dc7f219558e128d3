#include "runner/internal/review/review.h"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <utility>

#include "base/fs.h"
#include "base/fs_beneath.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/internal/gitops/git.h"
#include "runner/internal/gitops/gitcmd.h"
#include "runner/internal/paths/paths.h"
#include "runner/internal/paths/write_beneath.h"
#include "runner/internal/workspace/runnables.h"
#include "runner/internal/workspace/script_run.h"

namespace runner::review {

using runner::gitops::defaultRemote;
using runner::gitops::gitDiffOut;
using runner::gitops::gitOut;
using runner::gitops::kGitShort;
using runner::gitops::safeArg;
using runner::paths::checkedPath;
using runner::workspace::discoverRunnables;
using runner::workspace::newScriptRunID;
using runner::workspace::RunFolder;
using runner::workspace::ScriptRun;
using runner::workspace::ScriptRunLines;
using runner::workspace::scriptRunState;

namespace {

template <typename T>
base::json::Value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return base::json::Value();
  base::json::Value v = base::json::Value::array();
  for (const auto& i : items) v.push_back(i.toJSON());
  return v;
}

constexpr const char* kSettingsFile = ".vemora/review.json";
constexpr const char* kConsentFile = "review-push.json";
constexpr size_t kMaxSettingsFile = 1 << 20;

// Guards the read-modify-write of the consent file.
std::mutex& consentMu() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> consentPath(const std::string& home) {
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return base::fs::join(home, ".vemora", kConsentFile);
}

base::json::Value readConsent(const std::string& path) {
  auto v = base::json::readFile(path);
  if (!v || !v->is_object()) return base::json::Value::object();
  return *v;
}

std::string realOr(const std::string& dir) {
  auto real = base::fs::realPath(dir);
  return real ? *real : dir;
}

}  // namespace

base::json::Value Review::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["scope"] = scope;
  v["stage"] = stage;
  v["note"] = note;
  v["harness"] = listOrNull(harness);
  v["violations"] = listOrNull(violations);
  base::json::omitEmpty(v, "uncovered", uncovered);
  base::json::omitEmpty(v, "skipped", skipped);
  base::json::omitEmpty(v, "answer", answer);
  base::json::omitEmpty(v, "via", via);
  base::json::omitEmpty(v, "error", error);
  v["startedAt"] = startedAt;
  base::json::omitEmpty(v, "endedAt", endedAt);
  base::json::omitEmpty(v, "files", files);
  base::json::omitEmpty(v, "head", head);
  base::json::omitEmpty(v, "trigger", trigger);
  return v;
}

bool isRunningStage(std::string_view stage) {
  return stage == "diff" || stage == "harness" || stage == "arch" || stage == "brain";
}

// ---- one review and the registry ----

void reviewState::set(const std::function<void(Review&)>& change) {
  std::lock_guard l(mu_);
  change(meta_);
}

Review reviewState::snapshot() const {
  std::lock_guard l(mu_);
  return meta_;
}

void reviewState::cancel() const {
  base::CancelFunc c;
  {
    std::lock_guard l(mu_);
    c = cancel_;
  }
  if (c) c();
}

void reviews::add(std::shared_ptr<reviewState> st) {
  std::string id = st->snapshot().id;
  std::lock_guard l(mu_);
  byID_[id] = std::move(st);
  order_.push_back(id);
  while (order_.size() > kKeep) {
    byID_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::shared_ptr<reviewState> reviews::get(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

std::vector<Review> reviews::list() const {
  std::lock_guard l(mu_);
  std::vector<Review> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (auto st = byID_.find(*it); st != byID_.end()) out.push_back(st->second->snapshot());
  }
  return out;
}

// ---- settings ----

ReviewSettings readReviewSettings(const std::string& dir) {
  auto text = base::fs::readFileBeneath(dir, kSettingsFile, kMaxSettingsFile);
  if (!text) return {};
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return {};
  base::json::Reader in(*v);
  ReviewSettings s{in.boolean("onPush"), in.boolean("shared")};
  if (in.error()) return {};
  return s;
}

base::Status writeReviewSettings(const std::string& dir, bool onPush, bool shared) {
  // Beneath the workspace, so a committed link in place of the folder, or one swapped in during
  // the write, cannot send it elsewhere.
  auto root = base::fs::openRoot(dir);
  if (!root) return base::fail(root.error());
  if (auto st = base::fs::makeDirsBeneath(root->get(), base::fs::dirName(kSettingsFile), 0755);
      !st) {
    return st;
  }
  base::json::Value v = base::json::Value::object();
  v["onPush"] = onPush;
  v["shared"] = shared;
  return runner::paths::writeFileBeneath(root->get(), kSettingsFile,
                                         base::json::encodeIndent(v) + "\n");
}

bool gitignoreHasReview(const std::string& dir) {
  auto text = base::fs::readFileBeneath(dir, ".gitignore", kMaxSettingsFile);
  if (!text) return false;
  for (const std::string& line : base::split(*text, '\n')) {
    std::string_view t = base::trimView(line);
    if (t == ".vemora/" || t == ".vemora") return true;
  }
  return false;
}

bool pushReviewConsented(const std::string& home, const std::string& dir) {
  auto path = consentPath(home);
  if (!path) return false;
  std::lock_guard l(consentMu());
  auto v = readConsent(*path);
  auto it = v.find(realOr(dir));
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

base::Status recordPushConsent(const std::string& home, const std::string& dir, bool onPush) {
  auto path = consentPath(home);
  // Without a home folder no consent was ever kept, so there is none to withdraw.
  if (!path) {
    if (onPush) return base::fail(path.error());
    return {};
  }
  std::lock_guard l(consentMu());
  auto v = readConsent(*path);
  std::string key = realOr(dir);
  if (onPush) {
    v[key] = true;
  } else if (v.contains(key)) {
    v.erase(key);
  } else {
    return {};
  }
  if (auto st = base::fs::makePrivateDir(base::fs::dirName(*path)); !st) return st;
  return base::fs::writePrivateFile(*path, base::json::encodeIndent(v) + "\n");
}

// ---- runs ----

std::optional<std::vector<std::string>> ReviewService::withWorldEnv(
    const std::string& folder, std::optional<std::vector<std::string>> extra) const {
  if (!deps_.worldEnv) return extra;
  std::vector<std::string> env = deps_.worldEnv(folder, extra.value_or(std::vector<std::string>{}));
  if (env.empty()) return std::nullopt;
  return env;
}

void ReviewService::set(const std::shared_ptr<reviewState>& st,
                        const std::function<void(Review&)>& change) {
  st->set(change);
  if (watch_) watch_(st->snapshot());
}

std::shared_ptr<reviewState> ReviewService::startReview(const std::string& dir,
                                                        const std::string& scope, bool full) {
  return start(dir, scope, full, std::nullopt);
}

std::shared_ptr<reviewState> ReviewService::start(const std::string& dir, const std::string& scope,
                                                  bool full, std::optional<pushed> push) {
  // No request's context: the review outlives the request that started it.
  auto limited = base::withTimeout(base::Context::background(), kReviewLimit);
  base::Context ctx = limited.first;
  base::CancelFunc cancel = limited.second;
  Review meta;
  meta.id = "rev_" + newScriptRunID();
  meta.scope = scope;
  meta.stage = "diff";
  meta.note = "reading the diff…";
  meta.trigger = "human";
  meta.startedAt = base::nowMillis();
  if (push) {
    // Marked before it is listed, so a second push of the same head sees it at once.
    meta.trigger = "push";
    meta.head = push->head;
  }
  auto st = std::make_shared<reviewState>(std::move(meta), cancel);
  deps_.registry->add(st);

  auto started = tasks_.start(
      [this, st, ctx, cancel, dir, scope, full, push = std::move(push)](std::stop_token stop) {
        std::stop_callback onStop(stop, [&cancel] { cancel(); });
        runReview(ctx, st, dir, scope, full, push);
        cancel();
      });
  if (started) return st;
  cancel();
  set(st, [&](Review& r) {
    r.stage = "failed";
    r.note.clear();
    r.error = started.error().is(base::kClosed) ? "the runner is shutting down"
                                                : "cannot start: " + started.error().message();
    r.endedAt = base::nowMillis();
  });
  return st;
}

void ReviewService::runReview(const base::Context& ctx, const std::shared_ptr<reviewState>& st,
                              const std::string& dir, const std::string& scope, bool full,
                              const std::optional<pushed>& push) {
  auto endWith = [&](const base::Error& err) {
    set(st, [&](Review& r) {
      if (!ctx.done() || r.stage == "failed") {
        r.stage = "failed";
        r.error = err.message();
        r.note.clear();
      } else {
        r.stage = "stopped";
        r.note = "stopped";
      }
      r.endedAt = base::nowMillis();
    });
  };
  auto done = [&](std::string note) {
    set(st, [&](Review& r) {
      r.stage = "done";
      r.note = std::move(note);
      r.endedAt = base::nowMillis();
    });
  };

  std::vector<std::string> args{"diff"};
  if (push) {
    // Right after a push the branch equals its upstream: the pushed commits are those since the
    // upstream's old tip, or, for a new branch, since it left the default branch.
    if (push->tipBefore) {
      args.push_back(*push->tipBefore + "...HEAD");
    } else {
      std::string remote = safeArg(defaultRemote(ctx, dir));
      if (remote.empty() ||
          !gitOut(ctx, dir, kGitShort,
                  {"rev-parse", "--verify", "--quiet", remote + "/HEAD^{commit}"})) {
        return done(
            "nothing to review — the push has no upstream tip or default branch to compare with");
      }
      args.push_back(remote + "/HEAD...HEAD");
    }
  } else if (scope == "branch") {
    args.push_back("@{upstream}...HEAD");
  } else if (gitOut(ctx, dir, kGitShort, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"})) {
    // Staged work counts too; a repository without commits has no HEAD to diff against.
    args.push_back("HEAD");
  }
  auto diff = gitDiffOut(ctx, dir, args);
  if (!diff) return endWith(diff.error());
  if (base::trim(*diff).empty()) return done("nothing to review — the diff is empty");

  std::vector<AddedLine> added = addedLines(*diff);
  std::vector<std::string> files;
  for (const auto& a : added) {
    if (std::find(files.begin(), files.end(), a.file) == files.end()) files.push_back(a.file);
  }
  set(st, [&](Review& r) {
    r.files = files;
    r.stage = "harness";
    r.note = "choosing what to run…";
  });

  HarnessPlan plan = planHarness(files, discoverRunnables(dir), full, kHarnessLimit);
  set(st, [&](Review& r) {
    r.uncovered = plan.uncovered;
    r.skipped = static_cast<int>(plan.leftOver.size());
  });
  for (const auto& pick : plan.run) {
    if (ctx.done()) return endWith(ctx.err());
    set(st, [&](Review& r) {
      r.note = "running " + pick.name + (pick.cwd.empty() ? "" : " in " + pick.cwd) + "…";
    });
    HarnessOutcome out = runCheck(ctx, dir, pick);
    set(st, [&](Review& r) { r.harness.push_back(std::move(out)); });
  }

  std::vector<ArchViolation> violations = checkArchitecture(added);
  set(st, [&](Review& r) {
    r.stage = "arch";
    r.note = "checking the repository rules…";
    r.violations = violations;
  });

  set(st, [&](Review& r) {
    r.stage = "brain";
    r.note = "asking MOX…";
  });
  Review snap = st->snapshot();
  std::string prompt = reviewPrompt(scope, maskSecrets(*diff), snap.harness, violations);
  auto reply = askReviewer(ctx, deps_.claude, dir, prompt);
  if (!reply) return done("checks are done; MOX did not answer: " + reply.error().message());
  set(st, [&](Review& r) {
    r.stage = "done";
    r.answer = reply->answer;
    r.via = reply->via;
    r.note.clear();
    r.endedAt = base::nowMillis();
  });
}

HarnessOutcome ReviewService::runCheck(const base::Context& ctx, const std::string& ws,
                                       const HarnessPick& pick) {
  HarnessOutcome out;
  out.name = pick.name;
  out.cmd = pick.cmd;
  out.cwd = pick.cwd;
  std::optional<std::string> key;
  if (auto fp = fingerprintOf(ctx, ws, pick.cwd)) {
    key = cacheKey(*fp, pick.cmd, pick.cwd);
    if (auto hit = deps_.cache->get(*key)) {
      out.ok = hit->exitCode == 0;
      out.exitCode = hit->exitCode;
      out.cached = true;
      out.tail = tailOf(hit->lines);
      return out;
    }
  }
  std::string rel = base::trim(pick.cwd);
  if (!rel.empty()) {
    if (auto p = checkedPath(ws, rel); !p) {
      out.tail = p.error().message();
      return out;
    }
  }

  ScriptRun meta;
  meta.id = newScriptRunID();
  meta.name = "review: " + pick.name;
  meta.cmd = pick.cmd;
  meta.cwd = pick.cwd;
  meta.status = "running";
  meta.exitCode = -1;
  meta.startedAt = base::nowMillis();
  auto run = std::make_shared<scriptRunState>(meta);
  deps_.scripts->add(run);
  deps_.scripts->start(run, RunFolder{ws, rel}, pick.cmd, withWorldEnv(ws, std::nullopt));

  int64_t next = 0;
  while (!ctx.done()) {
    ScriptRunLines seen = run->since(next);
    if (seen.done) break;
    next = seen.next;
    run->wait(ctx, next);
  }

  ScriptRun rec = run->snapshot();
  std::vector<std::string> lines = run->since(0).lines;
  out.exitCode = rec.exitCode;
  out.ok = rec.exitCode == 0;
  out.tail = tailOf(lines);
  if (key && (rec.status == "succeeded" || rec.status == "failed")) {
    deps_.cache->put(*key, rec.exitCode, std::move(lines), deps_.cache->now());
  }
  return out;
}

bool ReviewService::reviewRunning() const {
  for (const auto& r : deps_.registry->list()) {
    if (isRunningStage(r.stage)) return true;
  }
  return false;
}

bool ReviewService::reviewedHead(const std::string& head) const {
  if (head.empty()) return false;
  for (const auto& r : deps_.registry->list()) {
    if (r.trigger == "push" && r.head == head) return true;
  }
  return false;
}

void ReviewService::reviewAfterPush(const std::string& dir,
                                    const std::optional<std::string>& tipBefore) {
  if (tasks_.closed()) return;
  if (!readReviewSettings(dir).onPush || !pushReviewConsented(deps_.home, dir)) return;
  if (reviewRunning()) return;
  // The push has been answered: this look-up has its own limit and no request behind it.
  std::string head;
  if (auto out = gitOut(base::Context::background(), dir, kGitShort, {"rev-parse", "HEAD"})) {
    head = std::move(*out);
  }
  if (reviewedHead(head)) return;
  (void)start(dir, "branch", false, pushed{head, tipBefore});
}

void ReviewService::close() { tasks_.close(); }

}  // namespace runner::review
