#include "runner/internal/brains/brains.h"

#include <re2/re2.h>

#include <chrono>
#include <set>

#include "base/http/http.h"
#include "base/random.h"
#include "base/strings.h"

namespace runner::brains {

namespace {

// Compiled on first use, not at every start.
const LazyRE2 brainIDPattern = {"^[a-z0-9][a-z0-9-]{2,31}$"};
const LazyRE2 tokenPattern = {"(korvel_[0-9a-f]{32,})"};
const LazyRE2 urlUserinfo = {"(://[^:/@\\s]*):[^@\\s]*@"};

constexpr std::string_view kBrainPrefix = "korvel-brain-";
constexpr int64_t kServerPort = 3131;

int64_t serverPort(const docker::Container& c) {
  for (const auto& p : c.ports) {
    if (p.container == kServerPort) return p.host;
  }
  return 0;
}

std::string sqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A text built from tool output: its last n lines, with addresses' passwords hidden.

Brain failed(const std::string& id, std::string message) {
  Brain b;
  b.ID = id;
  b.State = kError;
  b.Message = std::move(message);
  return b;
}

}  // namespace

// ClientEngine

base::Result<std::vector<docker::Container>> ClientEngine::Containers(const base::Context& ctx) {
  return c_.Containers(ctx);
}
base::Result<docker::ExecResult> ClientEngine::Exec(const base::Context& ctx,
                                                    const std::string& container,
                                                    const std::vector<std::string>& cmd) {
  return c_.Exec(ctx, container, cmd);
}
base::Result<std::unique_ptr<docker::Source>> ClientEngine::ExecStream(
    const base::Context& ctx, const std::string& container, const std::vector<std::string>& cmd,
    std::string* execId) {
  return c_.ExecStream(ctx, container, cmd, execId);
}
base::Result<std::optional<int64_t>> ClientEngine::ExecExitCode(const base::Context& ctx,
                                                                const std::string& execId) {
  return c_.ExecExitCode(ctx, execId);
}
base::Result<std::optional<docker::Container>> ClientEngine::FindByName(const base::Context& ctx,
                                                                        const std::string& name) {
  return c_.FindByName(ctx, name);
}
base::Status ClientEngine::RemoveContainer(const base::Context& ctx, const std::string& id,
                                           bool force) {
  return c_.RemoveContainer(ctx, id, force);
}
base::Result<std::string> ClientEngine::Run(const base::Context& ctx, const docker::RunSpec& spec) {
  return c_.Run(ctx, spec);
}
base::Result<docker::RunResult> ClientEngine::RunOnce(const base::Context& ctx,
                                                      const docker::RunSpec& spec) {
  return c_.RunOnce(ctx, spec);
}

// Records and small routines

std::string toolText(std::string_view out, size_t n) { return redactURLs(firstLines(out, n)); }

base::json::Value toJSON(const Brain& b) {
  base::json::Value v = base::json::Value::object();
  v["id"] = b.ID;
  v["state"] = b.State;
  if (!b.Message.empty()) v["message"] = b.Message;
  if (!b.Container.empty()) v["container"] = b.Container;
  if (b.Port != 0) v["port"] = b.Port;
  if (!b.Image.empty()) v["image"] = b.Image;
  v["createdAt"] = docker::timeText(b.CreatedAt);
  return v;
}

base::Status validate(std::string_view id) {
  if (RE2::FullMatch(id, *brainIDPattern)) return {};
  return base::fail(base::Error::wrapping(
      fmt::format("{} (got {})", ErrInvalidID.text(), base::quote(id)), base::Error(ErrInvalidID)));
}

std::string dbName(std::string_view id) {
  std::string out = "brain_";
  for (char c : id) out += c == '-' ? '_' : c;
  return out;
}

std::string containerName(std::string_view id) {
  return std::string(kBrainPrefix) + std::string(id);
}

base::Result<std::string> secret(size_t n) {
  auto hex = base::randomHex(n);
  if (!hex) return base::fail(base::wrapf(hex.error(), "no randomness available: {}"));
  return hex;
}

std::string shortSuffix() {
  if (auto s = secret(4)) return *s;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return base::base36(ns);
}

std::string firstLines(std::string_view text, size_t n) {
  std::string_view t = base::trimView(text);
  if (t.empty()) return "";
  std::vector<std::string> lines = base::split(t, '\n');
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " / ";
    out += lines[i];
  }
  return out;
}

