#pragma once

// Finds outside programs on the command search path or where per-user installers put them.

#include <string>
#include <string_view>
#include <vector>

namespace runner::toolpath {

// The path of the first program found, trying every name on the search path before any
// per-user place under `home` (the home folder given by the caller); "" when none is found.
std::string Find(const std::vector<std::string>& names, const std::string& home);

// The per-user places of one name, in search order. The fixed places are listed whether or not
// they exist; the version-folder patterns give only existing matches, later text first.
std::vector<std::string> candidates(const std::string& home, const std::string& name);

}  // namespace runner::toolpath
