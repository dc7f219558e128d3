#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace base {

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error Error::wrapping(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error wrap(Error cause, std::string_view context) {
  std::string text = fmt::format("{}: {}", context, cause.message());
  return Error::wrapping(std::move(text), std::move(cause));
}

Error sysError(std::string_view op, int err) {
  std::string text = fmt::format("{}: {}", op, std::strerror(err));
  switch (err) {
    case ENOENT:
      return Error::wrapping(std::move(text), Error(kNotExist));
    case EEXIST:
      return Error::wrapping(std::move(text), Error(kExist));
    case EACCES:
    case EPERM:
      return Error::wrapping(std::move(text), Error(kPermission));
    default:
      return Error(std::move(text));
  }
}

namespace {

// Code points that print as themselves: everything but controls, separators other than the
// space, private-use-free formatting marks and non-characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE/F
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
