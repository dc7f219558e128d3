#pragma once

// The client of the control service's completion endpoint: one system text and one user message
// in, the model's answer text out. The knowledge layer's only way to a model.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace runner::llm {

inline constexpr std::string_view kDefaultModel = "anthropic/claude-sonnet-5";
inline constexpr std::chrono::seconds kDefaultTimeout{90};
// Answer bytes read; a longer answer is cut and so no longer parses.
inline constexpr size_t kMaxAnswer = 4u << 20;

// What the planner, the answerer and the memory summarizer hold of the model.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual base::Result<std::string> Complete(const base::Context& ctx, std::string_view system,
                                             std::string_view user, int maxTokens) const = 0;
  virtual bool Ready() const = 0;
};

// Fixed at construction; safe to share between request threads.
class Client : public Completer {
 public:
  // The answer text, untrimmed. Failures of the transport come back as they are; answers of
  // the service fail with "llm: ...".
  base::Result<std::string> Complete(const base::Context& ctx, std::string_view system,
                                     std::string_view user, int maxTokens) const override;
  bool Ready() const override { return true; }

  const std::string& Model() const { return model_; }
  const std::string& base() const { return base_; }

 private:
  friend std::shared_ptr<Client> New(std::string_view base, std::string_view token,
                                     std::string_view model, base::Duration timeout,
                                     std::shared_ptr<base::http::Client> http);
  Client() = default;

  std::string base_;
  std::string token_;
  std::string model_;
  base::Duration timeout_{};
  std::shared_ptr<base::http::Client> http_;
};

// None when the base address or the token is blank, or when the token could not travel safely
// to the base (neither https nor plain http to this machine). A timeout <= 0 means 90 s; without
// an HTTP client one is made with that timeout.
std::shared_ptr<Client> New(std::string_view base, std::string_view token, std::string_view model,
                            base::Duration timeout = {},
                            std::shared_ptr<base::http::Client> http = nullptr);

// For a client that may be absent: false and the empty text then.
bool Ready(const Client* c);
std::string Model(const Client* c);

// The answer text of a completion body in any of the shapes the service gives; empty when none
// yields text.
std::string ParseCompletion(std::string_view body);
// What an error answer says, else "provider answered <status>".
std::string errorText(std::string_view body, int status);

}  // namespace runner::llm
