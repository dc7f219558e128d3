#include "runner/internal/importer/doors.h"

#include <algorithm>

#include "base/strings.h"

namespace runner::importer {
namespace {

std::string normLang(std::string_view lang) { return base::lowerASCII(base::trimView(lang)); }

template <typename T>
const T* lookup(const LangTable<T>& table, std::string_view lang) {
  auto it = table.find(normLang(lang));
  return it == table.end() ? nullptr : &it->second;
}

bool qualifiesAny(const LangTable<std::vector<std::string>>& table, std::string_view lang,
                  std::string_view name) {
  const auto* entries = lookup(table, lang);
  if (entries == nullptr) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const std::string& e) { return qualifies(name, e); });
}

std::vector<Door> withNonDeterministic(const std::vector<std::string>& names,
                                       const std::unordered_set<std::string>& nonDet) {
  std::vector<Door> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back({n, nonDet.contains(n)});
  return out;
}

}  // namespace

const LangTable<std::vector<Door>>& doorTable() {
  static const LangTable<std::vector<Door>> table = {
      {"go",
       {{"net"},
        {"net/http"},
        {"os"},
        {"os/exec"},
        {"database/sql"},
        {"io/ioutil"},
        {"syscall"},
        {"time.Now", true},
        {"math/rand", true},
        {"crypto/rand", true}}},
      {"python",
       {{"open"},
        {"subprocess"},
        {"socket"},
        {"requests"},
        {"httpx"},
        {"urllib"},
        {"os"},
        {"pathlib"},
        {"sqlite3"},
        {"random", true},
        {"datetime.now", true},
        {"time.time", true}}},
      {"ts", withNonDeterministic({"fetch",
                                   "XMLHttpRequest",
                                   "EventSource",
                                   "node:fs",
                                   "fs",
                                   "node:net",
                                   "net",
                                   "node:dns",
                                   "node:tls",
                                   "node:http",
                                   "node:https",
                                   "node:dgram",
                                   "node:child_process",
                                   "child_process",
                                   "node:worker_threads",
                                   "node:cluster",
                                   "node:process",
                                   "process.env",
                                   "localStorage",
                                   "sessionStorage",
                                   "indexedDB",
                                   "axios",
                                   "undici",
                                   "got",
                                   "ky",
                                   "node-fetch",
                                   "cross-fetch",
                                   "superagent",
                                   "ws",
                                   "socket.io-client",
                                   "socket.io",
                                   "graphql-request",
                                   "@apollo/client",
                                   "pg",
                                   "postgres",
                                   "mysql",
                                   "mysql2",
                                   "sqlite3",
                                   "better-sqlite3",
                                   "mongodb",
                                   "mongoose",
                                   "redis",
                                   "ioredis",
                                   "@prisma/client",
                                   "drizzle-orm",
                                   "kysely",
                                   "knex",
                                   "typeorm",
                                   "@libsql/client",
                                   "@aws-sdk",
                                   "aws-sdk",
                                   "@google-cloud",
                                   "firebase",
                                   "firebase-admin",
                                   "@supabase/supabase-js",
                                   "@azure",
                                   "@cloudflare/workers-types",
                                   "wrangler",
                                   "stripe",
                                   "twilio",
                                   "@sendgrid/mail",
                                   "resend",
                                   "nodemailer",
                                   "@slack/web-api",
                                   "octokit",
                                   "@octokit/rest",
                                   "livekit-server-sdk",
                                   "openai",
                                   "@anthropic-ai/sdk",
                                   "@google/generative-ai",
                                   "ollama",
                                   "fs-extra",
                                   "graceful-fs",
                                   "execa",
                                   "shelljs",
                                   "chokidar",
                                   "glob",
                                   "fast-glob",
                                   "rimraf",
                                   "tmp",
                                   "dotenv",
                                   "cosmiconfig",
                                   "pino",
                                   "winston",
                                   "@sentry/node",
                                   "@sentry/browser",
                                   "posthog-node",
                                   "@opentelemetry/api",
                                   "Date.now",
                                   "Math.random",
                                   "crypto.getRandomValues",
                                   "node:crypto",
                                   "uuid",
                                   "nanoid",
                                   "cuid2"},
                                  {"openai", "@anthropic-ai/sdk", "@google/generative-ai", "ollama",
                                   "Date.now", "Math.random", "crypto.getRandomValues",
                                   "node:crypto", "uuid", "nanoid", "cuid2"})},
  };
  return table;
}

