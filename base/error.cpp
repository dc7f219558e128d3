#include "base/error.h"

#include <utf8proc.h>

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

// Letters, marks, numbers, punctuation, symbols and the ASCII space print as themselves; other
// spaces, controls, format characters, private use and unassigned code points are escaped.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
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

Error inputErr(std::string text) { return Error(kInputErr, std::move(text)); }
Error notFoundErr(std::string text) { return Error(kNotFoundErr, std::move(text)); }
bool isInputErr(const Error& err) { return err.is(kInputErr); }
bool isNotFoundErr(const Error& err) { return err.is(kNotFoundErr); }

}  // namespace base
