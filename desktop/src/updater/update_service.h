#pragma once

// The updater service: the release manifest at the configured address, the download of the
// package it names, the check of the package's minisign signature against the configured key,
// and the install beside the running program.
//
// The manifest is a JSON object: `version` (the offered version, a semantic version), `notes`
// (release notes text, or null or absent), `url` (the package's address, https or http to a
// loopback host) and `signature` (the Base64 of the package's minisign signature file). Other
// members are ignored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/src/context/built_in_config.h"
#include "desktop/src/updater/minisign.h"

namespace desktop::updater {

struct ReleaseUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  Signature signature;
};

// Whether the offered version is to be installed over the running one.
using VersionRule =
    std::function<bool(const context::SemVer& running, const context::SemVer& offered)>;

// Semantic-version precedence: -1, 0 or 1.
int compare_versions(const context::SemVer& a, const context::SemVer& b);

class UpdateService {
 public:
  // The settings as the configuration's "updater" plug-in holds them: the first of `endpoints`
  // and `pubkey`. Without `rule` an offered version must be newer than the running one.
  static base::Result<UpdateService> make(const context::UpdaterSettings& settings,
                                          std::string_view running, VersionRule rule = {});

  // None when the manifest offers nothing the rule accepts.
  base::Result<std::optional<ReleaseUpdate>> check() const;

  // Called for each received piece with its size and the total when the answer gave one.
  using Progress = std::function<void(size_t chunk, std::optional<uint64_t> total)>;
  base::Result<std::string> download(const ReleaseUpdate& update, const Progress& progress) const;
  base::Status verify(const ReleaseUpdate& update, std::string_view package) const;
  // Replaces `program` and the runner beside it with the package's two programs.
  base::Status install(std::string_view package, const std::filesystem::path& program) const;

 private:
  UpdateService() = default;
  std::string endpoint_;
  PublicKey key_;
  context::SemVer running_;
  VersionRule rule_;
};

// The manifest's content as the service reads it; the rule is not applied.
base::Result<ReleaseUpdate> parse_manifest(std::string_view body);

}  // namespace desktop::updater
