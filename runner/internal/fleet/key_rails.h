#pragma once

// The key rails: the drivers "api-byok" and "api-sdk" run one turn of the in-process coding agent
// in the run folder, with the hosted model facade as its model. "byok" is paid for by the user's
// own Anthropic key (the facade still needs the service token to know who asks), "sdk" by the
// platform's key, reached with the service token alone. The turn is reported in the shape of
// Claude's stream-json output, so every reader of a run's lines treats it like a Claude run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/internal/fleet/drivers.h"
#include "runner/internal/vemcode/vemcode.h"

namespace runner::fleet {

// The credential a rail ("byok" or "sdk") needs, or the sentence saying what is missing.
base::Result<vemcode::Credential> keyRailCredential(std::string_view rail,
                                                    const vemcode::Access& access);

// The driver behind "api-byok" (rail "byok") and "api-sdk" (rail "sdk"). A missing credential
// or model is the driver's error; a failed turn is a failed result.
base::Result<ResultMap> runKeyRail(const base::Context& ctx, std::string_view rail,
                                   const std::string& folder, const std::string& prompt,
                                   const LineCallback& onLine, const vemcode::Access& access);

// (key, bearer, key source, bearer source, model name, control URL) → model.
using keyRailModelFactory = std::function<base::Result<std::shared_ptr<vemcode::Model>>(
    std::string, std::string, std::string, std::string, std::string, std::string)>;
// The factory the key rails build their model with: ModelWith until a test replaces it.
keyRailModelFactory& keyRailModels();

// The session's output as Claude assistant lines: one per line of text that is not blank.
class lineWriter {
 public:
  explicit lineWriter(LineCallback on) : on_(std::move(on)) {}
  // Never fails.
  base::Status Write(std::string_view bytes);
  // Passes on what is left without a line feed.
  void flush();

 private:
  LineCallback on_;
  std::string buf_;
};

// Remembers the last reply text that was not blank.
class lastWord : public vemcode::Model {
 public:
  explicit lastWord(std::shared_ptr<vemcode::Model> inner) : inner_(std::move(inner)) {}
  base::Status Stream(const base::Context& ctx, const std::vector<vemcode::Message>& messages,
                      const std::vector<vemcode::ToolDef>& tools, const vemcode::DeltaFn& onDelta,
                      vemcode::Reply& reply) override;
  const std::string& text() const { return text_; }

 private:
  std::shared_ptr<vemcode::Model> inner_;
  std::string text_;
};

// Nobody is there to ask: every file change and command is allowed.
class alwaysGate : public vemcode::Gate {
 public:
  base::Result<bool> Confirm(const vemcode::Action&) override { return true; }
};

// {"message":{"content":[{"text":...,"type":"text"}]},"type":"assistant"}
std::string claudeTextLine(std::string_view text);
// {"is_error":...,"result":...,"type":"result"}
std::string claudeResultLine(std::string_view text, bool isError);

}  // namespace runner::fleet
