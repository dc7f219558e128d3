#include "runner/internal/media/recording_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs_beneath.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "runner/internal/media/files.h"
#include "runner/internal/media/media.h"

namespace runner::media {

namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerLimit = 1u << 20;
constexpr auto kUploadLimit = 300s;

// Ends the answer's transfer once enough of it is read.
const base::ErrorKind kEnough{"answer read far enough"};

base::http::ClientOptions uploadOptions() {
  base::http::ClientOptions o;
  o.timeout = kUploadLimit;
  return o;
}

}  // namespace

RecordingUploader::RecordingUploader() : client_(uploadOptions()) {}

base::Result<Uploaded> RecordingUploader::upload(const base::Context& ctx, const std::string& root,
                                                 const Recording& rec, const Hosted& to) const {
  // Only a regular video file is sent, and so later removed: never a source file, a link or a
  // device.
  auto file = openFile(root, rec.path, false);
  if (!file) {
    if (file.error().is(base::fs::kOutside)) return base::fail(file.error());
    // A final link is never followed to send it, but one that points out of the root says so.
    auto followed = openFile(root, rec.path, true);
    if (!followed && followed.error().is(base::fs::kOutside)) return base::fail(followed.error());
  }
  struct stat st {};
  if (!file || ::fstat(file->file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      KindOf(rec.path) != kVideo) {
    return base::fail(base::Error(kNoRecording));
  }
  int fd = file->file.get();
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (!base::http::credentialsMayGo(to.base)) return base::fail(base::Error(kUnsafeAddress));

  base::http::ClientRequest out;
  out.method = "POST";
  out.url = to.base + "/api/recordings?case=" + base::http::queryEscape(rec.kase) +
            "&env=" + base::http::queryEscape(rec.env) +
            "&project=" + base::http::queryEscape(rec.project) +
            "&run=" + base::http::queryEscape(rec.run);
  out.headers.set("Content-Type", "video/webm");
  out.headers.set("Authorization", "Bearer " + to.bearer);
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
      ctx, out,
      [&](std::string_view chunk) -> base::Status {
        answer.append(chunk.substr(0, kAnswerLimit - answer.size()));
        if (answer.size() >= kAnswerLimit) return base::fail(base::Error(kEnough));
        return {};
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      });
  if (!sent && !sent.error().is(kEnough)) return base::fail(sent.error());
  if (sent) status = sent->status;
  if (status >= 300) {
    std::string line = base::trim(fmt::format("{} {}", status, base::http::statusText(status)));
    return base::fail(base::Error("облако отказало (" + line + "): " + answer));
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
    return base::fail(base::Error("облако ответило без адреса записи"));
  }
  // The name is removed only while it still names the file that was sent.
  struct stat now {};
  if (::fstatat(file->dir.get(), file->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)::unlinkat(file->dir.get(), file->name.c_str(), 0);
  }
  Uploaded done;
  if (id != nullptr && id->is_string()) done.id = id->get<std::string>();
  done.url = url->get<std::string>();
  return done;
}

}  // namespace runner::media
