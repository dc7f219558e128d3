#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/src/shell/builder.h"
#include "desktop/src/shell/paths.h"

namespace desktop::shell::testing {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline base::Environment envOf(const std::map<std::string, std::string>& vars) {
  base::Environment env;
  for (const auto& [name, value] : vars) env = env.with(name, value);
  return env;
}

// The program's identity with one window "main" showing `page`, every call let through.
inline AppConfig mainWindowConfig(Page page) {
  AppConfig c;
  c.info = {"Vemora", "0.7.84", "com.vemora.desktop"};
  WindowSpec main;
  main.label = "main";
  main.page = std::move(page);
  c.windows = {main};
  c.accessCheck = [](std::string_view, const CallOrigin&) -> base::Status { return {}; };
  return c;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace desktop::shell::testing
