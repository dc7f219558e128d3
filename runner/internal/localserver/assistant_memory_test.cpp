// The start-up builders of the companion memory store, the model client and the assistant
// memory, over real files and the control service's stand-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/fd.h"
#include "base/fs.h"
#include "fernhold/service.h"
#include "runner/internal/localserver/local_services.h"
#include "runner/internal/memory/entry.h"
#include "tests/support/control/control.h"
#include "tests/support/tempdir.h"

namespace runner::localserver {
namespace {

struct AssistantMemoryStart : ::testing::Test {
  testsupport::TempDir dir;
  std::map<std::string, std::string> vars;
  std::string logPath = dir.path() + "/log";
  base::UniqueFd logFd{::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  std::unique_ptr<fernhold::Service> svc = fernhold::New("test");
  Settings settings{*svc, [this](std::string_view name) {
                      auto it = vars.find(std::string(name));
                      return it == vars.end() ? std::string() : it->second;
                    }};
  fernhold::LineLogger log{fernhold::Logger(logFd.get())};

  void SetUp() override {
    vars["HOME"] = dir.path() + "/home";
    vars["MEMORY_LEDGER_PATH"] = dir.path() + "/ledger/memory.jsonl";
    vars.erase("VEMORA_LLM_MODEL");
  }
  void TearDown() override { logFd.reset(); }
  std::string logged() {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(AssistantMemoryStart, TheAssistantKeepsTheDefaultFileAndFoldsThroughTheModel) {
  testsupport::ControlService control;
  vars["VEMORA_CONTROL_URL"] = control.url();
  vars["VEMORA_M2M_TOKEN"] = "tok";
  vars["VEMORA_LLM_MODEL"] = "m1";
  ServerOptions options;
  openCompanionMemory(settings, homeDir(settings), log, options);
  EXPECT_EQ(options.size(), 1u);
  AssistantMemory built =
      buildAssistantMemory(settings, homeDir(settings), log, readControlAccess(settings));
  ASSERT_NE(built.model, nullptr);
  ASSERT_NE(built.mem, nullptr);
  EXPECT_NE(logged().find("llm: answering and planning through the facade, model m1"),
            std::string::npos)
      << logged();

  memory::Entry fact;
  fact.Text = "the index is SQLite";
  ASSERT_TRUE(built.mem->Remember(fact));
  EXPECT_TRUE(base::fs::stat(dir.path() + "/home/.vemora/memory.jsonl"));
  EXPECT_FALSE(base::fs::stat(dir.path() + "/ledger/memory.jsonl"));

  int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                3 * 86400;
  for (int i = 0; i < 4; ++i) {
    memory::Entry e;
    e.Kind = "episode";
    e.Text = "episode " + std::to_string(i);
    e.At = old + i;
    ASSERT_TRUE(built.mem->Remember(e));
  }
  control.scriptCompletion("A quiet day.");
  auto summary = built.mem->Consolidate(base::Context::background());
  ASSERT_TRUE(summary) << summary.error().message();
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->Text, "A quiet day.");
  EXPECT_EQ(control.callsTo("/api/llm/complete").at(0).json()["model"], "m1");
}

TEST_F(AssistantMemoryStart, NoModelWhereTheTokenWouldTravelInTheClear) {
  vars["VEMORA_CONTROL_URL"] = "http://example.org";
  vars["VEMORA_M2M_TOKEN"] = "tok";
  AssistantMemory built =
      buildAssistantMemory(settings, homeDir(settings), log, readControlAccess(settings));
  EXPECT_EQ(built.model, nullptr);
  ASSERT_NE(built.mem, nullptr);
  EXPECT_NE(logged().find("llm off: the control URL must use https (plain http only to this "
                          "machine)"),
            std::string::npos)
      << logged();
  auto none = built.mem->Consolidate(base::Context::background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(AssistantMemoryStart, FoldersThatCannotBeMadeAreLogged) {
  vars.erase("VEMORA_M2M_TOKEN");
  ASSERT_TRUE(base::fs::makeDirAll(dir.path() + "/home"));
  std::ofstream(dir.path() + "/home/.vemora") << "not a folder\n";
  std::ofstream(dir.path() + "/ledger") << "not a folder\n";
  ServerOptions options;
  openCompanionMemory(settings, homeDir(settings), log, options);
  EXPECT_TRUE(options.empty());
  AssistantMemory built =
      buildAssistantMemory(settings, homeDir(settings), log, readControlAccess(settings));
  EXPECT_EQ(built.model, nullptr);
  EXPECT_EQ(built.mem, nullptr);
  std::string text = logged();
  EXPECT_NE(text.find("local memory disabled: memory store dir: "), std::string::npos) << text;
  EXPECT_NE(text.find("memory: memory dir: "), std::string::npos) << text;
}

}  // namespace
}  // namespace runner::localserver
