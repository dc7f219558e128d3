#include "runner/internal/worlds/world.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>

#include "base/fs.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace runner::worlds {

using base::json::Value;

base::Error noSuchWorld(std::string_view id) {
  return base::Error::wrapping(fmt::format("{}: {}", ErrNoSuchWorld.text(), id),
                               base::Error(ErrNoSuchWorld));
}

Value World::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["repo"] = repo;
  v["branch"] = branch;
  v["path"] = path;
  v["project"] = project;
  v["ports"] = base::json::sortedObject(ports);
  v["state"] = state;
  base::json::omitEmpty(v, "reason", reason);
  base::json::omitEmpty(v, "compose", compose);
  base::json::omitEmpty(v, "install", install);
  base::json::omitEmpty(v, "installTool", installTool);
  base::json::omitEmpty(v, "installReason", installReason);
  v["createdAt"] = base::formatRFC3339Nano(createdAt, base::Zone::kUTC);
  return v;
}

base::Result<World> World::fromJSON(const Value& v) {
  base::json::Reader r(v);
  World w;
  w.id = r.str("id");
  w.repo = r.str("repo");
  w.branch = r.str("branch");
  w.path = r.str("path");
  w.project = r.str("project");
  for (const auto& [name, port] : r.get<std::map<std::string, int>>("ports")) w.ports[name] = port;
  w.state = r.str("state");
  w.reason = r.str("reason");
  w.compose = r.str("compose");
  w.install = r.str("install");
  w.installTool = r.str("installTool");
  w.installReason = r.str("installReason");
  std::string created = r.str("createdAt");
  if (!r.ok()) return base::fail(*r.error());
  if (!created.empty()) {
    auto t = base::parseRFC3339(created);
    if (!t) return base::fail(base::wrapf(t.error(), "createdAt: {}"));
    w.createdAt = *t;
  }
  return w;
}

std::string slug(std::string_view text) {
  std::string out;
  bool dash = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // The simple mapping, one character to one: "İ" lowers to a plain "i", no combining dot.
    char32_t lower = base::lowerSimple(cp);
    char c = lower < 0x80 ? static_cast<char>(lower) : '\0';
    if (base::isLower(c) || base::isDigit(c)) {
      out.push_back(c);
      dash = false;
    } else if (!out.empty() && !dash) {
      out.push_back('-');
      dash = true;
    }
  }
  return std::string(base::trimView(out, "-"));
}

namespace {

// The first four bytes of SHA-1 over repo, a zero byte and branch, in hexadecimal.
std::string fallbackID(std::string_view repo, std::string_view branch) {
  std::string data(repo);
  data.push_back('\0');
  data.append(branch);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return "world-" + base::hexEncode(std::string_view(reinterpret_cast<const char*>(md), 4));
}

}  // namespace

World New(std::string_view repo, std::string_view branch) {
  std::string id = slug(base::fs::baseName(repo)) + "-" + slug(branch);
  if (base::trimView(id, "-").empty()) id = fallbackID(repo, branch);
  World w;
  w.id = std::string(base::trimView(id, "-"));
  w.repo = std::string(repo);
  w.branch = std::string(branch);
  w.project = "vem-" + w.id;
  w.state = "new";
  return w;
}

bool validID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  char prev = 0;
  for (char c : id) {
    if (!base::isLower(c) && !base::isDigit(c) && c != '-') return false;
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return true;
}

// ---- store ----

base::Result<std::vector<World>> Store::read() const {
  auto text = base::fs::readFile(path_);
  if (!text) {
    if (text.error().is(base::kNotExist)) return std::vector<World>{};
    return base::fail(text.error());
  }
  auto v = base::json::parse(*text);
  if (!v) return base::fail(base::wrapf(v.error(), "{}: {}", path_));
  if (!v->is_array()) return base::fail(base::errorf("{}: not a JSON array of worlds", path_));
  std::vector<World> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    auto w = World::fromJSON((*v)[i]);
    if (!w) return base::fail(base::wrapf(w.error(), "{}: world {}: {}", path_, i));
    out.push_back(std::move(*w));
  }
  return out;
}

base::Status Store::write(const std::vector<World>& worlds) const {
  if (auto st = base::fs::makePrivateDir(base::fs::dirName(path_)); !st) return st;
  Value arr = Value::array();
  for (const auto& w : worlds) arr.push_back(w.toJSON());
  return base::fs::writeFileAtomic(path_, base::json::encodeIndent(arr), 0600);
}

base::Result<std::vector<World>> Store::List() {
  std::lock_guard lock(mu_);
  return read();
}

base::Result<World> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto all = read();
  if (!all) return base::fail(all.error());
  for (auto& w : *all) {
    if (w.id == id) return std::move(w);
  }
  return base::fail(noSuchWorld(id));
}

base::Status Store::Put(World& w) {
  std::lock_guard lock(mu_);
  auto all = read();
  if (!all) return base::fail(all.error());
  if (w.createdAt == base::SysTime{}) w.createdAt = std::chrono::system_clock::now();
  bool replaced = false;
  for (auto& old : *all) {
    if (old.id == w.id) {
      old = w;
      replaced = true;
      break;
    }
  }
  if (!replaced) all->push_back(w);
  return write(*all);
}

base::Result<World> Store::Update(std::string_view id, const std::function<void(World&)>& change) {
  std::lock_guard lock(mu_);
  auto all = read();
  if (!all) return base::fail(all.error());
  for (auto& w : *all) {
    if (w.id != id) continue;
    change(w);
    if (auto st = write(*all); !st) return base::fail(st.error());
    return w;
  }
  return base::fail(noSuchWorld(id));
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto all = read();
  if (!all) return base::fail(all.error());
  std::erase_if(*all, [&](const World& w) { return w.id == id; });
  return write(*all);
}

}  // namespace runner::worlds
