#pragma once

// Asking a language model to name parts of a project: one interface, answered either by the
// Messages API with the user's key or by the signed-in claude agent, and the routines that take
// the JSON out of a free-form answer and quote an answer in errors.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::digest {

// Sends the prompt as one user message and returns the model's whole text answer.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual base::Result<std::string> Summarize(const base::Context& ctx,
                                              const std::string& prompt) const = 0;
};

// Who answers: "key", "subscription" or "none".
using Source = std::string;
inline constexpr std::string_view kSourceKey = "key";
inline constexpr std::string_view kSourceSubscription = "subscription";
inline constexpr std::string_view kSourceNone = "none";

inline constexpr std::string_view kDefaultModel = "claude-sonnet-5";
// The public Messages endpoint, used when the VEMORA_LLM_BASE_URL setting is empty.
inline constexpr std::string_view kPublicBaseURL = "https://api.anthropic.com";
// The most of an API answer that is read.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;

class Anthropic : public Summarizer {
 public:
  std::string Key;
  std::string Model;
  std::string BaseURL;                             // without a path; empty: kPublicBaseURL
  std::shared_ptr<const base::http::Client> HTTP;  // none: a shared client without a time-out

  base::Result<std::string> Summarize(const base::Context& ctx,
                                      const std::string& prompt) const override;
};

class CLI : public Summarizer {
 public:
  std::string Bin;            // empty: "claude"
  std::string Dir;            // the program's working folder
  std::string Model;          // blank: the program's own default
  base::Duration Timeout{0};  // all rungs together; zero or less: 300 s

  base::Result<std::string> Summarize(const base::Context& ctx,
                                      const std::string& prompt) const override;
};

inline constexpr base::Duration kCLITimeout = std::chrono::seconds(300);
// Each of the agent's captured streams keeps at most this much.
inline constexpr size_t kMaxCLIOutput = 4u << 20;

// The failure of one run of the agent, with what it wrote.
struct cliError {
  base::Error err;
  std::string logs;

  // The error alone when the trimmed logs are empty, else "err: logs" with the logs cut to 400
  // bytes.
  std::string text() const;
  // The error callers see: text() with err as its cause.
  base::Error error() const;
};

// True when the agent's logs say it did not know one of the options it was given.
bool unknownFlag(const cliError& e);

// The argument lists of the agent, the richest first.
std::vector<std::vector<std::string>> ladder(const std::string& model);

// One run of the agent with the prompt on its standard input.
std::expected<std::string, cliError> once(const base::Context& ctx, const std::string& bin,
                                          const std::vector<std::string>& args,
                                          const std::string& dir, const std::string& prompt);

// The key trimmed, else the first set one of the settings VEMORA_LLM_KEY and ANTHROPIC_API_KEY;
// none without a key. The base address is the setting VEMORA_LLM_BASE_URL.
std::optional<Anthropic> FromEnv(const base::Environment& settings, const std::string& key,
                                 const std::string& model);
// The agent when its program can be run, else the reason naming is off.
std::expected<CLI, std::string> FromCLI(const std::string& bin, const std::string& model,
                                        const std::string& dir);

struct Picked {
  std::shared_ptr<const Summarizer> summarizer;  // none: nothing can answer
  Source source;
  std::string reason;  // empty when a summarizer was picked
};
// The API with a key (FromEnv over `settings`) always wins over the agent.
Picked Pick(const base::Environment& settings, const std::string& key, const std::string& model,
            const std::string& bin, const std::string& dir);

// The part of an answer to decode as JSON: a bracketed span or a fenced block, else the trimmed
// answer.
std::string jsonPayload(std::string_view answer);
std::string fencedBlock(std::string_view text);
// From the first opener to the last matching closer; nesting is not looked at.
std::string betweenBrackets(std::string_view text);
// A short one-line quote of an answer for error messages.
std::string firstWords(std::string_view answer);

}  // namespace runner::digest
