#include "desktop/src/companion/companion.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http/client.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::companion {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

struct ProviderRow {
  const char* id;
  const char* name;
};
constexpr ProviderRow kProviders[] = {
    {"codex", "Codex / GPT"}, {"claude", "Claude Code"}, {"gemini", "Gemini / Google"}};

struct KeyFile {
  const char* stem;
  const char* header;
};
constexpr KeyFile kKeyFiles[] = {{"anthropic", "X-FH-Anthropic-Key"},
                                 {"openai", "X-FH-OpenAI-Key"},
                                 {"google", "X-FH-Google-Key"}};

std::optional<std::string> readTrimmedText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!base::validUtf8(text)) return std::nullopt;
  std::string_view trimmed = base::trimUnicodeView(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Value to_json(const ProviderStatus& p) {
  Value j = Value::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["installed"] = p.installed;
  j["version"] = p.version;
  j["authenticated"] = p.authenticated;
  j["authMethod"] = p.authMethod;
  j["runtime"] = p.runtime;
  j["note"] = p.note;
  j["loginSupported"] = p.loginSupported;
  j["logoutSupported"] = p.logoutSupported;
  j["loginInProgress"] = p.loginInProgress;
  j["lastError"] = p.lastError;
  return j;
}

Value to_json(const CompanionStatus& s) {
  Value providers = Value::array();
  for (const auto& p : s.providers) providers.push_back(to_json(p));
  Value j = Value::object();
  j["runnerReady"] = s.runnerReady;
  j["providers"] = std::move(providers);
  return j;
}

std::vector<ProviderStatus> read_providers(const Value& body) {
  const Value& agents = base::json::objectAt(body, "agents");
  const Value& management = base::json::objectAt(body, "management");
  std::vector<ProviderStatus> out;
  for (const auto& row : kProviders) {
    const Value& a = base::json::objectAt(agents, row.id);
    const Value& m = base::json::objectAt(management, row.id);
    ProviderStatus p;
    p.id = row.id;
    p.name = row.name;
    p.installed = base::json::boolAt(a, "installed");
    p.version = base::json::strAt(a, "version");
    p.authenticated = base::json::boolAt(a, "authenticated");
    p.authMethod = base::json::strAt(a, "authMethod");
    p.runtime = base::json::strAt(a, "runtime");
    p.note = base::json::strAt(a, "note");
    p.loginSupported = base::json::boolAt(a, "loginSupported");
    p.logoutSupported = base::json::boolAt(a, "logoutSupported");
    p.loginInProgress = base::json::boolAt(m, "loginInProgress");
    p.lastError = base::json::strAt(m, "lastError");
    out.push_back(std::move(p));
  }
  return out;
}

CompanionStatus fetch_companion_status(const runner_link::RunnerHost& host,
                                       const std::string& token) {
  base::http::Client client(runner_link::client_options(kCompanionStatusLimit));
  auto res = client.get(base::Context::background(), host.base_url() + "/companion/status",
                        runner_link::bearer_headers(token));
  if (!res || res->status >= 400) return {};
  auto body = base::json::parse(res->body);
  if (!body) return {};
  return {base::json::boolAt(*body, "ok"), read_providers(*body)};
}

base::Result<std::string> check_provider_id(std::string_view id) {
  if (id == "claude" || id == "gemini" || id == "codex") return std::string(id);
  return base::fail(base::Error("Unknown AI provider"));
}

base::Status companion_request(const runner_link::RunnerHost& host, const std::string& token,
                               std::string_view path) {
  base::http::Client client(runner_link::client_options(kCompanionRequestLimit));
  std::string url = host.base_url() + std::string(path);
  base::http::ClientRequest req = runner_link::bearer_request("POST", url, token);
  auto res = client.send(base::Context::background(), req);
  if (!res) {
    return base::fail(base::errorf("Companion request failed: {}", res.error().message()));
  }
  if (res->status >= 400) {
    return base::fail(
        base::errorf("Companion request failed: {}: status code {}", url, res->status));
  }
  return {};
}

base::Status provider_login(std::string_view id, const runner_link::RunnerHost& host,
                            const std::string& token) {
  auto p = check_provider_id(id);
  if (!p) return base::fail(p.error());
  return companion_request(host, token, "/companion/providers/" + *p + "/login");
}

base::Status provider_logout(std::string_view id, const runner_link::RunnerHost& host,
                             const std::string& token) {
  auto p = check_provider_id(id);
  if (!p) return base::fail(p.error());
  return companion_request(host, token, "/companion/providers/" + *p + "/logout");
}

std::optional<fs::path> home_folder(const base::Environment& settings) {
  std::string home = settings.get("HOME");
  if (home.empty()) return std::nullopt;
  return fs::path(home);
}

std::optional<std::string> load_m2m_token(const base::Environment& settings) {
  if (std::string env = settings.get("VEMORA_M2M_TOKEN"); base::validUtf8(env)) {
    std::string_view trimmed = base::trimUnicodeView(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto home = home_folder(settings);
  if (!home) return std::nullopt;
  return readTrimmedText(*home / ".vemora" / "m2m.token");
}

std::optional<std::string> read_provider_key(const fs::path& vemoraDir, std::string_view stem) {
  return readTrimmedText(vemoraDir / (std::string(stem) + ".key"));
}

std::vector<std::pair<std::string, std::string>> load_provider_keys(
    const std::optional<fs::path>& home) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!home) return out;
  for (const auto& row : kKeyFiles) {
    if (auto key = read_provider_key(*home / ".vemora", row.stem)) {
      out.emplace_back(row.header, std::move(*key));
    }
  }
  return out;
}

}  // namespace desktop::companion