const LangTable<std::vector<std::string>>& pureTable() {
  static const LangTable<std::vector<std::string>> table = {
      {"go", {"strings",      "strconv",       "errors",          "sort",
              "slices",       "maps",          "bytes",           "unicode",
              "regexp",       "encoding/json", "encoding/base64", "encoding/hex",
              "encoding/csv", "math/big",      "container/heap",  "container/list",
              "hash/fnv",     "path",          "text/template",   "html/template"}},
      {"python",
       {"json", "re", "math", "itertools", "functools", "collections", "dataclasses", "typing",
        "decimal", "fractions", "string", "textwrap", "enum", "abc", "copy", "heapq", "bisect"}},
      {"ts", {"zod",         "yup",       "joi",       "valibot",         "superstruct",
              "ajv",         "type-fest", "lodash",    "lodash-es",       "ramda",
              "immer",       "immutable", "deepmerge", "fast-deep-equal", "dequal",
              "klona",       "tslib",     "clsx",      "classnames",      "date-fns",
              "ms",          "semver",    "qs",        "query-string",    "js-yaml",
              "yaml",        "toml",      "papaparse", "marked",          "gray-matter",
              "minimatch",   "picomatch", "chalk",     "colorette",       "ansi-styles",
              "slugify",     "he",        "entities",  "decimal.js",      "big.js",
              "bignumber.js"}},
  };
  return table;
}

const LangTable<std::vector<std::string>>& doorCalls() {
  static const LangTable<std::vector<std::string>> table = {
      {"go",
       {"time.Since", "time.Until", "fmt.Print", "fmt.Printf", "fmt.Println", "fmt.Fprint",
        "fmt.Fprintf", "fmt.Fprintln", "fmt.Scan", "fmt.Scanf", "fmt.Scanln", "log", "flag"}},
  };
  return table;
}

const LangTable<std::vector<std::string>>& pureCalls() {
  static const LangTable<std::vector<std::string>> table = {
      {"go",
       {"fmt.Sprint", "fmt.Sprintf", "fmt.Sprintln", "fmt.Errorf", "time.Format", "time.Parse",
        "time.Date", "time.Unix", "time.Duration", "time.UTC", "time.Second", "time.Minute",
        "time.Hour", "time.Millisecond"}},
      {"ts", {"path"}},
  };
  return table;
}

const std::unordered_set<std::string>& tsGlobalModules() {
  static const std::unordered_set<std::string> set = {"typescript",  "global",     "globalThis",
                                                      "@types/node", "@types/web", "lib.dom"};
  return set;
}

const std::unordered_map<std::string, Door>& tsGlobalDoors() {
  static const std::unordered_map<std::string, Door> table = [] {
    std::unordered_map<std::string, Door> t;
    auto prefixed = [&](std::string_view prefix, std::initializer_list<std::string_view> keys) {
      for (auto k : keys) t.emplace(std::string(k), Door{std::string(prefix) + std::string(k)});
    };
    prefixed("console.", {"log", "error", "warn", "info", "debug", "trace"});
    prefixed("", {"fetch", "XMLHttpRequest", "setTimeout", "setInterval", "setImmediate"});
    prefixed("process.", {"exit", "cwd", "kill"});
    prefixed("child_process.", {"spawn", "spawnSync", "exec", "execSync", "fork"});
    prefixed("fs.",
             {"readFile", "readFileSync", "writeFile", "writeFileSync", "mkdirSync", "mkdtempSync",
              "rmSync", "unlinkSync", "existsSync", "statSync", "readdirSync", "appendFileSync",
              "copyFileSync", "renameSync", "createReadStream", "createWriteStream"});
    prefixed("os.", {"tmpdir", "homedir", "hostname"});
    t.emplace("now", Door{"Date.now", true});
    t.emplace("random", Door{"Math.random", true});
    t.emplace("randomUUID", Door{"crypto.randomUUID", true});
    t.emplace("getRandomValues", Door{"crypto.getRandomValues", true});
    return t;
  }();
  return table;
}

