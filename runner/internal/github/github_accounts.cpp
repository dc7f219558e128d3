#include "runner/internal/github/github_accounts.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "runner/internal/github/github_identity.h"
#include "runner/internal/gitops/git_remote.h"

namespace runner::github {

using runner::gitops::RemoteInfo;

namespace {

constexpr auto kProbeFresh = std::chrono::seconds(1800);

base::json::Value stringList(const std::vector<std::string>& items) {
  base::json::Value v = base::json::Value::array();
  for (const auto& s : items) v.push_back(s);
  return v;
}

}  // namespace

GitHubAccount accountFromIdentity(std::string_view host, const githubIdentity& id) {
  GitHubAccount a;
  a.Host = host;
  a.Login = id.Login;
  a.Name = id.Name;
  a.AvatarURL = id.AvatarURL;
  a.Orgs = id.Orgs;
  a.Scopes = id.Scopes;
  a.GitName = id.Name.empty() ? id.Login : id.Name;
  a.GitEmail = id.Email;
  return a;
}

base::json::Value toJSON(const GitHubAccount& a) {
  base::json::Value v = base::json::Value::object();
  v["id"] = a.ID;
  v["host"] = a.Host;
  v["login"] = a.Login;
  base::json::omitEmpty(v, "name", a.Name);
  base::json::omitEmpty(v, "avatarUrl", a.AvatarURL);
  v["orgs"] = stringList(a.Orgs);
  v["scopes"] = stringList(a.Scopes);
  v["default"] = a.Default;
  v["addedAt"] = a.AddedAt;
  base::json::omitEmpty(v, "gitName", a.GitName);
  base::json::omitEmpty(v, "gitEmail", a.GitEmail);
  base::json::omitEmpty(v, "needsSignIn", a.NeedsSignIn);
  return v;
}

base::Result<GitHubAccount> accountFromJSON(const base::json::Value& v) {
  base::json::Reader r(v);
  GitHubAccount a;
  a.ID = r.str("id");
  a.Host = r.str("host");
  a.Login = r.str("login");
  a.Name = r.str("name");
  a.AvatarURL = r.str("avatarUrl");
  a.Orgs = r.strList("orgs");
  a.Scopes = r.strList("scopes");
  a.Default = r.boolean("default");
  a.AddedAt = r.str("addedAt");
  a.GitName = r.str("gitName");
  a.GitEmail = r.str("gitEmail");
  a.NeedsSignIn = r.boolean("needsSignIn");
  if (const base::Error* e = r.error()) return base::fail(*e);
  return a;
}

std::optional<std::pair<std::string, std::string>> ownerRepoOf(std::string_view path) {
  std::string_view t = base::trimView(path, "/");
  auto parts = base::split(t, '/');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return std::make_pair(parts[0], parts[1]);
}

std::string bindingKey(std::string_view host, std::string_view path) {
  return std::string(host) + "/" + std::string(path);
}

AccountStore::AccountStore(std::string path, std::shared_ptr<tokenVault> vault, Clock now,
                           std::string apiBase)
    : path_(std::move(path)),
      apiBase_(apiBase.empty() ? githubAPIBase("") : std::move(apiBase)),
      vault_(std::move(vault)),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

base::Result<AccountStore::accountsFile> AccountStore::read() const {
  accountsFile f;
  auto text = base::fs::readFile(path_);
  if (!text) {
    if (text.error().is(base::kNotExist)) return f;
    return base::fail(text.error());
  }
  auto v = base::json::parse(*text);
  if (!v) return base::fail(base::wrapf(v.error(), "{}: {}", path_));
  if (v->is_null()) return f;
  if (!v->is_object()) {
    return base::fail(base::errorf(base::json::kInvalid, "{}: not an object", path_));
  }
  base::json::Reader r(*v);
  if (const base::json::Value* list = r.raw("accounts")) {
    if (!list->is_array()) {
      return base::fail(base::errorf(base::json::kInvalid, "{}: accounts is not a list", path_));
    }
    for (const auto& item : *list) {
      auto a = accountFromJSON(item);
      if (!a) return base::fail(base::wrapf(a.error(), "{}: {}", path_));
      f.accounts.push_back(std::move(*a));
    }
  }
  f.bindings = r.get<std::map<std::string, std::string>>("bindings");
  if (const base::Error* e = r.error()) return base::fail(base::wrapf(*e, "{}: {}", path_));
  return f;
}

base::Status AccountStore::write(const accountsFile& f) const {
  if (auto ok = base::fs::makePrivateDir(base::fs::dirName(path_)); !ok) return ok;
  base::json::Value v = base::json::Value::object();
  base::json::Value list = base::json::Value::array();
  for (const auto& a : f.accounts) list.push_back(toJSON(a));
  v["accounts"] = std::move(list);
  v["bindings"] = base::json::sortedObject(f.bindings);
  // A crash while writing leaves the old file whole, never an empty one.
  return base::fs::writePrivateFile(path_, base::json::encodeIndent(v));
}

base::Result<std::vector<GitHubAccount>> AccountStore::List() {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  std::stable_sort(
      f->accounts.begin(), f->accounts.end(),
      [](const GitHubAccount& a, const GitHubAccount& b) { return a.Login < b.Login; });
  return std::move(f->accounts);
}

base::Result<GitHubAccount> AccountStore::Add(const base::Context& ctx, const std::string& token,
                                              GitHubAccount account) {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  account.AddedAt = base::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now_()),
                                        base::Zone::kUTC);
  account.NeedsSignIn = false;

  std::string replacedLogin;
  // Host names know no case: "GitHub.com" is the account already kept under "github.com".
  auto same = std::find_if(f->accounts.begin(), f->accounts.end(), [&](const GitHubAccount& a) {
    return base::equalFold(a.Host, account.Host) && base::equalFold(a.Login, account.Login);
  });
  if (same != f->accounts.end()) {
    account.ID = same->ID;
    account.Default = same->Default;
    // The vault keeps the token under the host as first written.
    account.Host = same->Host;
    replacedLogin = same->Login;
    *same = account;
  } else {
    const std::string id = base::lowerASCII(account.Host + ":" + account.Login);
    account.ID = id;
    // A file written before hosts were compared without case may already hold the id.
    for (int n = 2; std::any_of(f->accounts.begin(), f->accounts.end(),
                                [&](const GitHubAccount& a) { return a.ID == account.ID; });
         ++n) {
      account.ID = id + "-" + std::to_string(n);
    }
    if (f->accounts.empty()) account.Default = true;
    f->accounts.push_back(account);
  }

  if (auto ok = vault_->Set(ctx, account.Host, account.Login, token); !ok) {
    return base::fail(ok.error());
  }
  if (auto ok = write(*f); !ok) return base::fail(ok.error());
  // The token under the old spelling of the login would otherwise stay behind, unreachable.
  if (!replacedLogin.empty() && replacedLogin != account.Login) {
    (void)vault_->Delete(ctx, account.Host, replacedLogin);
  }
  access_.clear();
  return account;
}

