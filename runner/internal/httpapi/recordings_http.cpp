#include "runner/internal/httpapi/recordings_http.h"

#include <string>

#include "base/fs_beneath.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/media/files.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::httpapi {

namespace {

constexpr size_t kUploadBody = 64u << 10;

struct UploadRequest {
  std::string path, project, run, kase, env;
};

base::Result<UploadRequest> decodeUpload(R& r) {
  auto body = decodeJSON(r, kUploadBody);
  if (!body) return base::fail(body.error());
  auto fields = base::json::matchFields(*body, {"path", "project", "run", "case", "env"});
  if (!fields) return base::fail(badShape());
  UploadRequest u;
  for (auto [key, out] :
       {std::pair{"path", &u.path}, std::pair{"project", &u.project}, std::pair{"run", &u.run},
        std::pair{"case", &u.kase}, std::pair{"env", &u.env}}) {
    auto it = fields->find(key);
    if (it == fields->end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(badShape());
    *out = it->get<std::string>();
  }
  return u;
}

}  // namespace

RecordingsHttp::RecordingsHttp(std::shared_ptr<workspace::Manager> m) : m_(std::move(m)) {}

void RecordingsHttp::handleRecordingUpload(W& w, R& r) {
  auto req = decodeUpload(r);
  if (refuseOversized(w, req)) return;
  if (!req) {
    writeErr(w, 400, "bad_request", "не разобрал заявку на заливку");
    return;
  }
  if (req->project.empty()) {
    writeErr(w, 400, "bad_request", "project обязателен: без него записи негде лежать");
    return;
  }
  auto badPath = [&] { writeErr(w, 400, "bad_path", "путь ведёт наружу воркспейса"); };
  auto path = media::resolvePath(m_->Root, req->path);
  if (!path) return badPath();
  auto cred = vemcode::Resolve({m_->Env, m_->Home});
  if (!cred || cred->Bearer.empty()) {
    writeErr(w, 409, "device_not_linked",
             "эта машина не связана с аккаунтом: положи бирюльку в VEMORA_M2M_TOKEN или "
             "~/.vemora/m2m.token, запись пока осталась на диске");
    return;
  }
  media::Recording rec{*path, req->project, req->run, req->kase, req->env};
  auto sent =
      uploader_.upload(r.context(), m_->Root, rec, {vemcode::ControlURL(m_->Env), cred->Bearer});
  if (!sent) {
    const base::Error& e = sent.error();
    if (e.is(base::fs::kOutside)) return badPath();
    if (e.is(media::kNoRecording)) {
      writeErr(w, 404, "no_recording", "записи по этому пути нет");
    } else {
      writeErr(w, e.is(media::kUnsafeAddress) ? 500 : 502, "upload_failed", e.message());
    }
    return;
  }
  base::json::Value res = base::json::Value::object();
  res["id"] = sent->id;
  res["url"] = sent->url;
  writeJSON(w, 200, res);
}

std::vector<Route> RecordingsHttp::routes() {
  Rows<RecordingsHttp> on(this);
  // clang-format off
  return {
      {"/recordings/upload", {on.post(&RecordingsHttp::handleRecordingUpload)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
