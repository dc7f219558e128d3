#include "runner/internal/localserver/recall_wiring.h"

#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/lookpath.h"
#include "runner/internal/memory/entry.h"
#include "runner/internal/rag/rag.h"
#include "runner/internal/recall/embed/sidecar.h"
#include "runner/internal/recall/sources/sources.h"
#include "runner/internal/recall/store/disk.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::localserver {
namespace {

constexpr std::string_view kEmbedProgram = "vem-embed";
constexpr std::string_view kEmbedModel = "multilingual-e5-small-q8_0";
constexpr int kEmbedDim = 384;

class SteadyClock final : public KickClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until,
            const std::function<bool()>& wake) override {
    cv.wait_until(lk, until, wake);
  }
};

std::string selfDir() {
  auto exe = base::fs::readLink("/proc/self/exe");
  if (!exe) return "";
  auto slash = exe->rfind('/');
  return slash == std::string::npos ? "" : exe->substr(0, slash);
}

}  // namespace

std::vector<std::string> workspaceRoots(const std::string& root) {
  std::vector<std::string> out;
  auto entries = base::fs::readDir(root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // A leftover agent worktree would double every hit of its repository.
    if (workspace::isRunnerFolder(e.name)) continue;
    std::string path = base::fs::join({root, e.name});
    if (e.type == base::fs::Type::kSymlink) {
      auto real = base::fs::realPath(path);
      if (!real) continue;
      path = std::move(*real);
    }
    if (auto info = base::fs::stat(path); info && info->isDir()) out.push_back(std::move(path));
  }
  return out;
}

std::string embedderProgram(std::string_view setting, const std::string& exeDir,
                            std::string_view pathList) {
  if (!setting.empty()) return std::string(setting);
  if (!exeDir.empty()) {
    std::string beside = base::fs::join({exeDir, kEmbedProgram});
    if (auto info = base::fs::stat(beside); info && !info->isDir()) return beside;
  }
  auto found = base::lookPath(kEmbedProgram, pathList);
  return found ? *found : "";
}

std::shared_ptr<recall::Embedder> embedderFor(const Settings& settings) {
  std::string bin =
      embedderProgram(settings.Env("RECALL_EMBED_BIN", ""), selfDir(), settings.Env("PATH", ""));
  if (bin.empty()) return std::make_shared<recall::NoEmbedder>();
  return std::make_shared<recall::embed::Sidecar>(bin, std::string(kEmbedModel), kEmbedDim);
}

std::shared_ptr<recall::Service> buildRecall(const Settings& settings, const Home& home,
                                             const std::string& workspacesRoot,
                                             const std::string& mediaDir,
                                             const std::shared_ptr<memory::Service>& mem) {
  recall::Config cfg;
  cfg.Sources.push_back(
      recall::sources::NewFilesFn([workspacesRoot] { return workspaceRoots(workspacesRoot); }));
  cfg.Sources.push_back(recall::sources::NewMedia({mediaDir}));
  if (mem) cfg.Sources.push_back(recall::sources::NewMemory(mem->store()));
  if (std::string docs = settings.Env("RECALL_DOCS_DIR", ""); !docs.empty()) {
    cfg.Sources.push_back(recall::sources::NewDocs(docs));
  }
  std::string cloudURL = settings.Env("RECALL_CLOUD_URL", "");
  std::string cloudToken = settings.Env("RECALL_CLOUD_TOKEN", "");
  if (!cloudURL.empty() && !cloudToken.empty()) {
    cfg.Sources.push_back(recall::sources::NewCloud(cloudURL, cloudToken));
  }
  std::string dir = settings.Env("RECALL_DIR", "");
  if (dir.empty()) {
    if (!home) return nullptr;
    dir = base::fs::join({*home, ".fh", "recall"});
  }
  cfg.Embedder = embedderFor(settings);
  cfg.Store = std::make_shared<recall::store::Disk>(dir);
  return std::make_shared<recall::Service>(std::move(cfg));
}

// ---- the kicker ----

RecallKicker::RecallKicker(const base::Context& ctx, Reindex reindex, fernhold::LineLogger log,
                           std::shared_ptr<KickClock> clock)
    : reindex_(std::move(reindex)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
  std::tie(ctx_, stop_) = base::withCancel(ctx);
  onEnd_ = ctx_.onCancel([this] {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  });
  thread_ = std::jthread([this] { run(); });
}

