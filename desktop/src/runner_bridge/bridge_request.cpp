#include "desktop/src/runner_bridge/bridge_request.h"

#include <array>
#include <exception>

#include "base/base64.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "desktop/src/runner_bridge/bridge_state.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::runner_bridge {

namespace {

constexpr std::array<std::string_view, 12> kAllowedPrefixes = {
    "/healthz",   "/companion/", "/workspaces", "/graph/", "/flows/",  "/lanes",
    "/approvals", "/runs",       "/ws",         "/fs/",    "/journal", "/docker/"};

const base::ErrorKind kAnswerTooLarge{"bridge: answer too large"};

}  // namespace

bool check_bridge_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.starts_with("//")) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  std::string_view route = path.substr(0, path.find_first_of("?#"));
  for (size_t at = 0;;) {
    size_t slash = route.find('/', at);
    std::string_view segment = route.substr(at, slash - at);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (std::string_view prefix : kAllowedPrefixes) {
    std::string_view bare = prefix;
    while (bare.ends_with('/')) bare.remove_suffix(1);
    if (route == bare || route.starts_with(prefix)) return true;
  }
  return false;
}

std::string path_refused(std::string_view path) {
  return "Path not allowed by the Vemora bridge: " + std::string(path);
}

Answer<std::string> bridge_method(std::string_view method) {
  std::string upper = base::upperASCII(method);
  for (std::string_view m : {"GET", "PUT", "POST", "PATCH", "DELETE"}) {
    if (upper == m) return upper;
  }
  return std::unexpected("This request method is not allowed");
}

std::string bridge_media_type(const std::optional<std::string>& header) {
  if (!header) return "text/plain";
  return header->substr(0, header->find(';'));
}

Answer<BridgeResponse> bridge_fetch(std::string_view method, const std::string& address,
                                    const std::string& token,
                                    const std::optional<std::string>& content_type,
                                    std::string body) {
  base::http::ClientOptions options = runner_link::client_options({});
  options.timeout = kRequestLimit;
  base::http::Client client(options);
  base::http::ClientRequest req = runner_link::bearer_request(std::string(method), address, token);
  if (content_type) req.headers.set("Content-Type", *content_type);
  if (method != "GET" && method != "DELETE") req.body = std::move(body);

  std::string received;
  bool answered = false;
  BridgeResponse out;
  auto onHead = [&](const base::http::ClientResponse& head) -> base::Status {
    answered = true;
    out.status = static_cast<uint16_t>(head.status);
    auto type = head.headers.has("Content-Type")
                    ? std::optional<std::string>(head.headers.get("Content-Type"))
                    : std::nullopt;
    out.contentType = bridge_media_type(type);
    return {};
  };
  auto onChunk = [&](std::string_view piece) -> base::Status {
    if (received.size() + piece.size() > kMaxAnswerBytes) {
      return base::fail(base::Error(kAnswerTooLarge, "the answer is larger than 64 MiB"));
    }
    received.append(piece);
    return {};
  };
  auto r = client.stream(base::Context(), req, onChunk, onHead);
  if (!r) {
    if (r.error().is(kAnswerTooLarge) || answered) {
      return std::unexpected("Local runner response failed: " + r.error().message());
    }
    return std::unexpected("Local runner request failed: " + r.error().message());
  }
  out.body = base::base64Encode(received);
  return out;
}

shell::Json bridge_response_json(const BridgeResponse& r) {
  shell::Json j = shell::Json::object();
  j["status"] = r.status;
  j["contentType"] = r.contentType;
  j["body"] = r.body;
  return j;
}

std::string write_bridge_response(const BridgeResponse& r) {
  return shell::jsonText(bridge_response_json(r));
}

void runner_fetch(shell::Runtime& rt, const runner_link::RunnerState& state,
                  const BridgeRequest& request, std::function<void(Answer<shell::Json>)> done) {
  if (!check_bridge_path(request.path)) return done(std::unexpected(path_refused(request.path)));
  auto method = bridge_method(request.method);
  if (!method) return done(std::unexpected(method.error()));
  std::string body;
  if (request.body) {
    auto decoded = base::base64Decode(*request.body);
    if (!decoded) return done(std::unexpected("Request body was not valid base64"));
    body = std::move(*decoded);
  }
  std::string address = state.host.base_url() + request.path;
  std::string token = state.token;
  std::optional<std::string> content_type = request.contentType;
  bridge_debug_line(state.settings, *method + " " + request.path);
  rt.spawnBlocking([method = std::move(*method), address = std::move(address),
                    token = std::move(token), content_type = std::move(content_type),
                    body = std::move(body), done = std::move(done)]() mutable {
    Answer<BridgeResponse> answer;
    try {
      answer = bridge_fetch(method, address, token, content_type, std::move(body));
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string("Local runner request failed: ") + e.what());
    }
    if (answer) {
      done(bridge_response_json(*answer));
    } else {
      done(std::unexpected(std::move(answer.error())));
    }
  });
}

}  // namespace desktop::runner_bridge