const std::unordered_set<std::string>& tsPureGlobals() {
  static const std::unordered_set<std::string> set = {"stringify",
                                                      "parse",
                                                      "slice",
                                                      "splice",
                                                      "push",
                                                      "pop",
                                                      "shift",
                                                      "unshift",
                                                      "concat",
                                                      "map",
                                                      "filter",
                                                      "reduce",
                                                      "find",
                                                      "findIndex",
                                                      "some",
                                                      "every",
                                                      "sort",
                                                      "reverse",
                                                      "flat",
                                                      "includes",
                                                      "indexOf",
                                                      "lastIndexOf",
                                                      "join",
                                                      "split",
                                                      "trim",
                                                      "trimStart",
                                                      "trimEnd",
                                                      "replace",
                                                      "replaceAll",
                                                      "match",
                                                      "matchAll",
                                                      "test",
                                                      "exec_regexp",
                                                      "startsWith",
                                                      "endsWith",
                                                      "padStart",
                                                      "padEnd",
                                                      "repeat",
                                                      "charAt",
                                                      "toLowerCase",
                                                      "toUpperCase",
                                                      "toString",
                                                      "toISOString",
                                                      "toFixed",
                                                      "valueOf",
                                                      "keys",
                                                      "values",
                                                      "entries",
                                                      "assign",
                                                      "freeze",
                                                      "isArray",
                                                      "from",
                                                      "of",
                                                      "has",
                                                      "get",
                                                      "set",
                                                      "add",
                                                      "delete",
                                                      "clear",
                                                      "encodeURIComponent",
                                                      "decodeURIComponent",
                                                      "encodeURI",
                                                      "decodeURI",
                                                      "parseInt",
                                                      "parseFloat",
                                                      "isNaN",
                                                      "isFinite",
                                                      "structuredClone",
                                                      "then",
                                                      "catch",
                                                      "finally",
                                                      "all",
                                                      "allSettled",
                                                      "race",
                                                      "resolve",
                                                      "reject",
                                                      "json",
                                                      "text",
                                                      "atob",
                                                      "btoa",
                                                      "min",
                                                      "max",
                                                      "abs",
                                                      "floor",
                                                      "ceil",
                                                      "round",
                                                      "sqrt",
                                                      "pow",
                                                      "trunc",
                                                      "sign"};
  return set;
}

bool qualifies(std::string_view name, std::string_view entry) {
  if (!name.starts_with(entry)) return false;
  if (name.size() == entry.size()) return true;
  char next = name[entry.size()];
  return next == '.' || next == '/' || next == ':';
}

const std::vector<Door>& DoorsFor(std::string_view lang) {
  static const std::vector<Door> none;
  const auto* doors = lookup(doorTable(), lang);
  return doors == nullptr ? none : *doors;
}

std::optional<Door> MatchDoor(std::string_view lang, std::string_view name) {
  name = base::trimView(name);
  for (const auto& d : DoorsFor(lang)) {
    if (qualifies(name, d.Match)) return d;
  }
  return std::nullopt;
}

bool IsKnownPure(std::string_view lang, std::string_view name) {
  return qualifiesAny(pureTable(), lang, base::trimView(name));
}

ExternalCall ExternalVerdict(std::string_view langIn, std::string_view module,
                             std::string_view name) {
  std::string lang = normLang(langIn);
  module = base::trimView(module);
  name = base::trimView(name);
  auto door = [](std::string match, bool nonDet) {
    return ExternalCall{.door = {std::move(match), nonDet}, .isDoor = true};
  };
  const ExternalCall pure{.pure = true};

  if (!module.empty() && !name.empty()) {
    std::string full = std::string(module) + "." + std::string(name);
    if (qualifiesAny(doorCalls(), lang, full)) return door(full, false);
    if (qualifiesAny(pureCalls(), lang, full)) return pure;
    if (auto d = MatchDoor(lang, full)) return door(full, d->NonDeterministic);
    if (IsKnownPure(lang, full)) return pure;
  }
  bool ts = lang == "ts";
  auto tsGlobal = [&]() -> std::optional<ExternalCall> {
    if (auto it = tsGlobalDoors().find(std::string(name)); it != tsGlobalDoors().end()) {
      return door(it->second.Match, it->second.NonDeterministic);
    }
    if (tsPureGlobals().contains(std::string(name))) return pure;
    return std::nullopt;
  };
  if (ts && tsGlobalModules().contains(std::string(module))) {
    return tsGlobal().value_or(ExternalCall{});
  }
  std::string_view target = module.empty() ? name : module;
  if (auto d = MatchDoor(lang, target)) return door(std::string(target), d->NonDeterministic);
  if (IsKnownPure(lang, target)) return pure;
  if (ts && module.empty()) {
    if (auto v = tsGlobal()) return *v;
  }
  return {};
}

std::optional<Door> DoorOfCallName(std::string_view langIn, std::string_view name) {
  std::string lang = normLang(langIn);
  name = base::trimView(name);
  if (name.empty()) return std::nullopt;
  if (qualifiesAny(doorCalls(), lang, name)) return Door{std::string(name), false};
  // A call vouched for is no door, though its package holds some ("time.Format").
  if (qualifiesAny(pureCalls(), lang, name)) return std::nullopt;
  if (auto d = MatchDoor(lang, name)) return Door{std::string(name), d->NonDeterministic};
  return std::nullopt;
}

}  // namespace runner::importer
