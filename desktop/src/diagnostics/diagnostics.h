#pragma once

// The support report: an anonymous installation id, the version and platform, what the local
// runner says about itself and its agent tools, scrubbed error lines and the time; kept as
// "vemora-diagnostic.json" in the state folder, shown in the file manager and uploaded to the
// hosted receiver, whose short code goes to the clipboard.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/src/runner_link/runner_state.h"
#include "desktop/src/shell/app_dialogs.h"
#include "desktop/src/shell/app_process.h"

namespace desktop::diagnostics {

struct ProviderFact {
  std::string id;
  bool installed = false;
  bool authenticated = false;
  std::string version;
};

struct Bundle {
  std::string anon_id;
  std::string app_version;
  std::string platform;
  std::string os;
  std::string arch;
  bool runner_ready = false;
  std::string runner_version;
  std::vector<ProviderFact> providers;
  std::vector<std::string> lanes;
  std::vector<std::string> errors;
  uint64_t collected_at_unix = 0;
};

// Members in the order of the record (the saved file and the size measure).
base::json::Value bundle_json(const Bundle& b);
// The upload body: compact, every object's keys in ascending byte order.
std::string upload_body(const Bundle& b);

inline constexpr size_t kMaxErrors = 50;
inline constexpr size_t kMaxCompactBytes = 65536;
// Drops trailing error lines until the compact form fits, or none are left.
void fit_size(Bundle& b);

// Reads the runner's `/companion/status` reply into the bundle.
void read_runner_status(Bundle& b, const base::json::Value& reply);

// Secrets, paths and IPv4 addresses replaced piece by piece; at most 400 characters and "…".
std::string redact_error_text(std::string_view text);

// A version-4 UUID of 16 random bytes; when the random source failed, of a digest of the clock,
// so that an id is never made of uninitialised bytes.
std::string anon_uuid(const base::Result<std::string>& random);

// The id kept in `anon-id`, or a fresh version-4 UUID stored there; an id made without the random
// source is not stored.
std::string anon_id(const std::filesystem::path& stateDir);

class Diagnostics {
 public:
  // `receiverBase`: where POST /api/diagnostic goes; the hosted web app's host by default.
  explicit Diagnostics(std::string receiverBase = default_receiver());
  static std::string default_receiver();

  // The success text, or the error text; both are shown to the person unchanged.
  std::expected<std::string, std::string> collect(shell::Process& process, shell::Dialogs& dialogs,
                                                  const runner_link::RunnerState& state) const;

 private:
  std::string receiver_;
};

std::expected<std::string, std::string> collect_diagnostics(shell::Process& process,
                                                            shell::Dialogs& dialogs,
                                                            const runner_link::RunnerState& state);

}  // namespace desktop::diagnostics
