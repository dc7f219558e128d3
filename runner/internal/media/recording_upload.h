#pragma once

// The recording upload: a screen recording inside the workspaces root goes to the hosted control
// service as a WebM video, tagged with its project, run, case and environment; the local copy is
// removed only once the service has answered with the recording's address.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::media {

struct Recording {
  std::string path;  // from resolvePath
  std::string project, run, kase, env;
};

// Where recordings go: the control service's base address (without trailing "/") and the
// service token, which alone is sent.
struct Hosted {
  std::string base;
  std::string bearer;
};

struct Uploaded {
  std::string id;  // empty when the service gave none
  std::string url;
};

// The path names no regular video file: nothing is sent.
inline const base::ErrorKind kNoRecording{"no recording at this path"};
// The token may not travel to the service's address: nothing is sent.
inline const base::ErrorKind kUnsafeAddress{
    "the service token goes only over https or to this computer, and the control service's "
    "address is neither"};

// Safe to share between request threads.
class RecordingUploader {
 public:
  RecordingUploader();

  // Sends the recording and removes it once the service has given its address. A path that
  // leads out of `root` fails with base::fs::kOutside; a failed transfer, a refusal or an answer
  // without the address fails with its message, and the file stays.
  base::Result<Uploaded> upload(const base::Context& ctx, const std::string& root,
                                const Recording& rec, const Hosted& to) const;

 private:
  base::http::Client client_;
};

}  // namespace runner::media
