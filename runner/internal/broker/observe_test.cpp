#include "runner/internal/broker/observe.h"

#include <gtest/gtest.h>

namespace runner::broker {
namespace {

using Lines = std::vector<std::string>;

TEST(Observe, Claude) {
  struct Case {
    std::string name;
    Lines lines;
    std::string model;
    std::optional<int64_t> in, out, cached;
    std::optional<double> cost;
    std::string source;
  };
  const std::string init = R"({"type":"system","subtype":"init","model":"claude-sonnet-4"})";
  for (
      const auto& c : std::vector<Case>{
          {"no result", {init, "not json"}, "claude-sonnet-4", {}, {}, {}, {}, "unknown"},
          {"second result keeps the first cost",
           {init,
            R"({"type":"result","total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":2}})",
            R"({"type":"result","usage":{"input_tokens":30,"output_tokens":4}})"},
           "claude-sonnet-4",
           30,
           4,
           {},
           0.5,
           "runtime_exact"},
          {"cost_usd when no total",
           {R"({"type":"result","cost_usd":0.125,"usage":{}})"},
           "",
           {},
           {},
           {},
           0.125,
           "runtime_exact"},
          {"cache read alone",
           {R"({"type":"result","usage":{"input_tokens":1,"cache_read_input_tokens":100}})"},
           "",
           1,
           {},
           100,
           {},
           "runtime_exact"},
          {"cache read and made",
           {R"({"type":"result","usage":{"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})"},
           "",
           {},
           {},
           120,
           {},
           "runtime_exact"},
          {"mistyped line skipped",
           {R"({"type":"result","usage":{"input_tokens":"many"}})", R"({"type":"result"})"},
           "",
           {},
           {},
           {},
           {},
           "unknown"},
      }) {
    Observation o = Observe("claude-cli", c.lines);
    EXPECT_EQ(o.provider, "anthropic") << c.name;
    EXPECT_EQ(o.model, c.model) << c.name;
    EXPECT_EQ(o.inputTokens, c.in) << c.name;
    EXPECT_EQ(o.outputTokens, c.out) << c.name;
    EXPECT_EQ(o.cachedInputTokens, c.cached) << c.name;
    EXPECT_EQ(o.costUsd, c.cost) << c.name;
    EXPECT_EQ(o.source, c.source) << c.name;
    EXPECT_EQ(o.confidence, c.source == "runtime_exact" ? 1 : 0) << c.name;
  }
}

TEST(Observe, Codex) {
  struct Case {
    std::string name;
    Lines lines;
    std::string model;
    std::optional<int64_t> in, out, cached;
    std::string source;
  };
  for (
      const auto& c : std::vector<Case>{
          {"sums, cached 0 stays unknown",
           {R"({"type":"thread.started","model":"gpt-5-codex"})",
            R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":3}})",
            R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":0,"output_tokens":1}})",
            R"({"type":"item.completed","model":"  "})"},
           "gpt-5-codex",
           15,
           4,
           {},
           "runtime_exact"},
          {"cached counts",
           {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":6}})"},
           "",
           10,
           0,
           6,
           "runtime_exact"},
          {"no completed turn",
           {R"({"type":"turn.failed"})", "Reading prompt"},
           "",
           {},
           {},
           {},
           "unknown"},
      }) {
    Observation o = Observe("codex-chat", c.lines);
    EXPECT_EQ(o.provider, "openai") << c.name;
    EXPECT_EQ(o.model, c.model) << c.name;
    EXPECT_EQ(o.inputTokens, c.in) << c.name;
    EXPECT_EQ(o.outputTokens, c.out) << c.name;
    EXPECT_EQ(o.cachedInputTokens, c.cached) << c.name;
    EXPECT_FALSE(o.costUsd) << c.name;
    EXPECT_EQ(o.source, c.source) << c.name;
  }
}

TEST(Observe, SurfacesWithoutFigures) {
  const Lines claudeResult = {R"({"type":"result","total_cost_usd":1,"usage":{"input_tokens":1}})"};
  struct Case {
    std::string surface, provider;
  };
  for (const auto& c : std::vector<Case>{{"claude-p", "anthropic"},
                                         {"google-cli", "google"},
                                         {"google-chat", "google"},
                                         {"grok-cli", "xai"},
                                         {"grok-chat", "xai"},
                                         {"api-byok", "unknown"},
                                         {"api-sdk", "unknown"},
                                         {"", "unknown"}}) {
    Observation o = Observe(c.surface, claudeResult);
    EXPECT_EQ(o.provider, c.provider) << c.surface;
    EXPECT_EQ(o.model, "") << c.surface;
    EXPECT_FALSE(o.inputTokens || o.outputTokens || o.cachedInputTokens || o.costUsd) << c.surface;
    EXPECT_EQ(o.source, "unknown") << c.surface;
    EXPECT_EQ(o.confidence, 0) << c.surface;
  }
}

}  // namespace
}  // namespace runner::broker
