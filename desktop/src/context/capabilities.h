#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/context/acl_patterns.h"
#include "desktop/src/context/manifests.h"

namespace desktop::context {

// The hosted web IDE (the default web base) and the second hosted web-app origin.
inline constexpr std::string_view kDefaultWebBase = "https://app.vemora.app";
inline constexpr std::string_view kHostedIdePattern = "https://app.vemora.app/*";
inline constexpr std::string_view kSecondWebAppPattern = "https://vemora.app/*";
// Their hosts: the only https hosts a person may choose as the web base.
inline constexpr std::string_view kHostedIdeHost = "app.vemora.app";
inline constexpr std::string_view kSecondWebAppHost = "vemora.app";
// The IDE's development server. Pages there are trusted only when the web base is itself one of
// these origins: otherwise whatever a developer happens to serve on that port would get the
// runner bridge and its token.
inline constexpr std::string_view kDevLocalhostPattern = "http://localhost:5199/*";
inline constexpr std::string_view kDevLoopbackPattern = "http://127.0.0.1:5199/*";

// Whether the web base (VEMORA_WEB_URL, or the default) is one of the development origins.
bool is_development_web_base(std::string_view webBase);

// Who a capability speaks for: the program's own pages, or remote pages at given addresses.
struct Capability {
  std::string identifier;
  bool local = false;
  std::vector<std::string> remoteUrls;  // address patterns, for a remote capability
  std::vector<std::string> windows;     // label patterns
  std::vector<std::string> webviews;    // label patterns
  // Permission references: a bare identifier names a permission of the program's manifest,
  // "key:identifier" one of the manifest under that key ("core:default", "opener:allow-open-url").
  std::vector<std::string> permissions;
};

// The own commands by the pages that may call them.
const std::vector<std::string_view>& local_only_commands();   // 26
const std::vector<std::string_view>& remote_only_commands();  // 20
const std::vector<std::string_view>& shared_commands();       // 15: local and remote
// In the command table, named by no permission: no page may call them.
const std::vector<std::string_view>& ungranted_commands();  // 3

// The program's own pages in "main", "mox" and "palette".
Capability local_capability();
// The hosted pages in "desk-*", "main" and "surface": the IDE's and the second web app's origins,
// and the development addresses when the web base is one of them.
Capability remote_capability(std::string_view webBase);

struct CommandGrant {
  bool local = false;
  std::optional<AddressPattern> remoteUrl;  // set exactly for a remote grant
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<std::string> scopeRef;  // into ResolvedTable::commandScopes
};

// Scope entries of a command: what it may act on, and what it may not.
struct ScopeSet {
  std::vector<base::json::Value> allow;
  std::vector<base::json::Value> deny;
};

struct ResolvedTable {
  // Set: own commands are checked against the table from local pages as well.
  bool ownManifest = true;
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command name, byte order
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, ScopeSet> commandScopes;
  std::map<std::string, ScopeSet> globalScopes;  // by manifest key
};

// Resolves the capabilities' permission references against the manifests and compiles every
// pattern, each grant its own. Throws ContextBuildError on an unknown reference or a pattern that
// does not compile: the start cannot go on with a broken table.
ResolvedTable resolve_command_table(const ManifestMap& manifests,
                                    const std::vector<Capability>& capabilities);

// The scope entries that apply to a command: those of its admitted grants and the global ones of
// its manifest.
ScopeSet scope_of(const ResolvedTable& table, std::string_view command);

}  // namespace desktop::context
