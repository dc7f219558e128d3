#include "runner/internal/importer/doors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace runner::importer {
namespace {

TEST(DoorTables, SizesAsPublished) {
  EXPECT_EQ(doorTable().size(), 3u);
  EXPECT_EQ(doorTable().at("go").size(), 10u);
  EXPECT_EQ(doorTable().at("python").size(), 12u);
  EXPECT_EQ(doorTable().at("ts").size(), 95u);
  EXPECT_EQ(pureTable().size(), 3u);
  EXPECT_EQ(pureTable().at("go").size(), 20u);
  EXPECT_EQ(pureTable().at("python").size(), 17u);
  EXPECT_EQ(pureTable().at("ts").size(), 41u);
  EXPECT_EQ(doorCalls().size(), 1u);
  EXPECT_EQ(doorCalls().at("go").size(), 13u);
  EXPECT_EQ(pureCalls().size(), 2u);
  EXPECT_EQ(pureCalls().at("go").size(), 14u);
  EXPECT_EQ(pureCalls().at("ts").size(), 1u);
  EXPECT_EQ(tsGlobalModules().size(), 6u);
  EXPECT_EQ(tsGlobalDoors().size(), 42u);
  EXPECT_EQ(tsPureGlobals().size(), 90u);
}

TEST(DoorTables, NonDeterministicEntries) {
  auto nonDet = [](const std::vector<Door>& doors) {
    std::vector<std::string> out;
    for (const auto& d : doors) {
      if (d.NonDeterministic) out.push_back(d.Match);
    }
    return out;
  };
  EXPECT_EQ(nonDet(doorTable().at("go")),
            (std::vector<std::string>{"time.Now", "math/rand", "crypto/rand"}));
  EXPECT_EQ(nonDet(doorTable().at("python")),
            (std::vector<std::string>{"random", "datetime.now", "time.time"}));
  EXPECT_EQ(nonDet(doorTable().at("ts")),
            (std::vector<std::string>{"openai", "@anthropic-ai/sdk", "@google/generative-ai",
                                      "ollama", "Date.now", "Math.random", "crypto.getRandomValues",
                                      "node:crypto", "uuid", "nanoid", "cuid2"}));
  const auto& ts = doorTable().at("ts");
  EXPECT_EQ(ts.front().Match, "fetch");
  EXPECT_EQ(ts.back().Match, "cuid2");
  int globalNonDet = 0;
  for (const auto& [_, d] : tsGlobalDoors()) globalNonDet += d.NonDeterministic ? 1 : 0;
  EXPECT_EQ(globalNonDet, 4);
  EXPECT_EQ(tsGlobalDoors().at("readdirSync").Match, "fs.readdirSync");
  EXPECT_EQ(tsGlobalDoors().at("fork").Match, "child_process.fork");
  EXPECT_EQ(tsGlobalDoors().at("setImmediate").Match, "setImmediate");
}

TEST(Qualifies, Table) {
  struct Case {
    const char *name, *entry;
    bool want;
  } cases[] = {
      {"net", "net", true},        {"net/http", "net", true},
      {"fs.readFile", "fs", true}, {"node:fs/promises", "node:fs", true},
      {"log.Printf", "log", true}, {"netx", "net", false},
      {"fs-extra", "fs", false},   {"socket.io-client", "socket.io", false},
      {"Net", "net", false},       {"ne", "net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qualifies(c.name, c.entry), c.want) << c.name;
}

TEST(MatchDoor, FirstInTableOrder) {
  EXPECT_FALSE(MatchDoor("go", "netx"));
  auto d = MatchDoor(" GO ", " os/exec ");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Door{"os", false}));
  auto t = MatchDoor("go", "time.Now");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->NonDeterministic);
  EXPECT_FALSE(MatchDoor("go", "Time.Now"));
  EXPECT_FALSE(MatchDoor("rust", "std::fs"));
  EXPECT_TRUE(DoorsFor("cobol").empty());
  EXPECT_EQ(DoorsFor(" Python ").size(), 12u);
}

TEST(IsKnownPure, Table) {
  EXPECT_TRUE(IsKnownPure("go", "strings"));
  EXPECT_TRUE(IsKnownPure("Go", " encoding/json.Marshal "));
  EXPECT_FALSE(IsKnownPure("go", "stringsx"));
  EXPECT_TRUE(IsKnownPure("ts", "lodash/fp"));
  EXPECT_FALSE(IsKnownPure("", "strings"));
}

TEST(ExternalVerdict, Table) {
  enum Want { kDoor, kPureV, kUnknown };
  struct Case {
    const char *lang, *module, *name;
    Want want;
    const char* match;
    bool nonDet;
  } cases[] = {
      {"go", "net/http", "Get", kDoor, "net/http.Get", false},
      {"go", "fmt", "Sprintf", kPureV, "", false},
      {"go", "fmt", "Println", kDoor, "fmt.Println", false},
      {"go", "log", "Printf", kDoor, "log.Printf", false},
      {"go", "strings", "Split", kPureV, "", false},
      {"go", "time", "Now", kDoor, "time.Now", true},
      {"go", "time", "Since", kDoor, "time.Since", false},
      {"go", "time", "Format", kPureV, "", false},
      {"ts", "typescript", "log", kDoor, "console.log", false},
      {"ts", "lib.dom", "map", kPureV, "", false},
      {"ts", "globalThis", "mystery", kUnknown, "", false},
      {"ts", "path", "join", kPureV, "", false},
      {"ts", "axios", "get", kDoor, "axios.get", false},
      {"ts", "uuid", "", kDoor, "uuid", true},
      {"python", "os", "getcwd", kDoor, "os.getcwd", false},
      {"python", "json", "dumps", kPureV, "", false},
      {"go", "acme/widgets", "Do", kUnknown, "", false},
      {"go", "os", "", kDoor, "os", false},
      {"ts", "", "setTimeout", kDoor, "setTimeout", false},
      {"ts", "", "filter", kPureV, "", false},
      {"go", "", "setTimeout", kUnknown, "", false},
      {" TS ", " lib.dom ", " random ", kDoor, "Math.random", true},
      {"cobol", "os", "x", kUnknown, "", false},
      {"", "", "", kUnknown, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "|" + c.module + "|" + c.name);
    auto v = ExternalVerdict(c.lang, c.module, c.name);
    EXPECT_EQ(v.isDoor, c.want == kDoor);
    EXPECT_EQ(v.pure, c.want == kPureV);
    if (c.want == kDoor) {
      EXPECT_EQ(v.door, (Door{c.match, c.nonDet}));
    }
  }
}

// A callee the language server could not locate is known by the name written in the source.
TEST(DoorOfCallName, Table) {
  struct Case {
    const char *lang, *name;
    std::optional<Door> want;
  } cases[] = {
      {"python", "random.random", Door{"random.random", true}},
      {"python", " subprocess.run ", Door{"subprocess.run", false}},
      {"go", "fmt.Println", Door{"fmt.Println", false}},
      {"ts", "fs.readFileSync", Door{"fs.readFileSync", false}},
      {"go", "time.Format", std::nullopt},
      {"python", "json.dumps", std::nullopt},
      {"python", "randomize", std::nullopt},
      {"python", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoorOfCallName(c.lang, c.name), c.want) << c.lang << "|" << c.name;
  }
}

}  // namespace
}  // namespace runner::importer
