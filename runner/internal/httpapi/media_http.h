#pragma once

// The media routes: what indexing one file would do, indexing it, and the stored records. Also
// the path rule those routes and the recording upload share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs_beneath.h"
#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"
#include "runner/internal/media/media.h"

namespace runner::httpapi {

// The path a client named, trimmed and cleaned, a relative one taken from the workspaces root;
// none when it is empty, "." or lies outside the root. Lexical only: openMediaFile makes the
// check that counts, at the moment of use.
std::optional<std::string> resolveMediaPath(const std::string& root, std::string_view text);

// A file of the workspaces root, opened at this moment without leaving it: every step is taken
// beneath the root, or beneath the resolved target of one of the root's own entries that is a
// link (a workspace opened from elsewhere). So a link in a cloned repository cannot lead out.
struct MediaFile {
  base::fs::Fd dir;  // the folder that holds it; not open for the root itself
  std::string name;  // its name in that folder
  base::fs::Fd file;
};
// `candidate` comes from resolveMediaPath. With `followLast` a final link that stays inside is
// followed; without, a final link is opened as itself and so is no regular file. The file is
// opened for reading without waiting on a FIFO. A path that leads out fails with
// base::fs::kOutside.
base::Result<MediaFile> openMediaFile(const std::string& root, const std::string& candidate,
                                      bool followLast);

class MediaHttp : public HttpFeature {
 public:
  // `media` may be absent: the runner has no indexer, and every route says so.
  MediaHttp(std::shared_ptr<workspace::Manager> m, std::shared_ptr<const media::MediaIndexer> media,
            std::string mediaDir, busyMeter& jobs)
      : m_(std::move(m)), media_(std::move(media)), mediaDir_(std::move(mediaDir)), jobs_(jobs) {}

  std::vector<Route> routes() override;
  void handleMediaPlan(W& w, R& r);
  void handleMediaIndex(W& w, R& r);
  void handleMediaList(W& w, R& r);

 private:
  bool mediaReady(W& w) const;

  std::shared_ptr<workspace::Manager> m_;
  std::shared_ptr<const media::MediaIndexer> media_;
  std::string mediaDir_;
  busyMeter& jobs_;
};

}  // namespace runner::httpapi
