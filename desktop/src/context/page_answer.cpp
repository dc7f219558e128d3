#include "desktop/src/context/page_answer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/strings.h"

namespace desktop::context {

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The policy's white space, which has no vertical tab (base::isSpace does).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> splitSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parsePolicy(std::string_view policy) {
  std::vector<Directive> out;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = splitSpace(policy.substr(start, end - start));
    if (!tokens.empty()) {
      Directive d{std::move(tokens.front()), {}};
      d.sources.assign(std::make_move_iterator(tokens.begin() + 1),
                       std::make_move_iterator(tokens.end()));
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

std::string writePolicy(const std::vector<Directive>& policy) {
  std::string out;
  for (const Directive& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

// Adds 'self', the nonces and the hashes to one directive, as the page needs inline code.
void extendDirective(std::vector<Directive>& policy, std::string_view name,
                     const std::vector<std::string>& nonces,
                     const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  // The first directive of a name is the one a browser enforces.
  auto it = std::ranges::find_if(policy,
                                 [&](const Directive& d) { return base::equalFold(d.name, name); });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = policy.end() - 1;
  }
  auto& src = it->sources;
  if (std::ranges::find(src, "'self'") == src.end()) src.emplace_back("'self'");
  for (const std::string& n : nonces) src.push_back("'nonce-" + n + "'");
  for (std::string_view h : hashes) src.emplace_back(h);
}

std::optional<std::string> drawNonce() {
  auto raw = base::randomBytes(sizeof(uint64_t));
  if (!raw) return std::nullopt;
  uint64_t n = 0;
  std::memcpy(&n, raw->data(), sizeof n);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, end);
}

// Replaces each occurrence by its own nonce; nothing when the random source fails.
std::optional<std::vector<std::string>> replaceWithNonces(std::string& text,
                                                          std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    auto nonce = drawNonce();
    if (!nonce) return std::nullopt;
    text.replace(pos, placeholder.size(), *nonce);
    pos += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

void log(const PageLog& sink, LogLevel level, std::string_view text) {
  if (sink) sink(level, text);
}

PageAnswer failed(int status) {
  PageAnswer a;
  a.status = status;
  a.contentType = "text/plain";
  return a;
}

}  // namespace

std::string to_valid_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 1; k < len; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[j]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One replacement for the longest valid start of a sequence.
      out += kReplacement;
      i = j;
    }
  }
  return out;
}

std::string decode_request_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int hi = -1, lo = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      hi = base::hexDigitValue(path[i + 1]);
      lo = base::hexDigitValue(path[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      raw += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      raw += path[i];
    }
  }
  return to_valid_utf8(raw);
}

std::string_view content_type_for(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  // A stored file of another kind is not a page: labelled text/html it would run as one, and
  // without the page policy.
  return "application/octet-stream";
}

PageAnswer answer_page(const PageAssets& assets, std::string_view policy, std::string_view path,
                       const PageLog& sink) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = decode_request_path(path);
  std::string_view name = decoded;
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.remove_prefix(1);
  }

  const std::string candidates[] = {
      "/" + std::string(name),
      "/" + std::string(name) + ".html",
      "/" + std::string(name) + "/index.html",
      "/index.html",
  };
  std::optional<std::string> bytes;
  std::string_view key;
  for (const std::string& candidate : candidates) {
    bytes = assets.get(candidate);
    if (bytes) {
      key = candidate;
      break;
    }
    log(sink, LogLevel::debug, fmt::format("page asset not found: {}", base::quote(candidate)));
  }
  if (!bytes) {
    log(sink, LogLevel::error,
        fmt::format("no page asset answers the path {}", base::quote(decoded)));
    return failed(404);
  }

  PageAnswer answer;
  answer.key = std::string(key);
  answer.contentType = std::string(content_type_for(key));
  if (!key.ends_with(".html")) {
    answer.body = std::move(*bytes);
    return answer;
  }

  std::string text = to_valid_utf8(*bytes);
  auto scriptNonces = replaceWithNonces(text, base::kScriptNoncePlaceholder);
  auto styleNonces =
      scriptNonces ? replaceWithNonces(text, base::kStyleNoncePlaceholder) : std::nullopt;
  if (!scriptNonces || !styleNonces) {
    // A page must not go out with a guessable nonce or with its placeholder standing.
    log(sink, LogLevel::error, "no nonce for a page answer: the random source failed");
    return failed(500);
  }
  std::vector<std::string_view> scriptHashes, styleHashes;
  for (const InlineHash& h : assets.csp_hashes(key)) {
    (h.kind == HashKind::script ? scriptHashes : styleHashes).push_back(h.source);
  }
  auto directives = parsePolicy(policy);
  extendDirective(directives, "script-src", *scriptNonces, scriptHashes);
  extendDirective(directives, "style-src", *styleNonces, styleHashes);
  answer.headers.emplace_back("Content-Security-Policy", writePolicy(directives));
  answer.body = std::move(text);
  return answer;
}

}  // namespace desktop::context
