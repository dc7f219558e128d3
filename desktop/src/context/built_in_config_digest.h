#pragma once

// The parts of the built-in configuration that must not depend on how the program was compiled,
// as one text, so that two builds can be compared across processes.

#include <string>

#include "base/json.h"
#include "desktop/src/context/built_in_config.h"

namespace desktop::context {

inline std::string built_in_config_digest(const BuiltInConfig& c) {
  base::json::Value v;
  v["productName"] = c.productName;
  v["version"] = c.version;
  v["identifier"] = c.identifier;
  v["csp"] = c.security.csp;
  v["devCsp"] = c.security.devCsp ? base::json::Value(*c.security.devCsp) : base::json::Value();
  v["windows"] = base::json::Value::array();
  for (const auto& w : c.windows) {
    v["windows"].push_back(
        {{"label", w.label},
         {"url", w.url},
         {"devtools", w.devtools ? base::json::Value(*w.devtools) : base::json::Value()}});
  }
  for (const auto& [name, settings] : c.plugins) v["plugins"][name] = settings;
  return base::json::encode(v);
}

}  // namespace desktop::context
