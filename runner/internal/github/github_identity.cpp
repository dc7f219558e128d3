#include "runner/internal/github/github_identity.h"

#include <stdlib.h>

#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace runner::github {
namespace {

constexpr std::string_view kSSOText =
    "the token is not authorized for this organization (SAML SSO)";
constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://authority" of an absolute URL; empty for anything else.
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

bool plainRepoNames(std::string_view owner, std::string_view repo) {
  for (std::string_view seg : {owner, repo}) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string githubSegment(std::string_view s) {
  std::string out;
  for (char c : base::http::pathEscape(s)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string statusLine(int status) {
  std::string text(base::http::statusText(status));
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

std::string ssoRequiredError::Error() const {
  if (URL.empty()) return std::string(kSSOText);
  return std::string(kSSOText) + ": " + URL;
}

base::Error ssoRequiredError::asError() const { return base::Error(kSSORequired, Error()); }

std::optional<ssoRequiredError> ssoRequiredOf(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kSSORequired) continue;
    std::string_view text = e->message();
    std::string prefix = std::string(kSSOText) + ": ";
    if (text.starts_with(prefix)) return ssoRequiredError{std::string(text.substr(prefix.size()))};
    return ssoRequiredError{};
  }
  return std::nullopt;
}

std::string githubAPIBase(std::string_view setting) {
  std::string url = base::trim(setting);
  if (url.empty()) url = "https://" + std::string(kGitHubAPIHost);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

const base::http::Client& githubClient() {
  static const base::http::Client client([] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::seconds(15);
    return o;
  }());
  return client;
}

base::Result<base::http::ClientResponse> githubRequest(const base::Context& ctx,
                                                       const std::string& api,
                                                       const std::string& token,
                                                       const std::string& path) {
  std::string url = api + path;
  const std::string origin = originOf(url);
  for (int hop = 0;; ++hop) {
    base::http::ClientRequest req;
    req.url = url;
    // The token goes only to the API's own origin, never where a redirect points elsewhere.
    if (originOf(url) == origin) req.headers.add("Authorization", "Bearer " + token);
    req.headers.add("Accept", "application/vnd.github+json");
    req.headers.add("X-GitHub-Api-Version", "2022-11-28");
    auto resp = githubClient().send(ctx, req);
    if (!resp) return resp;
    std::string location = resp->headers.get("Location");
    if (!isRedirect(resp->status) || location.empty() || hop >= kMaxRedirects) return resp;
    if (location.starts_with("/") && !location.starts_with("//")) {
      url = originOf(url) + location;
    } else if (!originOf(location).empty()) {
      url = location;
    } else {
      return resp;
    }
  }
}

std::vector<std::string> parseScopes(std::string_view header) {
  std::vector<std::string> out;
  for (const auto& part : base::split(header, ',')) {
    std::string t = base::trim(part);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> orgsOf(const base::Context& ctx, const std::string& api,
                                const std::string& token) {
  std::vector<std::string> out;
  auto resp = githubRequest(ctx, api, token, "/user/orgs?per_page=100");
  if (!resp || resp->status != 200) return out;
  auto v = base::json::parse(resp->body);
  if (!v || !v->is_array()) return out;
  for (const auto& entry : *v) {
    if (!entry.is_object()) return {};
    auto login = entry.find("login");
    if (login == entry.end() || login->is_null()) {
      out.emplace_back();
      continue;
    }
    if (!login->is_string()) return {};
    out.push_back(login->get<std::string>());
  }
  return out;
}

std::string primaryEmailOf(const base::Context& ctx, const std::string& api,
                           const std::string& token) {
  auto resp = githubRequest(ctx, api, token, "/user/emails?per_page=100");
  if (!resp || resp->status != 200) return {};
  auto v = base::json::parse(resp->body);
  if (!v || !v->is_array()) return {};
  for (const auto& entry : *v) {
    if (!entry.is_object()) return {};
    base::json::Reader r(entry);
    std::string email = r.str("email");
    bool primary = r.boolean("primary");
    bool verified = r.boolean("verified");
    if (r.error() != nullptr) return {};
    if (primary && verified) return email;
  }
  return {};
}

std::string commitEmailOf(const base::Context& ctx, const std::string& api,
                          const std::string& token, const std::string& email, int64_t id,
                          const std::string& login) {
  if (!email.empty()) return email;
  if (std::string primary = primaryEmailOf(ctx, api, token); !primary.empty()) return primary;
  if (id > 0 && !login.empty()) {
    return std::to_string(id) + "+" + login + "@" + std::string(kGitHubNoReplyDomain);
  }
  return {};
}

base::Result<githubIdentity> identityOf(const base::Context& ctx, const std::string& api,
                                        const std::string& token) {
  auto resp = githubRequest(ctx, api, token, "/user");
  if (!resp) return base::fail(resp.error());
  if (resp->status == 401) return base::fail(base::Error(kTokenRejected));
  if (resp->status != 200) {
    return base::fail(base::errorf("github answered {} to /user", statusLine(resp->status)));
  }
  auto v = base::json::parse(resp->body);
  if (!v) return base::fail(v.error());
  if (!v->is_object())
    return base::fail(base::Error(base::json::kInvalid, "user answer is not an object"));
  base::json::Reader r(*v);
  int64_t id = r.i64("id");
  githubIdentity ident;
  ident.Login = r.str("login");
  ident.Name = r.str("name");
  std::string email = r.str("email");
  ident.AvatarURL = r.str("avatar_url");
  if (const base::Error* e = r.error()) return base::fail(*e);
  ident.Scopes = parseScopes(resp->headers.get("X-OAuth-Scopes"));
  ident.Orgs = orgsOf(ctx, api, token);
  ident.Email = commitEmailOf(ctx, api, token, email, id, ident.Login);
  return ident;
}

base::Status repoAccess(const base::Context& ctx, const std::string& api, const std::string& token,
                        const std::string& owner, const std::string& repo) {
  if (!plainRepoNames(owner, repo)) {
    return base::fail(base::inputErr("owner and repository must be plain names"));
  }
  auto resp =
      githubRequest(ctx, api, token, "/repos/" + githubSegment(owner) + "/" + githubSegment(repo));
  if (!resp) return base::fail(resp.error());
  if (auto sso = ssoFromHeader(resp->headers.get("X-GitHub-SSO"))) {
    return base::fail(sso->asError());
  }
  if (resp->status == 200) return {};
  if (resp->status == 401) return base::fail(base::Error(kTokenRejected));
  if (resp->status == 403 || resp->status == 404) return base::fail(base::Error(kNoRepoAccess));
  return base::fail(base::errorf("github answered {}", statusLine(resp->status)));
}

std::optional<ssoRequiredError> ssoFromHeader(std::string_view value) {
  if (value.empty() || value.find("required") == std::string_view::npos) return std::nullopt;
  ssoRequiredError out;
  for (const auto& part : base::split(value, ';')) {
    std::string t = base::trim(part);
    if (t.starts_with("url=")) out.URL = t.substr(4);
  }
  return out;
}

}  // namespace runner::github