int64_t countFrom(std::string_view text, std::string_view pattern) {
  RE2 re(pattern);
  int64_t n = 0;
  if (!re.ok() || !RE2::PartialMatch(text, re, &n)) return 0;
  return n;
}

std::string redactURLs(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, *urlUserinfo, "\\1:***@");
  return out;
}

// Manager

std::string Manager::dsn(const std::string& id, const std::string& password) const {
  return fmt::format("postgresql://{}:{}@{}:5432/{}", dbName(id), password, cfg_.Postgres,
                     dbName(id));
}

std::string Manager::superDSN(const std::string& id) const {
  // The super-user's name and password are the operator's and may hold "@", ":" or "/".
  return fmt::format("postgresql://{}:{}@{}:5432/{}",
                     base::http::queryEscape(cfg_.PostgresSuperuser),
                     base::http::queryEscape(cfg_.PostgresPassword), cfg_.Postgres, dbName(id));
}

std::map<std::string, std::string> Manager::baseEnv(const std::string& id,
                                                    const std::string& password) const {
  std::map<std::string, std::string> env;
  env["KORVEL_DATABASE_URL"] = dsn(id, password);
  env["KORVEL_EMBEDDING_MODEL"] = cfg_.EmbeddingModel;
  env["KORVEL_EMBEDDING_DIMENSIONS"] = std::to_string(cfg_.EmbeddingDimensions);
  for (const auto& [k, v] : cfg_.ProviderEnv) env[k] = v;
  return env;
}

docker::RunSpec Manager::oneShot(std::string_view kind, const std::string& id,
                                 const std::string& password) const {
  docker::RunSpec spec;
  spec.name = fmt::format("korvel-{}-{}-{}", kind, id, shortSuffix());
  spec.image = cfg_.Image;
  spec.network = cfg_.Network;
  spec.env = baseEnv(id, password);
  return spec;
}

std::shared_ptr<std::mutex> Manager::lockFor(const std::string& id) {
  std::lock_guard lock(locksMu_);
  auto& m = locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::pair<Manager::PsqlOut, base::Status> Manager::psql(const base::Context& ctx,
                                                        const std::string& db,
                                                        const std::string& statement) {
  auto r = dkr_->Exec(
      ctx, cfg_.Postgres,
      {"psql", "-v", "ON_ERROR_STOP=1", "-U", cfg_.PostgresSuperuser, "-d", db, "-c", statement});
  if (!r) return {PsqlOut{}, base::fail(r.error())};
  if (r->exitCode == 0) return {PsqlOut{r->output, r->output}, {}};
  return {PsqlOut{"", r->output}, base::fail(base::errorf("psql exited {}", r->exitCode))};
}

base::Result<std::string> Manager::psqlStep(const base::Context& ctx, const std::string& db,
                                            const std::string& statement, std::string_view what) {
  auto [out, st] = psql(ctx, db, statement);
  if (!st) {
    std::string text =
        fmt::format("{}: {}: {}", what, st.error().message(), toolText(out.message, 3));
    return base::fail(base::Error::wrapping(std::move(text), st.error()));
  }
  return out.out;
}

base::Status Manager::ensureDatabase(const base::Context& ctx, const std::string& id,
                                     const std::string& password) {
  const std::string name = dbName(id);
  const std::string settings = "LOGIN BYPASSRLS PASSWORD " + sqlLiteral(password);
  std::string role = fmt::format(
      "DO $$\n"
      "BEGIN\n"
      "  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{0}') THEN\n"
      "    CREATE ROLE {0} {1};\n"
      "  ELSE\n"
      "    ALTER ROLE {0} {1};\n"
      "  END IF;\n"
      "END\n"
      "$$",
      name, settings);
  if (auto r = psqlStep(ctx, "postgres", role, "create role"); !r) return base::fail(r.error());
  auto found =
      psqlStep(ctx, "postgres", fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name),
               "look up database");
  if (!found) return base::fail(found.error());
  bool exists = found->find("1 row") != std::string::npos ||
                base::trimView(*found).find('1') != std::string_view::npos;
  if (!exists) {
    auto r = psqlStep(ctx, "postgres", fmt::format("CREATE DATABASE {} OWNER {}", name, name),
                      "create database");
    if (!r) return base::fail(r.error());
  }
  auto r = psqlStep(ctx, "postgres", fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC", name),
                    "revoke public connect");
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Manager::applySchema(const base::Context& ctx, const std::string& id,
                                  const std::string& password) {
  auto ext = psqlStep(ctx, dbName(id),
                      "CREATE EXTENSION IF NOT EXISTS vector; CREATE EXTENSION IF NOT EXISTS "
                      "pg_trgm; CREATE EXTENSION IF NOT EXISTS pgcrypto",
                      "extensions");
  if (!ext) return base::fail(ext.error());
  docker::RunSpec spec = oneShot("init", id, password);
  spec.cmd = {"init",
              "--url",
              superDSN(id),
              "--embedding-model",
              cfg_.EmbeddingModel,
              "--embedding-dimensions",
              std::to_string(cfg_.EmbeddingDimensions),
              "--non-interactive"};
  auto run = dkr_->RunOnce(ctx, spec);
  if (!run) return base::fail(run.error());
  if (run->status != 0) {
    return base::fail(base::errorf("korvel init failed: {}", toolText(run->logs, 8)));
  }
  if (run->logs.find("test embed failed") != std::string::npos) {
    return base::fail(
        base::errorf("embedding provider unreachable during init: {}", toolText(run->logs, 4)));
  }
  return grantSchemaTo(ctx, id);
}

base::Status Manager::grantSchemaTo(const base::Context& ctx, const std::string& id) {
  const std::string role = dbName(id);
  const std::string& su = cfg_.PostgresSuperuser;
  std::vector<std::string> parts = {
      fmt::format("GRANT USAGE, CREATE ON SCHEMA public TO {}", role),
      fmt::format("GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA public TO {}", role),
      fmt::format("GRANT ALL PRIVILEGES ON ALL SEQUENCES IN SCHEMA public TO {}", role),
      fmt::format("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO {}", role),
      fmt::format("ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT ALL ON TABLES TO {}",
                  su, role),
      fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT ALL ON SEQUENCES TO {}", su,
          role),
      fmt::format(
          "ALTER DEFAULT PRIVILEGES FOR ROLE {} IN SCHEMA public GRANT EXECUTE ON FUNCTIONS TO {}",
          su, role),
  };
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "; ";
    text += parts[i];
  }
  auto r = psqlStep(ctx, role, text, "grants");
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<int64_t> Manager::freePort(const base::Context& ctx) {
  auto list = dkr_->Containers(ctx);
  if (!list) return base::fail(list.error());
  std::set<int64_t> taken;
  for (const auto& c : *list) {
    for (const auto& p : c.ports) taken.insert(p.host);
  }
  for (int64_t p = cfg_.PortFrom; p <= cfg_.PortTo; ++p) {
    if (!taken.contains(p)) return p;
  }
  return base::fail(base::errorf("no free port in {}–{}: this node is at its brain ceiling",
                                 cfg_.PortFrom, cfg_.PortTo));
}

