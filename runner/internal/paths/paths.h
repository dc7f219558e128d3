#pragma once

// The rules that keep every path a client names inside its workspace.

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::paths {

inline constexpr std::string_view kIDRuleText =
    "workspace id must match [A-Za-z0-9._-]+ (no path separators)";
inline constexpr std::string_view kGitPathText = "paths under .git/ are off limits";
inline constexpr std::string_view kNulText = "path may not contain a NUL byte";
inline constexpr std::string_view kRelPathText =
    "path must be a relative slash path without empty, '.' or '..' segments or backslashes";
inline constexpr std::string_view kRefRuleText =
    "ref must be a plain git ref (no leading dash, no whitespace)";

// A workspace id: letters, digits, ".", "_" and "-", and neither "." nor "..".
bool validID(std::string_view id);

// The relative-path rule (without the .git rule): a client-input error on refusal.
base::Status validRelPath(std::string_view path);

// The relative-path rule plus containment: the joined path must lie strictly below root, and the
// nearest existing part of it, links resolved, must lie inside root with its links resolved.
// Answers the joined path (links as the client named them), not the resolved one.
base::Result<std::string> resolveInside(const std::string& root, std::string_view path);

// The .git rule (any segment equal to ".git" in any letter case), the system's path limits, then
// resolveInside. A check only: file work on the path must still resolve beneath root when used.
base::Result<std::string> checkedPath(const std::string& root, std::string_view path);

// A git ref as a client may give it: not empty, no leading "-", no space, tab, CR or LF.
base::Status validRef(std::string_view ref);

}  // namespace runner::paths
