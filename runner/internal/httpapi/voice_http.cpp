#include "runner/internal/httpapi/voice_http.h"

#include <string>

#include "base/json.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/voice/voice.h"

namespace runner::httpapi {

using base::json::Value;

void VoiceHttp::handleVoiceStatus(W& w, R&) {
  voice::Piper p = voice::Find(home_);
  auto voices = p.Voices();
  Value out = Value::object();
  out["ready"] = !p.bin.empty() && voices.has_value();
  out["installed"] = !p.bin.empty();
  out["bin"] = p.bin;
  out["voiceDir"] = p.voiceDir;
  if (voices) {
    out["voices"] = Value::array();
    for (const auto& v : *voices) {
      Value row = Value::object();
      row["name"] = v.name;
      row["lang"] = v.lang;
      out["voices"].push_back(std::move(row));
    }
  } else {
    out["voices"] = nullptr;
  }
  writeJSON(w, 200, out);
}

void VoiceHttp::handleVoiceSpeak(W& w, R& r) {
  auto body = decodeJSON(r, kMaxSpeakBody);
  if (refuseOversized(w, body)) return;
  std::string text, name, lang;
  bool ok = false;
  if (body) {
    if (auto v = base::json::matchFields(*body, {"text", "voice", "lang"})) {
      base::json::Reader in(*v);
      text = in.str("text");
      name = in.str("voice");
      lang = in.str("lang");
      ok = in.error() == nullptr;
    }
  }
  if (!ok) return writeErr(w, 400, "bad_request", "send {text, voice?, lang?}");

  voice::Piper p = voice::Find(home_);
  if (p.bin.empty() || !p.Voices()) {
    return writeErr(w, 503, "voice_absent",
                    "neural voice is not installed on this machine: run scripts/piper-install.sh");
  }
  auto wav = p.Say(r.context(), text, name, lang);
  if (!wav) return writeErr(w, 502, "voice_failed", wav.error().message());
  w.header().set("Content-Type", "audio/wav");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write(*wav);
}

std::vector<Route> VoiceHttp::routes() {
  Rows<VoiceHttp> on(this);
  // clang-format off
  return {
      {"/voice/status", {on.get(&VoiceHttp::handleVoiceStatus)}},
      {"/voice/speak", {on.post(&VoiceHttp::handleVoiceSpeak)}},
  };
  // clang-format on
}

}  // namespace runner::httpapi