RecallKicker::~RecallKicker() {
  stop_();
  if (thread_.joinable()) thread_.join();
  onEnd_.release();
}

void RecallKicker::kick() {
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_all();
}

void RecallKicker::run() {
  std::unique_lock lk(mu_);
  KickClock::TimePoint periodic = clock_->now() + kEvery;
  // A flag beside a plain time point: g++ 12's optimiser takes an optional one for uninitialised.
  bool settling = false;
  KickClock::TimePoint settleAt{};
  while (!ended_ && !ctx_.done()) {
    if (pending_) {
      // Each kick restarts the wait, so a burst ends in one refresh.
      pending_ = false;
      settling = true;
      settleAt = clock_->now() + kSettle;
      continue;
    }
    KickClock::TimePoint now = clock_->now();
    if (now >= periodic) {
      periodic = now + kEvery;
      refresh(lk);
      continue;
    }
    if (settling && now >= settleAt) {
      settling = false;
      refresh(lk);
      continue;
    }
    KickClock::TimePoint until = settling ? std::min(periodic, settleAt) : periodic;
    clock_->wait(lk, cv_, until, [this] { return pending_ || ended_; });
  }
}

void RecallKicker::refresh(std::unique_lock<std::mutex>& lk) {
  if (lastStart_) {
    KickClock::TimePoint allowed = *lastStart_ + kGap;
    // Kicks wait in their place; only the end of the run cuts this short.
    while (!ended_ && clock_->now() < allowed) {
      clock_->wait(lk, cv_, allowed, [this] { return ended_; });
    }
    if (ended_) return;
  }
  lastStart_ = clock_->now();
  lk.unlock();
  base::Status status = reindex_(ctx_);
  if (!status) log_.logf("recall: refresh failed: {}", status.error());
  lk.lock();
}

std::shared_ptr<RecallKicker> recallKicker(const base::Context& ctx,
                                           std::shared_ptr<recall::Service> index,
                                           const fernhold::LineLogger& log,
                                           std::shared_ptr<KickClock> clock) {
  return std::make_shared<RecallKicker>(
      ctx, [index](const base::Context& c) { return index->Reindex(c); }, log, std::move(clock));
}

std::function<void()> kickOf(const std::shared_ptr<RecallKicker>& kicker) {
  return [weak = std::weak_ptr<RecallKicker>(kicker)] {
    if (auto k = weak.lock()) k->kick();
  };
}

// ---- step: the index and the ask loop ----

RecallPart::RecallPart(const base::Context& ctx, const Settings& settings, const Home& home,
                       const fernhold::LineLogger& log, const std::string& workspacesRoot,
                       const AssistantMemory& assistant, ServerOptions& options) {
  std::string mediaDir = base::fs::join({workspacesRoot, workspace::kRootProjectFolder, "media"});
  index_ = buildRecall(settings, home, workspacesRoot, mediaDir, assistant.mem);
  if (!index_) return;
  options.add("WithRecall", httpapi::WithRecall(index_));
  kicker_ = recallKicker(ctx, index_, log);
  options.add("WithRecallKick", httpapi::WithRecallKick(kickOf(kicker_)));

  auto loop = std::make_shared<rag::Loop>();
  loop->Retriever = std::make_shared<rag::recallRetriever>(index_);
  if (assistant.model) {
    loop->Planner = std::make_shared<rag::ModelPlanner>(assistant.model, 0);
    loop->Answerer = std::make_shared<rag::ModelAnswerer>(assistant.model, 0);
  }
  loop->Memory = [mem = assistant.mem]() -> std::string {
    if (!mem) return "";
    auto entries = mem->Recall(0);
    return entries ? memory::Prompt(*entries) : "";
  };
  options.add("WithRag", httpapi::WithRag(std::move(loop), assistant.mem));

  auto [life, stop] = base::withCancel(ctx);
  stop_ = std::move(stop);
  first_ = std::jthread([life, index = index_, log] {
    if (auto loaded = index->Load(); !loaded) {
      log.logf("recall: index did not load: {}", loaded.error());
    }
    if (auto pass = index->Reindex(life); !pass) {
      log.logf("recall: first pass failed: {}", pass.error());
    }
  });
}

RecallPart::~RecallPart() {
  if (stop_) stop_();
  if (first_.joinable()) first_.join();
  kicker_.reset();
  if (index_) index_->Close();
}

}  // namespace runner::localserver
