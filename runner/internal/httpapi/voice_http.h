#pragma once

// GET /voice/status and POST /voice/speak: what the outside voice program has installed, and
// spoken text as a WAV file. Every request looks for the program afresh.

#include <string>
#include <utility>

#include "runner/internal/httpapi/feature.h"
#include "runner/internal/httpapi/handler.h"

namespace runner::httpapi {

// The most of a speak body that is read; the rest is cut off, not refused.
inline constexpr size_t kMaxSpeakBody = 65536;

class VoiceHttp : public HttpFeature {
 public:
  // `home`: the home folder, under whose .vemora the program and voices are looked for.
  explicit VoiceHttp(std::string home) : home_(std::move(home)) {}
  std::vector<Route> routes() override;
  void handleVoiceStatus(W& w, R& r);
  void handleVoiceSpeak(W& w, R& r);

 private:
  std::string home_;
};

}  // namespace runner::httpapi
