#pragma once

// The class executor of an "openai-http" row: one block carried out by a language model behind
// an OpenAI-compatible chat-completion endpoint.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "core/model/model.h"
#include "core/port/port.h"
#include "runner/internal/lanes/usage.h"

namespace runner::lanes {

// The largest reply body read; anything beyond is left unread.
inline constexpr size_t kMaxReplyBytes = 8u << 20;

class HTTPModel : public core::port::ClassExecutor {
 public:
  std::string LaneID;
  std::string Endpoint;  // base address; "/chat/completions" follows it
  std::string Model;
  std::string APIKey;         // empty: no credential is sent
  base::Duration Timeout{0};  // 0 or less: 120 s
  // Empty: one client shared by every lane without its own, with no time limit of its own.
  std::shared_ptr<const base::http::Client> HTTP;
  lanes::OnUsage OnUsage;

  std::string Lane() const override { return LaneID; }
  base::Result<core::port::Values> Run(const base::Context& ctx, const core::model::BlockDef& def,
                                       const core::port::Values& inputs) override;
};

// What the model is told: the block it executes and the keys its one JSON object must carry.
std::string systemPrompt(const core::model::BlockDef& def);
// The inputs as compact JSON with sorted keys; null without inputs.
std::string userPrompt(const core::port::Values& inputs);
// The outputs in a reply's content: one JSON object, perhaps inside a code fence, or the whole
// text when the block's only output is a string.
base::Result<core::port::Values> decodeOutputs(std::string_view reply,
                                               const core::model::BlockDef& def);

}  // namespace runner::lanes
