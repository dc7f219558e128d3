#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/internal/relay/relay_internal.h"

namespace runner::relay {

namespace {

constexpr std::string_view kJournalPrivateBody =
    R"({"error":"journal_private","message":"this machine keeps its journal local by default — )"
    R"(set VEMORA_JOURNAL_SHARED=1 to read it from your other devices"})";

void setBody(envelope& e, std::string_view body) { e.Body = base64Encode(body); }

}  // namespace

bool Truthy(std::string_view value) {
  std::string s = base::lowerASCII(base::trimView(value));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool JournalPrivate(std::string_view privateSetting, std::string_view sharedSetting) {
  if (Truthy(privateSetting)) return true;
  return !Truthy(sharedSetting);
}

base::Result<LocalTarget> parseLocalTarget(std::string_view target) {
  auto invalid = [] { return base::fail(base::Error("invalid proxy path")); };
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return invalid();
  }
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  LocalTarget out;
  std::string_view rawPath = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    out.rawQuery = std::string(target.substr(q + 1));
    out.hasQuery = !out.rawQuery.empty();
  }
  // A leading "//" starts an authority: a host, which a local path never names.
  if (!rawPath.starts_with("/") || rawPath.starts_with("//")) return invalid();
  auto decoded = base::http::unescape(rawPath);
  if (!decoded) return invalid();
  // Decoding may have made new separators or dot segments ("%2F", "%2e%2e"): the checks and the
  // forwarded request both use the cleaned form, so no spelling reaches a path the checks refuse.
  out.path = base::http::cleanPath(*decoded);
  return out;
}

base::Status copyHeader(base::http::Headers& out, const std::map<std::string, std::string>& from,
                        std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = from.find(base::lowerASCII(name));
    if (it == from.end()) continue;
    std::string_view v = base::trimView(it->second);
    if (v.empty()) continue;
    for (unsigned char c : v) {
      // A line break would start a header of the caller's choosing.
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::fail(base::errorf("invalid header field value for {}", base::quote(name)));
      }
    }
    out.set(name, v);
  }
  return {};
}

std::map<std::string, std::string> pickResponseHeaders(const base::http::Headers& h) {
  std::map<std::string, std::string> out;
  for (std::string_view name : {"Content-Type", "ETag", "Cache-Control"}) {
    if (std::string v = h.get(name); !v.empty()) out[base::lowerASCII(name)] = v;
  }
  return out;
}

envelope forward(const base::Context& ctx, const Config& cfg, const envelope& req) {
  envelope res;
  res.Type = "response";
  res.ID = req.ID;
  res.Status = 502;

  auto target = parseLocalTarget(req.Path);
  bool journal = std::string_view(req.Path).starts_with("/journal") ||
                 (target && target->path.starts_with("/journal"));
  if (journal && cfg.JournalPrivate) {
    res.Status = 403;
    res.Headers = {{"content-type", "application/json"}};
    setBody(res, kJournalPrivateBody);
    return res;
  }

  std::string method = base::upperASCII(req.Method);
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE") {
    res.Status = 405;
    setBody(res, "method not allowed");
    return res;
  }
  if (!target) {
    res.Status = 400;
    setBody(res, "invalid proxy path");
    return res;
  }
  auto body = base64Decode(req.Body);
  if (!body || body->size() > kMaxBody) {
    res.Status = 413;
    setBody(res, "invalid or oversized request body");
    return res;
  }

  base::http::ClientRequest local;
  local.method = method;
  local.url = trimOneSlash(cfg.LocalURL) + base::http::pathEscape(target->path);
  if (target->hasQuery) local.url += "?" + target->rawQuery;
  local.body = std::move(*body);
  if (auto s = copyHeader(local.headers, req.Headers, {"Content-Type", "If-None-Match"}); !s) {
    setBody(res, s.error().message());
    return res;
  }
  // The token alone admits the request: without an Origin header the guard asks for no origin.
  if (!cfg.LocalToken.empty()) local.headers.set("Authorization", "Bearer " + cfg.LocalToken);

  std::string answer;
  bool tooLarge = false;
  bool headSeen = false;
  auto onHead = [&](const base::http::ClientResponse&) -> base::Status {
    headSeen = true;
    return {};
  };
  auto onChunk = [&](std::string_view chunk) -> base::Status {
    if (answer.size() + chunk.size() > kMaxBody) {
      tooLarge = true;
      return base::fail(base::Error("node response exceeded 8 MiB"));
    }
    answer.append(chunk);
    return {};
  };
  auto client = cfg.HTTPClient ? cfg.HTTPClient : defaultLocalClient();
  auto got = client->stream(ctx, local, onChunk, onHead);
  if (!got) {
    if (tooLarge || headSeen) {
      res.Headers.clear();
      setBody(res, "node response exceeded 8 MiB");
    } else {
      setBody(res, got.error().message());
    }
    return res;
  }
  res.Status = got->status;
  res.Headers = pickResponseHeaders(got->headers);
  if (!answer.empty()) setBody(res, answer);
  return res;
}

base::Result<std::string> localSocketURL(std::string_view localURL, std::string_view path,
                                         std::string_view token) {
  auto target = parseLocalTarget(path);
  if (!target) return base::fail(target.error());
  const std::string& p = target->path;
  if (p != "/ws" && !p.ends_with("/term") && !p.ends_with("/lsp") && !p.ends_with("/stream")) {
    return base::fail(base::errorf("not a socket path: {}", base::quote(p)));
  }
  auto parsed = base::parseURI(localURL);
  if (!parsed || !parsed->hasAuthority() || parsed->hostAddress().empty()) {
    return base::fail(base::Error("local runner URL has no host"));
  }
  std::string scheme = base::lowerASCII(parsed->scheme());
  std::string wsScheme;
  if (scheme == "http") {
    wsScheme = "ws";
  } else if (scheme == "https") {
    wsScheme = "wss";
  } else {
    return base::fail(
        base::errorf("local runner URL scheme {} is not http or https", base::quote(scheme)));
  }

  auto query = base::http::Query::parse(target->rawQuery);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& kv : query.entries()) {
    if (!token.empty() && kv.first == "token") continue;
    params.push_back(kv);
  }
  if (!token.empty()) params.emplace_back("token", std::string(token));
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::http::Query sorted;
  for (auto& [k, v] : params) sorted.add(std::move(k), std::move(v));

  std::string url =
      wsScheme + "://" + std::string(parsed->encodedHostAndPort()) + base::http::pathEscape(p);
  if (std::string q = sorted.encode(); !q.empty()) url += "?" + q;
  return url;
}

}  // namespace runner::relay
