#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fernhold/service.h"
#include "runner/internal/localserver/local_services.h"

namespace runner::localserver {
namespace {

TEST(WhisperModelHints, SettingFirstThenTheHomeFolders) {
  auto svc = fernhold::New("runner", {});
  Settings model(*svc, [](std::string_view name) {
    return name == "WHISPER_MODEL" ? std::string("/m/ggml-x.bin") : std::string();
  });
  EXPECT_EQ(whisperModelHints(model, Home("/h")),
            (std::vector<std::string>{"/m/ggml-x.bin", "/h/.local/share/com.vemora.desktop/models",
                                      "/h/.fh/models", "/h/.vemora/models"}));
  Settings none(*svc, [](std::string_view) { return std::string(); });
  EXPECT_EQ(whisperModelHints(none, Home(base::fail(base::Error("$HOME is not defined")))),
            (std::vector<std::string>{""}));
}

TEST(KorvelProviderEnv, OnlyTheProviderVariablesThatHoldAValue) {
  auto svc = fernhold::New("runner", {});
  Settings none(*svc, [](std::string_view) { return std::string(); });
  EXPECT_TRUE(korvelProviderEnv(none).empty());
  Settings some(*svc, [](std::string_view name) {
    if (name == "VOYAGE_API_KEY") return std::string("voy");
    if (name == "OLLAMA_BASE_URL") return std::string("http://127.0.0.1:11434");
    if (name == "HOME") return std::string("/h");
    return std::string();  // OPENAI_API_KEY among them: set to the empty text
  });
  EXPECT_EQ(korvelProviderEnv(some),
            (std::map<std::string, std::string>{{"OLLAMA_BASE_URL", "http://127.0.0.1:11434"},
                                                {"VOYAGE_API_KEY", "voy"}}));
}

}  // namespace
}  // namespace runner::localserver