base::Result<std::string> Manager::rolePassword(const base::Context& ctx, const std::string& id) {
  auto r = dkr_->Exec(ctx, containerName(id), {"printenv", "KORVEL_DATABASE_URL"});
  if (!r) return base::fail(r.error());
  if (r->exitCode != 0) return base::fail(base::errorf("brain {} is not running", base::quote(id)));
  std::string_view v = base::trimView(r->output);
  auto bad = [&] {
    return base::fail(base::errorf("brain {} has no usable database url", base::quote(id)));
  };
  size_t at = v.rfind('@');
  if (at == std::string_view::npos) return bad();
  size_t slashes = v.substr(0, at).find("//");
  if (slashes == std::string_view::npos) return bad();
  std::string_view user = v.substr(slashes + 2, at - slashes - 2);
  size_t colon = user.find(':');
  if (colon == std::string_view::npos) return bad();
  return std::string(user.substr(colon + 1));
}

std::pair<Brain, base::Status> Manager::Provision(const base::Context& ctx, const std::string& id) {
  if (auto v = validate(id); !v) return {failed(id, v.error().message()), v};
  auto lock = lockFor(id);
  std::lock_guard hold(*lock);

  auto found = dkr_->FindByName(ctx, containerName(id));
  if (!found) {
    return {failed(id, "docker unreachable: " + found.error().message()),
            base::fail(found.error())};
  }
  if (*found && (*found)->state == "created") {
    // A start that failed (its port taken, say) left the container made but never running; the
    // brain is made afresh.
    if (auto s = dkr_->RemoveContainer(ctx, (*found)->id, true); !s) {
      return {failed(id, "a container that never started is in the way: " + s.error().message()),
              s};
    }
    *found = std::nullopt;
  }
  if (*found) {
    const docker::Container& c = **found;
    Brain b;
    b.ID = id;
    b.State = kReady;
    b.Container = c.id;
    b.Port = serverPort(c);
    b.Image = c.image;
    b.CreatedAt = c.createdAt;
    return {b, {}};
  }
  auto fail = [&](base::Error e) { return std::pair{failed(id, e.message()), base::fail(e)}; };
  // A super-user without a password is an open database; the tool would connect as it.
  if (cfg_.PostgresPassword.empty()) {
    return fail(
        base::Error("the database super-user has no password: set KORVEL_HOST_PG_PASSWORD"));
  }
  auto password = secret(24);
  if (!password) return fail(password.error());
  if (auto s = ensureDatabase(ctx, id, *password); !s) return fail(s.error());
  if (auto s = applySchema(ctx, id, *password); !s) return fail(s.error());

  std::lock_guard portHold(portMu_);
  auto port = freePort(ctx);
  if (!port) return fail(port.error());
  auto token = secret(24);
  if (!token) return fail(token.error());
  docker::RunSpec spec;
  spec.name = containerName(id);
  spec.image = cfg_.Image;
  spec.env = baseEnv(id, *password);
  spec.env["KORVEL_ADMIN_BOOTSTRAP_TOKEN"] = *token;
  spec.env["KORVEL_HTTP_RATE_LIMIT_TOKEN"] = "60";
  spec.network = cfg_.Network;
  spec.ports = {docker::PortMap{"127.0.0.1", *port, kServerPort}};
  spec.restart = "unless-stopped";
  auto cid = dkr_->Run(ctx, spec);
  if (!cid) {
    // What create made stays out of the next try's way.
    if (auto left = dkr_->FindByName(base::withoutCancel(ctx), spec.name); left && *left) {
      (void)dkr_->RemoveContainer(base::withoutCancel(ctx), (*left)->id, true);
    }
    return {failed(id, "container did not start: " + cid.error().message()),
            base::fail(cid.error())};
  }
  Brain b;
  b.ID = id;
  b.State = kReady;
  b.Container = *cid;
  b.Port = *port;
  b.Image = cfg_.Image;
  b.CreatedAt = std::chrono::system_clock::now();
  return {b, {}};
}

