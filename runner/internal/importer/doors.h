#pragma once

// Doors: the places where code stops being pure computation (network, files, processes,
// databases and cloud services, the environment, the clock, randomness), and the libraries known
// to be pure, for the languages that have probes ("go", "python", and "ts" for TypeScript and
// JavaScript). The tables are built once and only read afterwards, so every call here is safe
// from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace runner::importer {

struct Door {
  // A module or package path ("net/http", "node:fs") or a qualified call ("time.Now").
  std::string Match{};
  // Yields values that differ from run to run: the clock, randomness, model clients.
  bool NonDeterministic = false;

  bool operator==(const Door&) const = default;
};

template <typename T>
using LangTable = std::unordered_map<std::string, T>;

const LangTable<std::vector<Door>>& doorTable();
const LangTable<std::vector<std::string>>& pureTable();
// Calls that are doors although their package is pure.
const LangTable<std::vector<std::string>>& doorCalls();
// Calls that are pure although their package holds doors.
const LangTable<std::vector<std::string>>& pureCalls();
// Module names that stand for the global scope of TypeScript and JavaScript code.
const std::unordered_set<std::string>& tsGlobalModules();
// Keyed by the bare name of the called function.
const std::unordered_map<std::string, Door>& tsGlobalDoors();
const std::unordered_set<std::string>& tsPureGlobals();

// The name equals the entry, or continues it after ".", "/" or ":" (so net/http qualifies for
// "net", and netx does not).
bool qualifies(std::string_view name, std::string_view entry);

// The language's doors in table order; none for an unknown language.
const std::vector<Door>& DoorsFor(std::string_view lang);

// The first door the name qualifies for, as the table holds it.
std::optional<Door> MatchDoor(std::string_view lang, std::string_view name);

bool IsKnownPure(std::string_view lang, std::string_view name);

// The verdict on a call that leaves the project; neither flag set means unknown.
struct ExternalCall {
  Door door{};  // with door set: the door's name and its flag
  bool isDoor = false;
  bool pure = false;
};
ExternalCall ExternalVerdict(std::string_view lang, std::string_view module, std::string_view name);

// The door a call written as a qualified name ("random.random", "fmt.Println") goes through,
// asked of the door calls and the door table as a call with a module is; `Match` is the name.
// A name that is no door finds nothing, never a pure verdict: the callee stays unproven.
std::optional<Door> DoorOfCallName(std::string_view lang, std::string_view name);

}  // namespace runner::importer
