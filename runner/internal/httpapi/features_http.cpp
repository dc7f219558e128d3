#include "runner/internal/httpapi/features_http.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/timefmt.h"
#include "runner/internal/digest/feature_naming.h"
#include "runner/internal/digest/summarizer.h"
#include "runner/internal/features/merge.h"
#include "runner/internal/features/survey.h"
#include "runner/internal/httpapi/answer.h"

namespace runner::httpapi {

namespace {

using base::json::Value;
using features::Doc;

// The surveyed document, unless the context ended: a survey cut short leaves co-change out
// without a word, and such a document is not worth saving.
base::Result<Doc> surveyFolder(const base::Context& ctx, const std::string& dir,
                               const Doc& stored) {
  features::Merged m = features::Survey(ctx, dir, {}, stored);
  if (ctx.done()) return base::fail(ctx.err());
  return std::move(m.doc);
}

}  // namespace

std::string nowStamp() {
  return base::formatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

folderLocks::Held::Held(folderLocks& table, std::string dir, std::shared_ptr<std::mutex> mu)
    : table_(table), dir_(std::move(dir)), mu_(std::move(mu)), lk_(*mu_) {}

folderLocks::Held::~Held() {
  lk_.unlock();
  // Copies of the entry are only made and dropped under the table's lock, so two owners (the
  // table and this one) mean nobody else holds or waits for it.
  std::lock_guard lk(table_.mu_);
  if (mu_.use_count() == 2) table_.by_.erase(dir_);
  mu_.reset();
}

folderLocks::Held folderLocks::hold(const std::string& dir) {
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lk(mu_);
    auto& slot = by_[dir];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  return Held(*this, dir, std::move(mu));
}

size_t folderLocks::size() const {
  std::lock_guard lk(mu_);
  return by_.size();
}

base::Result<Doc> FeaturesHttp::loadLocked(const std::string& dir) {
  auto held = locks_.hold(dir);
  return features::Load(dir);
}

std::expected<Doc, FeaturesHttp::stepError> FeaturesHttp::saveSurveyed(const std::string& dir,
                                                                       const Doc& doc) {
  auto held = locks_.hold(dir);
  // What a person declared or handed back while the survey ran without the lock wins.
  auto current = features::Load(dir);
  if (!current) {
    return std::unexpected(stepError{500, "features_unreadable", current.error().message()});
  }
  Doc out = features::keepDeclared(doc, *current);
  out.generated = nowStamp();
  if (auto saved = features::Save(dir, out); !saved) {
    return std::unexpected(stepError{500, "features_unwritable", saved.error().message()});
  }
  return out;
}

FeaturesHttp::surveyed FeaturesHttp::name(const base::Context& ctx, Doc doc) {
  // The agent never runs inside the project it names.
  digest::Picked picked =
      digest::Pick(m_->Env, m_->Env.get("VEMORA_LLM_KEY"), "", claude_, base::tempFolder());
  if (!picked.summarizer) {
    return {std::move(doc), std::string(digest::kSourceNone), std::move(picked.reason)};
  }
  auto named = digest::NameFeatures(ctx, *picked.summarizer, doc);
  if (!named) return {std::move(doc), std::string(digest::kSourceNone), named.error().message()};
  return {std::move(*named), picked.source, ""};
}

void FeaturesHttp::handleFeatures(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto stored = loadLocked(ws->dir);
  if (!stored) return writeErr(w, 500, "features_unreadable", stored.error().message());
  if (r.method() == "GET") return writeJSON(w, 200, features::toJSON(*stored));

  auto doc = surveyFolder(r.context(), ws->dir, *stored);
  if (!doc) return writeErr(w, 500, "features_failed", doc.error().message());
  // A client that leaves cancels the naming; the survey is then saved unnamed.
  if (r.query().get("name") != "0") doc = name(r.context(), std::move(*doc)).doc;
  auto saved = saveSurveyed(ws->dir, *doc);
  if (!saved) return writeErr(w, saved.error().status, saved.error().code, saved.error().message);
  writeJSON(w, 200, features::toJSON(*saved));
}

void FeaturesHttp::handleFeaturesDrift(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  auto stored = loadLocked(ws->dir);
  if (!stored) return writeErr(w, 500, "features_unreadable", stored.error().message());
  features::Merged m = features::Survey(r.context(), ws->dir, {}, *stored);
  if (r.context().done()) {
    return writeErr(w, 500, "features_failed", r.context().err().message());
  }
  Value rows = Value::array();
  for (const auto& d : m.drift) rows.push_back(features::toJSON(d));
  writeJSON(w, 200, Value{{"drift", std::move(rows)}});
}

void FeaturesHttp::handleFeaturesDeclare(W& w, R& r) {
  auto ws = resolveWorkspace(w, r, *m_);
  if (!ws) return;
  features::Feature f;
  auto body = decodeJSON(r, {"id", "name", "does", "members"});
  if (refuseOversized(w, body)) return;
  if (body) {
    base::json::Reader rd(*body);
    f.id = rd.str("id");
    f.name = rd.str("name");
    f.does = rd.str("does");
    f.members = rd.strList("members");
    if (!rd.ok()) f.id.clear();
  }
  if (f.id.empty()) return writeErr(w, 400, "bad_request", "id is required");

  auto held = locks_.hold(ws->dir);
  auto doc = features::Load(ws->dir);
  if (!doc) return writeErr(w, 500, "features_unreadable", doc.error().message());
  Doc out;
  if (r.method() == "DELETE") {
    out = features::Undeclare(*doc, f.id);
  } else {
    if (f.name.empty()) return writeErr(w, 400, "bad_request", "a declared feature needs a name");
    f.source = std::string(features::kDeclared);
    auto declared = features::Declare(*doc, std::move(f));
    if (!declared) return writeErr(w, 400, "bad_declaration", declared.error().message());
    out = std::move(*declared);
  }
  out.generated = nowStamp();
  if (auto saved = features::Save(ws->dir, out); !saved) {
    return writeErr(w, 500, "features_unwritable", saved.error().message());
  }
  writeJSON(w, 200, features::toJSON(out));
}

std::vector<Route> FeaturesHttp::routes() {
  using Self = FeaturesHttp;
  Rows<Self> on(this);
  // clang-format off
  return {
      {"/workspaces/{id}/features", {on.get(&Self::handleFeatures), on.post(&Self::handleFeatures)}},
      {"/workspaces/{id}/features/index", {on.get(&Self::handleFeaturesIndex), on.post(&Self::handleFeaturesIndex)}},
      {"/workspaces/{id}/features/drift", {on.get(&Self::handleFeaturesDrift)}},
      {"/workspaces/{id}/features/declare", {on.post(&Self::handleFeaturesDeclare), on.del(&Self::handleFeaturesDeclare)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
