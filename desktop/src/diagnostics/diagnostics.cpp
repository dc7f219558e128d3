#include "desktop/src/diagnostics/diagnostics.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/hex.h"
#include "base/http/client.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/context/capabilities.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::diagnostics {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunnerLimit = 1500ms;
constexpr auto kUploadLimit = 20s;
constexpr size_t kMaxRedacted = 400;

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    size_t len = base::decodeUtf8(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The first `n` code points of `s`.
std::string_view headOf(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t c;
    size_t len = base::decodeUtf8(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::vector<std::string_view> splitUnicodeSpace(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = base::decodeUtf8(s, i, c);
    bool space = len > 0 && base::isUnicodeSpace(c);
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool secretAlphabet(char c) {
  return base::isAlnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

bool looksLikeSecret(std::string_view core) {
  if (core.size() < 3) return false;
  if (codePoints(core) > 200) return true;
  if (core.starts_with("sk-") || core.starts_with("ghp_") || core.starts_with("xox")) return true;
  return core.size() >= 40 && std::all_of(core.begin(), core.end(), secretAlphabet);
}

bool looksLikePath(std::string_view core) {
  if (core.starts_with("/") || core.starts_with("~/")) return true;
  if (core.find(":\\") != std::string_view::npos) return true;
  return std::count(core.begin(), core.end(), '/') >= 2;
}

bool dottedIpv4(std::string_view core) {
  int parts = 0;
  while (true) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    unsigned value = 0;
    for (char c : part) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string_view coreOf(std::string_view piece) {
  constexpr std::string_view kEdges = "\"'`,;()[]{}";
  size_t b = piece.find_first_not_of(kEdges);
  if (b == std::string_view::npos) return {};
  size_t e = piece.find_last_not_of(kEdges);
  return piece.substr(b, e - b + 1);
}

Value providerJson(const ProviderFact& p) {
  Value j = Value::object();
  j["id"] = p.id;
  j["installed"] = p.installed;
  j["authenticated"] = p.authenticated;
  j["version"] = p.version;
  return j;
}

std::string machineName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

uint64_t nowSeconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

Value bundle_json(const Bundle& b) {
  Value providers = Value::array();
  for (const auto& p : b.providers) providers.push_back(providerJson(p));
  Value j = Value::object();
  j["anon_id"] = b.anon_id;
  j["app_version"] = b.app_version;
  j["platform"] = b.platform;
  j["os"] = b.os;
  j["arch"] = b.arch;
  j["runner_ready"] = b.runner_ready;
  j["runner_version"] = b.runner_version;
  j["providers"] = std::move(providers);
  j["lanes"] = b.lanes;
  j["errors"] = b.errors;
  j["collected_at_unix"] = b.collected_at_unix;
  return j;
}

std::string upload_body(const Bundle& b) {
  return base::json::encode(base::json::sorted(bundle_json(b)));
}

void fit_size(Bundle& b) {
  if (b.errors.size() > kMaxErrors) b.errors.resize(kMaxErrors);
  while (!b.errors.empty() && base::json::encode(bundle_json(b)).size() > kMaxCompactBytes) {
    b.errors.pop_back();
  }
}

void read_runner_status(Bundle& b, const Value& reply) {
  if (!reply.is_object()) return;
  if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean()) {
    b.runner_ready = ok->get<bool>();
  }
  if (auto v = reply.find("version"); v != reply.end() && v->is_string()) {
    b.runner_version = v->get<std::string>();
  }
  auto memberOf = [](const Value& obj, const char* key) -> const Value* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  const Value* agents = memberOf(reply, "agents");
  const Value* management = memberOf(reply, "management");
  for (const char* name : {"codex", "claude", "gemini"}) {
    const Value* entry = agents != nullptr ? memberOf(*agents, name) : nullptr;
    if (entry == nullptr || entry->is_null()) continue;
    ProviderFact p;
    p.id = name;
    if (const Value* v = memberOf(*entry, "installed"); v && v->is_boolean()) {
      p.installed = v->get<bool>();
    }
    if (const Value* v = memberOf(*entry, "authenticated"); v && v->is_boolean()) {
      p.authenticated = v->get<bool>();
    }
    if (const Value* v = memberOf(*entry, "version"); v && v->is_string()) {
      p.version = v->get<std::string>();
    }
    b.providers.push_back(std::move(p));
    const Value* m = management != nullptr ? memberOf(*management, name) : nullptr;
    if (const Value* e = m != nullptr ? memberOf(*m, "lastError") : nullptr;
        e && e->is_string() && !e->get<std::string>().empty()) {
      b.errors.push_back(std::string(name) + ": " + redact_error_text(e->get<std::string>()));
    }
  }
  if (const Value* lanes = memberOf(reply, "lanes"); lanes && lanes->is_array()) {
    for (const auto& l : *lanes) {
      if (l.is_string()) {
        b.lanes.push_back(l.get<std::string>());
      } else if (const Value* c = memberOf(l, "class"); c && c->is_string()) {
        b.lanes.push_back(c->get<std::string>());
      }
    }
  }
}

std::string redact_error_text(std::string_view text) {
  std::string out;
  for (std::string_view piece : splitUnicodeSpace(text)) {
    if (!out.empty()) out += ' ';
    std::string_view core = coreOf(piece);
    if (core.empty()) {
      out += piece;
    } else if (looksLikeSecret(core)) {
      out += "<secret-redacted>";
    } else if (looksLikePath(core)) {
      out += "<path-redacted>";
    } else if (dottedIpv4(core)) {
      out += "<address-redacted>";
    } else {
      out += piece;
    }
  }
  if (codePoints(out) > kMaxRedacted) {
    out = std::string(headOf(out, kMaxRedacted)) + "\u2026";
  }
  return out;
}

std::string anon_uuid(const base::Result<std::string>& random) {
  std::string b;
  if (random && random->size() == 16) {
    b = *random;
  } else {
    auto ns = std::chrono::system_clock::now().time_since_epoch().count();
    b = base::sha256(std::to_string(ns)).substr(0, 16);
  }
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  auto hex = [&](size_t from, size_t to) { return base::hexEncode(b.substr(from, to - from)); };
  return hex(0, 4) + "-" + hex(4, 6) + "-" + hex(6, 8) + "-" + hex(8, 10) + "-" + hex(10, 16);
}

std::string anon_id(const fs::path& stateDir) {
  fs::path file = stateDir / "anon-id";
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!in.bad() && base::validUtf8(text)) {
      std::string_view id = base::trimUnicodeView(text);
      if (!id.empty()) return std::string(id);
    }
  }
  auto random = base::randomBytes(16);
  std::string id = anon_uuid(random);
  // A clock-made id serves this report only; the next one tries the random source again.
  if (random) (void)shell::writeStateFile(file, id);
  return id;
}

Diagnostics::Diagnostics(std::string receiverBase) : receiver_(std::move(receiverBase)) {}

std::string Diagnostics::default_receiver() {
  auto base = std::string(context::kDefaultWebBase);
  // The host of the default web base, always over https.
  size_t scheme = base.find("://");
  std::string rest = scheme == std::string::npos ? base : base.substr(scheme + 3);
  return "https://" + rest.substr(0, rest.find('/'));
}

std::expected<std::string, std::string> Diagnostics::collect(
    shell::Process& process, shell::Dialogs& dialogs, const runner_link::RunnerState& state) const {
  auto paths = process.paths();
  if (!paths) {
    return std::unexpected("Diagnostics: no settings directory (" + paths.error().message() + ")");
  }
  const fs::path& stateDir = paths->appData;
  Bundle b;
  b.anon_id = anon_id(stateDir);
  b.app_version = process.info().version;
  b.platform = "desktop-linux";
  b.os = "linux";
  b.arch = machineName();
  b.collected_at_unix = nowSeconds();

  {
    base::http::Client client(runner_link::client_options(kRunnerLimit));
    std::string url = state.host.base_url() + "/companion/status";
    auto res =
        client.get(base::Context::background(), url, runner_link::bearer_headers(state.token));
    if (!res) {
      b.errors.push_back(redact_error_text("runner_unreachable: " + res.error().message()));
    } else if (res->status >= 400) {
      b.errors.push_back(redact_error_text(
          fmt::format("runner_unreachable: {}: status code {}", url, res->status)));
    } else if (auto reply = base::json::parse(res->body); !reply) {
      b.errors.push_back(redact_error_text("runner_status_unreadable: " + reply.error().message()));
    } else {
      read_runner_status(b, *reply);
    }
  }
  fit_size(b);

  fs::path file = stateDir / "vemora-diagnostic.json";
  std::error_code ec;
  fs::create_directories(stateDir, ec);
  if (auto w = base::fs::writeFileAtomic(file.string(), base::json::encodeIndent(bundle_json(b)));
      !w) {
    return std::unexpected(w.error().message());
  }
  (void)dialogs.revealPath(file);

  base::http::ClientOptions opts;
  opts.timeout = kUploadLimit;
  base::http::Client client(opts);
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = receiver_ + "/api/diagnostic";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = upload_body(b);
  auto res = client.send(base::Context::background(), req);
  if (!res) return std::unexpected("failed to send: " + res.error().message());
  if (res->status >= 400) {
    return std::unexpected(fmt::format("failed to send: {}: status code {}", req.url, res->status));
  }
  auto answer = base::json::parse(res->body);
  if (!answer) return std::unexpected(answer.error().message());
  auto code = answer->is_object() ? answer->find("code") : answer->end();
  if (!answer->is_object() || code == answer->end() || !code->is_string()) {
    return std::unexpected(std::string("the receiver did not return a code"));
  }
  std::string c = code->get<std::string>();
  if (auto s = dialogs.setClipboardText(c); !s) {
    return std::unexpected("Code " + c + " could not be put on the clipboard (" +
                           s.error().message() + "); mention it when you write to us");
  }
  return "Code " + c + " \u2014 copied to the clipboard, mention it when you write to us";
}

std::expected<std::string, std::string> collect_diagnostics(shell::Process& process,
                                                            shell::Dialogs& dialogs,
                                                            const runner_link::RunnerState& state) {
  return Diagnostics().collect(process, dialogs, state);
}

}  // namespace desktop::diagnostics
