#include "runner/internal/github/github_pulls.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "runner/internal/github/github_accounts.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/gitops/git_remote.h"

namespace runner::github {

using runner::gitops::RemoteInfo;
using runner::gitops::remoteInfoOf;

namespace {

// Stops a transfer once the answer has given all that is read of it.
const base::ErrorKind kEnoughRead{"answer cut at its size limit"};

base::Error gitHubOnly(std::string text) {
  return base::Error::wrapping(fmt::format("{} ({})", kGitHubOnly.text(), text),
                               base::Error(kGitHubOnly));
}

// "/repos/{owner}/{repo}", each escaped so no remote path changes which address is asked.
std::string repoPath(const prContext& pc) {
  return "/repos/" + githubSegment(pc.owner) + "/" + githubSegment(pc.repo);
}

base::Result<base::json::Value> callJSON(const base::Context& ctx, const prContext& pc,
                                         const std::string& method, const std::string& path,
                                         const std::optional<base::json::Value>& body = {}) {
  auto text = githubCall(ctx, pc.base, pc.token, method, path, body);
  if (!text) return base::fail(text.error());
  return base::json::parse(*text);
}

base::Result<PullRequest> pullOf(const base::json::Value& v) {
  if (!v.is_object())
    return base::fail(base::Error(base::json::kInvalid, "pull request is not an object"));
  base::json::Reader r(v);
  PullRequest p;
  p.Number = r.i64("number");
  p.Title = r.str("title");
  std::string state = r.str("state");
  p.Draft = r.boolean("draft");
  p.URL = r.str("html_url");
  bool merged = r.boolean("merged");
  bool mergedAt = r.opt<std::string>("merged_at").has_value();
  {
    base::json::Reader head = r.object("head");
    p.Head = head.str("ref");
    p.HeadSHA = head.str("sha");
  }
  p.Base = r.object("base").str("ref");
  p.Author = r.object("user").str("login");
  p.UpdatedAt = r.str("updated_at");
  if (const base::Error* e = r.error()) return base::fail(*e);
  p.State = merged || mergedAt ? "merged" : state;
  return p;
}

base::Result<ReviewComment> commentOf(const base::json::Value& v) {
  if (!v.is_object())
    return base::fail(base::Error(base::json::kInvalid, "review comment is not an object"));
  base::json::Reader r(v);
  ReviewComment c;
  c.ID = r.i64("id");
  c.Path = r.str("path");
  std::optional<int64_t> line = r.opt<int64_t>("line");
  c.Body = r.str("body");
  c.Author = r.object("user").str("login");
  c.At = r.str("created_at");
  c.URL = r.str("html_url");
  c.InReplyTo = r.i64("in_reply_to_id");
  if (const base::Error* e = r.error()) return base::fail(*e);
  c.Line = line.value_or(0);
  c.Outdated = !line.has_value();
  return c;
}

// A JSON list of records; null reads as none.
template <class T, class F>
base::Result<std::vector<T>> listOf(const base::json::Value& v, F each) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::fail(base::Error(base::json::kInvalid, "answer is not a list"));
  for (const auto& entry : v) {
    auto one = each(entry);
    if (!one) return base::fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

base::json::Value toJSON(const PullRequest& p) {
  base::json::Value v = base::json::Value::object();
  v["number"] = p.Number;
  v["title"] = p.Title;
  v["state"] = p.State;
  v["draft"] = p.Draft;
  v["url"] = p.URL;
  v["head"] = p.Head;
  v["base"] = p.Base;
  v["author"] = p.Author;
  v["updatedAt"] = p.UpdatedAt;
  base::json::omitEmpty(v, "checks", p.Checks);
  base::json::omitEmpty(v, "headSha", p.HeadSHA);
  return v;
}

base::json::Value toJSON(const ReviewComment& c) {
  base::json::Value v = base::json::Value::object();
  v["id"] = c.ID;
  v["path"] = c.Path;
  v["line"] = c.Line;
  v["body"] = c.Body;
  v["author"] = c.Author;
  v["at"] = c.At;
  v["url"] = c.URL;
  base::json::omitEmpty(v, "outdated", c.Outdated);
  base::json::omitEmpty(v, "inReplyTo", c.InReplyTo);
  return v;
}

base::Result<std::string> githubAPIFor(std::string_view host, const std::string& apiBase) {
  if (host == kGitHubHost || host == "www." + std::string(kGitHubHost)) return apiBase;
  if (host.find("github") != std::string_view::npos) {
    return "https://" + std::string(host) + "/api/v3";
  }
  return base::fail(gitHubOnly("this repository lives on " + std::string(host)));
}

base::Result<std::string> githubCall(const base::Context& ctx, const std::string& base,
                                     const std::string& token, const std::string& method,
                                     const std::string& path,
                                     const std::optional<base::json::Value>& body) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.headers.add("Authorization", "Bearer " + token);
  req.headers.add("Accept", "application/vnd.github+json");
  req.headers.add("X-GitHub-Api-Version", "2022-11-28");
  if (body) {
    req.body = base::json::encode(*body);
    req.headers.add("Content-Type", "application/json");
  }
  base::http::ClientResponse head;
  bool headSeen = false;
  std::string text;
  auto sent = githubClient().stream(
      ctx, req,
      [&text](std::string_view chunk) -> base::Status {
        size_t room = kGitHubMaxAnswer - text.size();
        text.append(chunk.substr(0, room));
        if (chunk.size() >= room) return base::fail(base::Error(kEnoughRead));
        return {};
      },
      [&](const base::http::ClientResponse& h) -> base::Status {
        head = h;
        headSeen = true;
        return {};
      });
  // Once the answer has begun, a failed read leaves what arrived to be judged.
  if (!sent && !headSeen) return base::fail(sent.error());
  if (auto sso = ssoFromHeader(head.headers.get("X-GitHub-SSO"))) return base::fail(sso->asError());
  if (head.status >= 200 && head.status <= 299) return text;
  if (head.status == 401) return base::fail(base::Error(kTokenRejected));
  if (head.status == 403 || head.status == 404) return base::fail(base::Error(kNoRepoAccess));
  return base::fail(base::Error(githubMessage(text, statusLine(head.status))));
}

std::string githubMessage(std::string_view body, std::string_view statusLine) {
  auto v = base::json::parse(body);
  if (v && v->is_object()) {
    base::json::Reader r(*v);
    std::string message = r.str("message");
    const base::json::Value* errors = r.raw("errors");
    if (r.error() == nullptr && !message.empty()) {
      if (errors != nullptr && errors->is_array()) {
        for (const auto& e : *errors) {
          auto m = e.is_object() ? e.find("message") : e.end();
          if (e.is_object() && m != e.end() && m->is_string() && !m->get<std::string>().empty()) {
            message += ": " + m->get<std::string>();
          }
        }
      }
      return message;
    }
  }
  return "github answered " + std::string(statusLine);
}

base::Result<prContext> prContextOf(const base::Context& ctx,
                                    const std::shared_ptr<AccountStore>& store,
                                    const std::string& dir) {
  if (!store) return base::fail(base::Error(kNoAccount));
  RemoteInfo remote = remoteInfoOf(ctx, dir);
  if (remote.host.empty()) return base::fail(base::Error("this repository has no remote"));
  auto base = githubAPIFor(remote.host, store->apiBase());
  if (!base) return base::fail(base.error());
  auto ownerRepo = ownerRepoOf(remote.path);
  // "." or ".." would move the request, and the token with it, to another API path.
  if (!ownerRepo || !plainRepoNames(ownerRepo->first, ownerRepo->second)) {
    return base::fail(gitHubOnly(remote.path + " does not look like owner/repo"));
  }
  AccountMatch m = store->accountFor(ctx, {}, remote);
  if (!m.found) return base::fail(base::Error(kNoAccount));
  auto token = store->Vault().Get(ctx, m.account.Host, m.account.Login);
  if (!token || token->empty()) {
    // A keyring that does not answer says nothing about the token; it answers its own error.
    if (!token && !token.error().is(kNotInVault)) return base::fail(token.error());
    if (auto st = store->markNeedsSignIn(m.account.ID, true); !st) return base::fail(st.error());
    return base::fail(base::Error(kNoAccount));
  }
  return prContext{std::move(*token), ownerRepo->first, ownerRepo->second, std::move(*base), {}};
}

std::string prContext::defaultBranchOf(const base::Context& ctx) {
  if (!defaultBranch.empty()) return defaultBranch;
  auto v = callJSON(ctx, *this, "GET", repoPath(*this));
  if (!v || !v->is_object()) return {};
  base::json::Reader r(*v);
  std::string branch = r.str("default_branch");
  if (r.error() != nullptr) return {};
  defaultBranch = branch;
  return branch;
}

std::string checksFor(const base::Context& ctx, prContext& pc, const std::string& commit) {
  if (commit.empty()) return {};
  auto v = callJSON(ctx, pc, "GET", repoPath(pc) + "/commits/" + githubSegment(commit) + "/status");
  if (!v || !v->is_object()) return {};
  base::json::Reader r(*v);
  std::string state = r.str("state");
  int64_t total = r.i64("total_count");
  if (r.error() != nullptr || total == 0) return {};
  return state;
}

base::Result<std::vector<PullRequest>> listPullRequests(const base::Context& ctx, prContext& pc,
                                                        std::string_view head) {
  std::string path = repoPath(pc) + "/pulls?state=all&per_page=20&sort=updated&direction=desc";
  if (std::string branch = base::trim(head); !branch.empty()) {
    path += "&head=" + base::http::queryEscape(pc.owner) + ":" + base::http::queryEscape(branch);
  }
  auto v = callJSON(ctx, pc, "GET", path);
  if (!v) return base::fail(v.error());
  auto pulls = listOf<PullRequest>(*v, pullOf);
  if (!pulls) return pulls;
  for (auto& p : *pulls) {
    if (p.State == "open") p.Checks = checksFor(ctx, pc, p.HeadSHA);
  }
  return pulls;
}

base::Result<PullRequest> createPullRequest(const base::Context& ctx, prContext& pc,
                                            const PullRequestSpec& spec) {
  std::string title = base::trim(spec.title);
  if (title.empty()) return base::fail(base::inputErr("a pull request needs a title"));
  std::string baseRef = base::trim(spec.base);
  if (baseRef.empty()) baseRef = pc.defaultBranchOf(ctx);
  if (baseRef.empty()) {
    return base::fail(
        base::inputErr("base branch is required (github did not tell us the default one)"));
  }
  std::string head = base::trim(spec.head);
  if (head == baseRef) {
    return base::fail(base::inputErr("a pull request cannot go from " + head + " into itself"));
  }
  base::json::Value body = {{"title", title},
                            {"body", spec.body},
                            {"head", head},
                            {"base", baseRef},
                            {"draft", spec.draft}};
  auto v = callJSON(ctx, pc, "POST", repoPath(pc) + "/pulls", body);
  if (!v) return base::fail(v.error());
  return pullOf(*v);
}

base::Result<std::vector<ReviewComment>> listReviewComments(const base::Context& ctx, prContext& pc,
                                                            int64_t number) {
  auto v = callJSON(ctx, pc, "GET",
                    repoPath(pc) + "/pulls/" + std::to_string(number) + "/comments?per_page=100");
  if (!v) return base::fail(v.error());
  return listOf<ReviewComment>(*v, commentOf);
}

base::Result<std::string> headSHAOf(const base::Context& ctx, prContext& pc, int64_t number) {
  auto v = callJSON(ctx, pc, "GET", repoPath(pc) + "/pulls/" + std::to_string(number));
  if (!v) return base::fail(v.error());
  if (!v->is_object())
    return base::fail(base::Error(base::json::kInvalid, "pull request is not an object"));
  base::json::Reader r(*v);
  std::string sha = r.object("head").str("sha");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return sha;
}

base::Result<ReviewComment> addReviewComment(const base::Context& ctx, prContext& pc,
                                             int64_t number, const ReviewCommentSpec& spec) {
  std::string text = base::trim(spec.body);
  if (text.empty()) return base::fail(base::inputErr("a comment needs a body"));
  base::json::Value body;
  if (spec.inReplyTo < 1) {
    if (base::trim(spec.path).empty() || spec.line < 1) {
      return base::fail(base::inputErr("a new comment needs a file and a line"));
    }
    auto sha = headSHAOf(ctx, pc, number);
    if (!sha) return base::fail(sha.error());
    body = {{"body", text},
            {"path", spec.path},
            {"line", spec.line},
            {"side", "RIGHT"},
            {"commit_id", *sha}};
  } else {
    body = {{"body", text}, {"in_reply_to", spec.inReplyTo}};
  }
  auto v = callJSON(ctx, pc, "POST",
                    repoPath(pc) + "/pulls/" + std::to_string(number) + "/comments", body);
  if (!v) return base::fail(v.error());
  return commentOf(*v);
}

base::Status submitReview(const base::Context& ctx, prContext& pc, int64_t number,
                          std::string_view event, std::string_view body) {
  std::string verdict = base::upperASCII(base::trimView(event));
  if (verdict != "APPROVE" && verdict != "REQUEST_CHANGES" && verdict != "COMMENT") {
    return base::fail(base::inputErr("event must be APPROVE, REQUEST_CHANGES or COMMENT"));
  }
  std::string text = base::trim(body);
  if (text.empty() && verdict != "APPROVE") {
    return base::fail(base::inputErr("say why — a verdict without a word is not a review"));
  }
  auto sent = githubCall(ctx, pc.base, pc.token, "POST",
                         repoPath(pc) + "/pulls/" + std::to_string(number) + "/reviews",
                         base::json::Value{{"event", verdict}, {"body", text}});
  if (!sent) return base::fail(sent.error());
  return {};
}

}  // namespace runner::github
