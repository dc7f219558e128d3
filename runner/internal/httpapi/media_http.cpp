#include "runner/internal/httpapi/media_http.h"

#include <sys/stat.h>

#include <chrono>

#include "base/context.h"
#include "base/fs_beneath.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/media/files.h"

namespace runner::httpapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kIndexLimit = 30min;

}  // namespace

bool MediaHttp::mediaReady(W& w) const {
  if (media_) return true;
  writeErr(w, 503, "media_disabled", "media indexing is not wired on this runner");
  return false;
}

namespace {

// The refusal of a path names it as the client gave it, never as it lies on this computer.
void refusePath(W& w, std::string_view given) {
  writeErr(w, 400, "bad_path", "path must point inside the workspace root: " + base::quote(given));
}

}  // namespace

void MediaHttp::handleMediaPlan(W& w, R& r) {
  if (!mediaReady(w)) return;
  const std::string given = r.queryValue("path");
  auto path = media::resolvePath(m_->Root, given);
  auto badPath = [&] { refusePath(w, given); };
  if (!path) return badPath();
  media::Capabilities caps = media_->Caps();
  media::Meta meta;
  meta.path = *path;
  meta.kind = media::KindOf(*path);
  auto file = media::openFile(m_->Root, *path, true);
  if (!file && file.error().is(base::fs::kOutside)) return badPath();
  struct stat st {};
  if (!file || ::fstat(file->file.get(), &st) != 0) {
    writeErr(w, 404, "no_file", "no such file in the workspace");
    return;
  }
  meta.size = st.st_size;
  meta.modTime = st.st_mtim.tv_sec;
  std::vector<std::string> missing = media::MissingFor(caps, meta);

  base::json::Value capsJSON = base::json::Value::object();
  capsJSON["ffmpeg"] = caps.FFmpeg;
  capsJSON["speech"] = caps.Whisper;
  capsJSON["vision"] = caps.Vision;
  base::json::Value v = base::json::Value::object();
  v["caps"] = capsJSON;
  v["kind"] = meta.kind;
  v["missing"] = missing.empty() ? base::json::Value() : base::json::Value(missing);
  v["plan"] = media::toJSON(media::PlanFor(caps, meta));
  writeJSON(w, 200, v);
}

void MediaHttp::handleMediaIndex(W& w, R& r) {
  if (!mediaReady(w)) return;
  auto body = decodeJSON(r, kMaxJSONBody);
  if (refuseOversized(w, body)) return;
  base::Result<base::json::Value> fields =
      body ? base::json::matchFields(*body, {"path"}) : base::fail(body.error());
  const base::json::Value* named = fields ? &(*fields)["path"] : nullptr;
  if (!fields || !(named->is_string() || named->is_null())) {
    writeErr(w, 400, "bad_body", "body must be JSON with a `path`");
    return;
  }
  const std::string given = named->is_string() ? named->get<std::string>() : "";
  auto path = media::resolvePath(m_->Root, given);
  if (!path) return refusePath(w, given);
  // A path that leads out, or to no file, is the client's to mend; the indexer's own error would
  // name the file as it lies on this computer.
  auto file = media::openFile(m_->Root, *path, true);
  if (!file && file.error().is(base::fs::kOutside)) return refusePath(w, given);
  struct stat st {};
  if (!file || ::fstat(file->file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return writeErr(w, 400, "no_file", "no such file in the workspace: " + base::quote(given));
  }
  // Indexing goes on when the client goes away, for at most 30 minutes.
  auto [ctx, cancel] = base::withTimeout(base::withoutCancel(r.context()), kIndexLimit);
  auto done = jobs_.begin();
  auto [record, status] = media_->Index(ctx, *path);
  done();
  cancel();
  if (!status || !record) {
    writeErr(w, 500, "index_failed", status ? "indexing gave no record" : status.error().message());
    return;
  }
  base::json::Value v = base::json::Value::object();
  v["index"] = media::toJSON(*record);
  writeJSON(w, 200, v);
}

void MediaHttp::handleMediaList(W& w, R&) {
  if (!mediaReady(w)) return;
  auto records = media::Load(mediaDir_);
  if (!records) {
    writeErr(w, 500, "read_failed", records.error().message());
    return;
  }
  base::json::Value list;
  for (const auto& x : *records) list.push_back(media::toJSON(x));
  base::json::Value v = base::json::Value::object();
  v["media"] = list;
  writeJSON(w, 200, v);
}

std::vector<Route> MediaHttp::routes() {
  Rows<MediaHttp> on(this);
  // clang-format off
  return {
      {"/media/plan", {on.get(&MediaHttp::handleMediaPlan)}},
      {"/media/index", {on.post(&MediaHttp::handleMediaIndex)}},
      {"/media", {on.get(&MediaHttp::handleMediaList)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
