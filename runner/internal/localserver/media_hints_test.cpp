#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fernhold/service.h"
#include "runner/internal/localserver/local_services.h"
#include "tests/support/scoped_env.h"

namespace runner::localserver {
namespace {

TEST(WhisperModelHints, SettingFirstThenTheHomeFolders) {
  auto svc = fernhold::New("runner", {});
  testsupport::ScopedEnv env;
  env.set("HOME", "/h").set("WHISPER_MODEL", "/m/ggml-x.bin");
  EXPECT_EQ(whisperModelHints(*svc),
            (std::vector<std::string>{"/m/ggml-x.bin", "/h/.local/share/com.vemora.desktop/models",
                                      "/h/.fh/models", "/h/.vemora/models"}));
  env.unset("WHISPER_MODEL").unset("HOME");
  EXPECT_EQ(whisperModelHints(*svc), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace runner::localserver
