#include "runner/internal/httpapi/recordings_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/http/http.h"
#include "base/strings.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/media_http.h"
#include "runner/internal/media/media.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::httpapi {

namespace {

using namespace std::chrono_literals;

constexpr size_t kUploadBody = 64u << 10;
constexpr size_t kAnswerLimit = 1u << 20;
constexpr auto kUploadLimit = 300s;

// Ends the answer's transfer once enough of it is read.
const base::ErrorKind kEnough{"answer read far enough"};

base::http::ClientOptions uploadOptions() {
  base::http::ClientOptions o;
  o.timeout = kUploadLimit;
  return o;
}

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

void failed(W& w, int status, std::string_view message) {
  writeErr(w, status, "upload_failed", message);
}

}  // namespace

RecordingsHttp::RecordingsHttp(std::shared_ptr<workspace::Manager> m)
    : m_(std::move(m)), client_(uploadOptions()) {}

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
  auto path = resolveMediaPath(m_->Root, req->path);
  if (!path) return badPath();
  auto cred = vemcode::Resolve({m_->Env, m_->Home});
  if (!cred || cred->Bearer.empty()) {
    writeErr(w, 409, "device_not_linked",
             "эта машина не связана с аккаунтом: положи бирюльку в VEMORA_M2M_TOKEN или "
             "~/.vemora/m2m.token, запись пока осталась на диске");
    return;
  }

  // Only a regular video file is sent, and so later removed: never a source file, a link or a
  // device.
  auto file = openMediaFile(m_->Root, *path, false);
  auto leadsOut = [&](const base::Error& e) {
    if (e.is(base::fs::kOutside)) return true;
    // A final link is never followed to send it, but one that points out of the root says so.
    auto followed = openMediaFile(m_->Root, *path, true);
    return !followed && followed.error().is(base::fs::kOutside);
  };
  if (!file && leadsOut(file.error())) return badPath();
  struct stat st {};
  if (!file || ::fstat(file->file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      media::KindOf(*path) != media::kVideo) {
    writeErr(w, 404, "no_recording", "записи по этому пути нет");
    return;
  }
  int fd = file->file.get();
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  std::string base = vemcode::ControlURL(m_->Env);
  if (!base::http::credentialsMayGo(base)) {
    failed(w, 500,
           "the service token goes only over https or to this computer, and the control "
           "service's address is neither");
    return;
  }
  base::http::ClientRequest out;
  out.method = "POST";
  out.url = base + "/api/recordings?case=" + base::http::queryEscape(req->kase) +
            "&env=" + base::http::queryEscape(req->env) +
            "&project=" + base::http::queryEscape(req->project) +
            "&run=" + base::http::queryEscape(req->run);
  out.headers.set("Content-Type", "video/webm");
  // The bearer alone: the user's provider key has no business with an upload.
  out.headers.set("Authorization", "Bearer " + cred->Bearer);
  out.bodySize = st.st_size;
  out.bodySource = [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return base::fail(base::sysError("read recording", errno));
    }
  };

  int status = 0;
  std::string answer;
  auto sent = client_.stream(
      r.context(), out,
      [&](std::string_view chunk) -> base::Status {
        answer.append(chunk.substr(0, kAnswerLimit - answer.size()));
        if (answer.size() >= kAnswerLimit) return base::fail(base::Error(kEnough));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  if (!sent && !sent.error().is(kEnough)) {
    failed(w, 502, sent.error().message());
    return;
  }
  if (sent) status = sent->status;
  if (status >= 300) {
    std::string line = base::trim(fmt::format("{} {}", status, base::http::statusText(status)));
    failed(w, 502, "облако отказало (" + line + "): " + answer);
    return;
  }
  auto v = base::json::parse(answer);
  const base::json::Value* id = nullptr;
  const base::json::Value* url = nullptr;
  if (v && v->is_object()) {
    if (auto it = v->find("id"); it != v->end()) id = &*it;
    if (auto it = v->find("url"); it != v->end()) url = &*it;
  }
  bool idOk = id == nullptr || id->is_null() || id->is_string();
  if (!v || !v->is_object() || !idOk || url == nullptr || !url->is_string() ||
      url->get<std::string>().empty()) {
    failed(w, 502, "облако ответило без адреса записи");
    return;
  }
  // The name is removed only while it still names the file that was sent.
  struct stat now {};
  if (::fstatat(file->dir.get(), file->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)::unlinkat(file->dir.get(), file->name.c_str(), 0);
  }
  base::json::Value res = base::json::Value::object();
  res["id"] = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  res["url"] = url->get<std::string>();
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
