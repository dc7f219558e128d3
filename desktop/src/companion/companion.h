#pragma once

// The desktop program's client of the runner's companion routes (which agent tools the runner
// sees, and their sign-in and sign-out), and the readers of the user's service token and
// provider keys in ~/.vemora.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/src/runner_link/runner_state.h"

namespace desktop::companion {

inline constexpr std::chrono::milliseconds kCompanionStatusLimit{1400};
inline constexpr std::chrono::milliseconds kCompanionRequestLimit{18000};

struct ProviderStatus {
  std::string id;
  std::string name;
  bool installed = false;
  std::string version;
  bool authenticated = false;
  std::string authMethod;
  std::string runtime;
  std::string note;
  bool loginSupported = false;
  bool logoutSupported = false;
  bool loginInProgress = false;
  std::string lastError;

  bool operator==(const ProviderStatus&) const = default;
};

struct CompanionStatus {
  bool runnerReady = false;
  std::vector<ProviderStatus> providers;
};

base::json::Value to_json(const ProviderStatus& p);
base::json::Value to_json(const CompanionStatus& s);

// The three rows codex, claude, gemini from a parsed `/companion/status` answer; members of
// another JSON type read as their defaults.
std::vector<ProviderStatus> read_providers(const base::json::Value& body);

// Never fails: no answer, a status of 400 or more or a body that is not JSON give no rows and
// not ready.
CompanionStatus fetch_companion_status(const runner_link::RunnerHost& host,
                                       const std::string& token);

base::Result<std::string> check_provider_id(std::string_view id);
// One POST with an empty body; a status below 400 is success, the answer is not read.
base::Status companion_request(const runner_link::RunnerHost& host, const std::string& token,
                               std::string_view path);
base::Status provider_login(std::string_view id, const runner_link::RunnerHost& host,
                            const std::string& token);
base::Status provider_logout(std::string_view id, const runner_link::RunnerHost& host,
                             const std::string& token);

// HOME of the program's settings, or none when it is not set.
std::optional<std::filesystem::path> home_folder(const base::Environment& settings);
// VEMORA_M2M_TOKEN when it holds more than white space, else ~/.vemora/m2m.token trimmed.
std::optional<std::string> load_m2m_token(const base::Environment& settings);
std::optional<std::string> read_provider_key(const std::filesystem::path& vemoraDir,
                                             std::string_view stem);
// (header name, key) for each key file that holds one, in the order anthropic, openai, google.
std::vector<std::pair<std::string, std::string>> load_provider_keys(
    const std::optional<std::filesystem::path>& home);

}  // namespace desktop::companion
