#include <stop_token>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "runner/internal/features/survey.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/features_http.h"

namespace runner::httpapi {

namespace {

using base::json::Value;
using features::Doc;
using features::Feature;

template <typename F>
void walkFeatures(const std::vector<Feature>& list, F&& visit) {
  for (const auto& f : list) {
    visit(f);
    walkFeatures(f.children, visit);
  }
}

// Takes the job off the busy figure however its task ends.
struct busyEnd {
  std::function<void()> end;
  ~busyEnd() {
    if (end) end();
  }
};

}  // namespace

Value toJSON(const IndexStatus& s) {
  Value v = Value::object();
  v["phase"] = s.Phase;
  v["parts"] = s.Parts;
  v["named"] = s.Named;
  base::json::omitEmpty(v, "namedBy", s.NamedBy);
  base::json::omitEmpty(v, "note", s.Note);
  base::json::omitEmpty(v, "error", s.Error);
  base::json::omitEmpty(v, "startedAt", s.StartedAt);
  base::json::omitEmpty(v, "finishedAt", s.FinishedAt);
  return v;
}

int64_t countFeatures(const Doc& d) {
  int64_t n = 0;
  walkFeatures(d.features, [&](const Feature&) { ++n; });
  return n;
}

int64_t countNamed(const Doc& d) {
  int64_t n = 0;
  walkFeatures(d.features, [&](const Feature& f) { n += f.source != features::kInferred ? 1 : 0; });
  return n;
}

IndexStatus IndexJobs::status(const std::string& dir) const {
  std::lock_guard lk(mu_);
  auto it = by_.find(dir);
  return it == by_.end() ? IndexStatus{} : it->second;
}

std::pair<IndexStatus, bool> IndexJobs::begin(const std::string& dir, const std::string& now) {
  auto going = [](const IndexStatus& s) {
    return s.Phase == kPhaseSurveying || s.Phase == kPhaseNaming;
  };
  std::vector<std::string> finished;
  {
    std::lock_guard lk(mu_);
    if (auto it = by_.find(dir); it != by_.end() && going(it->second)) return {it->second, false};
    for (const auto& [d, s] : by_) {
      if (d != dir && !going(s)) finished.push_back(d);
    }
  }
  // A finished record of a folder that is gone can never be answered again: the routes answer
  // "not found" for it first. The folders are looked at without the lock, which every status
  // read takes.
  std::erase_if(finished, [](const std::string& d) { return base::fs::stat(d).has_value(); });
  std::lock_guard lk(mu_);
  if (auto it = by_.find(dir); it != by_.end() && going(it->second)) return {it->second, false};
  for (const auto& d : finished) {
    if (auto it = by_.find(d); it != by_.end() && !going(it->second)) by_.erase(it);
  }
  IndexStatus fresh{.Phase = std::string(kPhaseSurveying), .StartedAt = now};
  by_[dir] = fresh;
  return {fresh, true};
}

void IndexJobs::update(const std::string& dir, const std::function<void(IndexStatus&)>& change) {
  std::lock_guard lk(mu_);
  change(by_[dir]);
}

void FeaturesHttp::runIndex(const base::Context& ctx, const std::string& dir) {
  auto failed = [&](const std::string& why) {
    jobs_->update(dir, [&](IndexStatus& s) {
      s.Phase = std::string(kPhaseError);
      s.Error = why;
      s.FinishedAt = nowStamp();
    });
  };
  auto stored = loadLocked(dir);
  if (!stored) return failed(stored.error().message());
  features::Merged m = features::Survey(ctx, dir, {}, *stored);
  if (ctx.done()) return failed(ctx.err().message());
  jobs_->update(dir, [&](IndexStatus& s) {
    s.Phase = std::string(kPhaseNaming);
    s.Parts = countFeatures(m.doc);
    s.Named = countNamed(m.doc);
  });
  surveyed named = name(ctx, std::move(m.doc));
  auto saved = saveSurveyed(dir, named.doc);
  if (!saved) return failed(saved.error().message);
  jobs_->update(dir, [&](IndexStatus& s) {
    s.Phase = std::string(kPhaseDone);
    s.FinishedAt = nowStamp();
    s.Parts = countFeatures(*saved);
    s.Named = countNamed(*saved);
    s.NamedBy = named.source;
    s.Note = named.note;
  });
}

void FeaturesHttp::handleFeaturesIndex(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  if (r.method() == "GET") return writeJSON(w, 200, toJSON(jobs_->status(ws->dir)));

  auto [record, fresh] = jobs_->begin(ws->dir, nowStamp());
  if (!fresh) return writeJSON(w, 200, toJSON(record));
  auto end = busy_.begin();
  // No request can cancel the job; closing the server does, through the task's stop request.
  auto started = tasks_.start([this, dir = ws->dir, end](std::stop_token stop) {
    busyEnd guard{end};
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    std::stop_callback onStop(stop, cancel);
    runIndex(ctx, dir);
    cancel();
  });
  if (!started) {
    end();
    jobs_->update(ws->dir, [&](IndexStatus& s) {
      s.Phase = std::string(kPhaseError);
      s.Error = started.error().message();
      s.FinishedAt = nowStamp();
    });
    record = jobs_->status(ws->dir);
  }
  writeJSON(w, 202, toJSON(record));
}

}  // namespace runner::httpapi