base::Status AccountStore::Remove(const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  // A file of an older runner may hold several accounts under one id: all of them go, and so
  // do all their tokens.
  std::vector<GitHubAccount> dropped, kept;
  for (auto& a : f->accounts) (a.ID == id ? dropped : kept).push_back(std::move(a));
  if (dropped.empty()) return base::fail(base::Error(kAccountNotFound));
  f->accounts = std::move(kept);
  std::erase_if(f->bindings, [&](const auto& b) { return b.second == id; });
  bool wasDefault =
      std::any_of(dropped.begin(), dropped.end(), [](const GitHubAccount& a) { return a.Default; });
  if (wasDefault && !f->accounts.empty()) f->accounts.front().Default = true;
  // The file first: a remove that could not be saved keeps the tokens its accounts still need.
  if (auto ok = write(*f); !ok) return ok;
  access_.clear();
  for (const auto& a : dropped) (void)vault_->Delete(ctx, a.Host, a.Login);
  return {};
}

base::Status AccountStore::SetDefault(const std::string& id) {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  bool matched = false;
  for (auto& a : f->accounts) {
    a.Default = a.ID == id;
    matched = matched || a.Default;
  }
  if (!matched) return base::fail(base::Error(kAccountNotFound));
  return write(*f);
}

base::Status AccountStore::Bind(const std::string& key, const std::string& id) {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  if (id.empty()) {
    f->bindings.erase(key);
    return write(*f);
  }
  bool known = std::any_of(f->accounts.begin(), f->accounts.end(),
                           [&](const GitHubAccount& a) { return a.ID == id; });
  if (!known) return base::fail(base::Error(kAccountNotFound));
  f->bindings[key] = id;
  return write(*f);
}