base::Result<std::vector<Brain>> Manager::List(const base::Context& ctx) {
  auto list = dkr_->Containers(ctx);
  if (!list) return base::fail(list.error());
  std::vector<Brain> out;
  for (const auto& c : *list) {
    if (!c.name.starts_with(kBrainPrefix)) continue;
    Brain b;
    b.ID = c.name.substr(kBrainPrefix.size());
    b.State = c.state == "running" ? kReady : kError;
    b.Message = c.status;
    b.Container = c.id;
    b.Port = serverPort(c);
    b.Image = c.image;
    b.CreatedAt = c.createdAt;
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<std::string> Manager::IssueToken(const base::Context& ctx, const std::string& id,
                                              const std::string& name) {
  if (auto v = validate(id); !v) return base::fail(v.error());
  // The tool would read such a name as one of its options.
  if (name.starts_with('-')) {
    return base::fail(base::inputErr("a token name may not begin with \"-\""));
  }
  auto password = rolePassword(ctx, id);
  if (!password) return base::fail(password.error());
  docker::RunSpec spec = oneShot("auth", id, *password);
  spec.cmd = {"auth", "create", name};
  auto run = dkr_->RunOnce(ctx, spec);
  if (!run) return base::fail(run.error());
  if (run->status != 0) {
    return base::fail(base::errorf("korvel auth create failed: {}", toolText(run->logs, 5)));
  }
  std::string token;
  if (!RE2::PartialMatch(run->logs, *tokenPattern, &token)) {
    return base::fail(
        base::errorf("korvel auth create printed no token: {}", toolText(run->logs, 5)));
  }
  return token;
}

base::Status Manager::Destroy(const base::Context& ctx, const std::string& id) {
  if (auto v = validate(id); !v) return v;
  auto lock = lockFor(id);
  std::lock_guard hold(*lock);
  auto found = dkr_->FindByName(ctx, containerName(id));
  if (!found) return base::fail(found.error());
  if (*found) {
    if (auto s = dkr_->RemoveContainer(ctx, (*found)->id, true); !s) return s;
  }
  const std::string name = dbName(id);
  if (auto r =
          psqlStep(ctx, "postgres", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name),
                   "drop database");
      !r) {
    return base::fail(r.error());
  }
  if (auto r = psqlStep(ctx, "postgres", fmt::format("DROP ROLE IF EXISTS {}", name), "drop role");
      !r) {
    return base::fail(r.error());
  }
  return {};
}

}  // namespace runner::brains