base::Status AccountStore::markNeedsSignIn(const std::string& id, bool flag) {
  std::lock_guard lk(mu_);
  auto f = read();
  if (!f) return base::fail(f.error());
  for (auto& a : f->accounts) {
    if (a.ID != id) continue;
    if (a.NeedsSignIn == flag) return {};
    a.NeedsSignIn = flag;
    return write(*f);
  }
  return {};
}

AccountMatch AccountStore::accountFor(const base::Context& ctx, const AccessProbe& probe,
                                      const AccountRemote& remote) {
  if (remote.host.empty() || remote.path.empty() || remote.protocol != "https") return {};
  std::string key = bindingKey(remote.host, remote.path);
  accountsFile f;
  {
    std::lock_guard lk(mu_);
    auto loaded = read();
    if (!loaded) return {};
    f = std::move(*loaded);
  }
  if (f.accounts.empty()) return {};
  auto byID = [&](const std::string& id) -> const GitHubAccount* {
    for (const auto& a : f.accounts) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  };
  if (auto pin = f.bindings.find(key); pin != f.bindings.end()) {
    if (const GitHubAccount* a = byID(pin->second)) return {*a, "pinned", true};
  }
  std::vector<const GitHubAccount*> candidates;
  for (const auto& a : f.accounts) {
    if (a.Host == remote.host && !a.NeedsSignIn) candidates.push_back(&a);
  }
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {*candidates.front(), "only", true};

  if (probe && ownerRepoOf(remote.path)) {
    auto [owner, repo] = *ownerRepoOf(remote.path);
    {
      std::lock_guard lk(mu_);
      if (auto hit = access_.find(key);
          hit != access_.end() && now_() - hit->second.at < kProbeFresh) {
        if (const GitHubAccount* a = byID(hit->second.accountID)) return {*a, "probe", true};
      }
    }
    for (const GitHubAccount* c : candidates) {
      if (!probe(ctx, owner, repo, *c)) continue;
      std::lock_guard lk(mu_);
      access_[key] = accessProbe{c->ID, now_()};
      return {*c, "probe", true};
    }
  }
  for (const GitHubAccount* c : candidates) {
    if (c->Default) return {*c, "default", true};
  }
  return {};
}

AccountMatch AccountStore::accountFor(const base::Context& ctx, const AccessProbe& probe,
                                      const RemoteInfo& remote) {
  return accountFor(ctx, probe, AccountRemote{remote.protocol, remote.host, remote.path});
}

namespace {

// `vemora` gives ~/.vemora; the token file's path is asked of it at each use.
base::Result<std::shared_ptr<AccountStore>> accountStoreIn(
    std::function<base::Result<std::string>()> vemora, std::string apiBase, VaultChosen chosen) {
  auto dir = vemora();
  if (!dir) return base::fail(dir.error());
  auto vault = systemTokenVault(
      [vemora]() -> base::Result<std::string> {
        auto d = vemora();
        if (!d) return base::fail(d.error());
        return base::fs::join(*d, "github-tokens.json");
      },
      std::move(chosen));
  return std::make_shared<AccountStore>(base::fs::join(*dir, "github-accounts.json"),
                                        std::move(vault), AccountStore::Clock{},
                                        std::move(apiBase));
}

}  // namespace

base::Result<std::shared_ptr<AccountStore>> NewAccountStore(std::string_view home,
                                                            std::string apiBase,
                                                            VaultChosen chosen) {
  return accountStoreIn(
      [home = std::string(home)]() -> base::Result<std::string> {
        if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
        return base::fs::join(home, ".vemora");
      },
      std::move(apiBase), std::move(chosen));
}

}  // namespace runner::github
