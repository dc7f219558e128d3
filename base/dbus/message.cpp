#include "base/dbus/message.h"

#include <utility>

#include "base/dbus/marshal.h"
#include "base/utf8.h"

namespace base::dbus {

namespace detail {

size_t alignOf(char code) {
  switch (code) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 0;
  }
}

void putU32(std::string& out, uint32_t v) {
  pad(out, 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
  out.push_back('\0');
}

void putSignature(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
  out.push_back('\0');
}

size_t completeType(std::string_view sig, int depth) {
  // Arrays and structs nest at most 32 deep each; 64 bounds both together.
  if (sig.empty() || depth > 64) return 0;
  switch (sig[0]) {
    case 'a': {
      if (sig.size() > 1 && sig[1] == '{') {
        // A dict entry: a basic key and one complete value, only as an array's element.
        if (sig.size() < 5 || alignOf(sig[2]) == 0 ||
            std::string_view("({av").find(sig[2]) != std::string_view::npos) {
          return 0;
        }
        size_t value = completeType(sig.substr(3), depth + 1);
        if (value == 0 || 3 + value >= sig.size() || sig[3 + value] != '}') return 0;
        return 4 + value;
      }
      size_t element = completeType(sig.substr(1), depth + 1);
      return element == 0 ? 0 : 1 + element;
    }
    case '(': {
      size_t i = 1;
      while (i < sig.size() && sig[i] != ')') {
        size_t member = completeType(sig.substr(i), depth + 1);
        if (member == 0) return 0;
        i += member;
      }
      if (i >= sig.size() || i == 1) return 0;
      return i + 1;
    }
    case ')':
    case '{':
    case '}':
      return 0;
    default:
      return alignOf(sig[0]) != 0 ? 1 : 0;
  }
}

Error malformed(std::string_view what) {
  return Error(kMalformed, "malformed D-Bus message: " + std::string(what));
}

Status Cursor::align(size_t n) {
  size_t to = (pos_ + n - 1) / n * n;
  if (to > data_.size()) return fail(malformed("padding past the end"));
  for (size_t i = pos_; i < to; ++i) {
    if (data_[i] != '\0') return fail(malformed("padding that is not zero"));
  }
  pos_ = to;
  return {};
}

Result<uint64_t> Cursor::uint(size_t n) {
  if (auto a = align(n); !a) return fail(a.error());
  if (left() < n) return fail(malformed("a value past the end"));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = static_cast<uint8_t>(data_[pos_ + i]);
    v |= big_ ? b << (8 * (n - 1 - i)) : b << (8 * i);
  }
  pos_ += n;
  return v;
}

Result<uint8_t> Cursor::u8() {
  auto v = uint(1);
  if (!v) return fail(v.error());
  return static_cast<uint8_t>(*v);
}
Result<uint16_t> Cursor::u16() {
  auto v = uint(2);
  if (!v) return fail(v.error());
  return static_cast<uint16_t>(*v);
}
Result<uint32_t> Cursor::u32() {
  auto v = uint(4);
  if (!v) return fail(v.error());
  return static_cast<uint32_t>(*v);
}
Result<uint64_t> Cursor::u64() { return uint(8); }

Result<std::string_view> Cursor::string() {
  auto n = u32();
  if (!n) return fail(n.error());
  if (left() < size_t(*n) + 1 || data_[pos_ + *n] != '\0') {
    return fail(malformed("a string past the end or without its NUL"));
  }
  std::string_view s = data_.substr(pos_, *n);
  if (s.find('\0') != std::string_view::npos) return fail(malformed("a NUL inside a string"));
  pos_ += size_t(*n) + 1;
  return s;
}

Result<std::string_view> Cursor::signature() {
  auto n = u8();
  if (!n) return fail(n.error());
  if (left() < size_t(*n) + 1 || data_[pos_ + *n] != '\0') {
    return fail(malformed("a signature past the end or without its NUL"));
  }
  std::string_view s = data_.substr(pos_, *n);
  pos_ += size_t(*n) + 1;
  if (!validSignature(s)) return fail(malformed("an invalid signature"));
  return s;
}

Status Cursor::skip(std::string_view type, int depth) {
  if (depth > 64) return fail(malformed("values nested too deep"));
  Status ok;
  switch (type[0]) {
    case 'y':
      if (auto v = u8(); !v) return fail(v.error());
      return ok;
    case 'n':
    case 'q':
      if (auto v = u16(); !v) return fail(v.error());
      return ok;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
      if (auto v = u32(); !v) return fail(v.error());
      return ok;
    case 'x':
    case 't':
    case 'd':
      if (auto v = u64(); !v) return fail(v.error());
      return ok;
    case 's':
    case 'o':
      if (auto v = string(); !v) return fail(v.error());
      return ok;
    case 'g':
      if (auto v = signature(); !v) return fail(v.error());
      return ok;
    case 'v': {
      auto inner = signature();
      if (!inner) return fail(inner.error());
      if (inner->empty() || completeType(*inner) != inner->size()) {
        return fail(malformed("a variant of more than one type"));
      }
      return skip(*inner, depth + 1);
    }
    case 'a': {
      auto n = u32();
      if (!n) return fail(n.error());
      if (*n > (1u << 26)) return fail(malformed("an array longer than 64 MiB"));
      if (auto a = align(alignOf(type[1])); !a) return a;
      if (left() < *n) return fail(malformed("an array past the end"));
      size_t end = pos_ + *n;
      std::string_view element = type.substr(1, completeType(type.substr(1)));
      if (element.empty() && type[1] == '{') element = type.substr(1, type.size() - 1);
      while (pos_ < end) {
        if (auto s = skip(element, depth + 1); !s) return s;
      }
      if (pos_ != end) return fail(malformed("an array whose elements overrun it"));
      return ok;
    }
    case '(':
    case '{': {
      if (auto a = align(8); !a) return a;
      size_t i = 1;
      while (type[i] != ')' && type[i] != '}') {
        size_t len = completeType(type.substr(i));
        if (len == 0) return fail(malformed("an invalid type"));
        if (auto s = skip(type.substr(i, len), depth + 1); !s) return s;
        i += len;
      }
      return ok;
    }
    default:
      return fail(malformed("an invalid type"));
  }
}

}  // namespace detail

namespace {

bool nameElementChar(char c, bool first, bool dash, bool digitFirst) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  bool digit = c >= '0' && c <= '9';
  if (dash && c == '-') return true;
  return alpha || (digit && (!first || digitFirst));
}

// Dot-separated elements, at least two, each of the allowed characters.
bool dottedName(std::string_view s, bool dash, bool digitFirst) {
  if (s.empty() || s.size() > 255) return false;
  size_t elements = 1;
  bool first = true;
  for (char c : s) {
    if (c == '.') {
      if (first) return false;
      ++elements;
      first = true;
      continue;
    }
    if (!nameElementChar(c, first, dash, digitFirst)) return false;
    first = false;
  }
  return !first && elements >= 2;
}

}  // namespace

bool validObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  bool start = true;
  for (char c : p.substr(1)) {
    if (c == '/') {
      if (start) return false;
      start = true;
      continue;
    }
    if (!nameElementChar(c, false, false, true)) return false;
    start = false;
  }
  return true;
}

bool validSignature(std::string_view s) {
  if (s.size() > 255) return false;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = detail::completeType(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool validMemberName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!nameElementChar(s[i], i == 0, false, false)) return false;
  }
  return true;
}

bool validInterfaceName(std::string_view s) { return dottedName(s, false, false); }

bool validBusName(std::string_view s) {
  if (!s.empty() && s[0] == ':') return dottedName(s.substr(1), true, true);
  return dottedName(s, true, false);
}

Message Message::methodCall(std::string destination, std::string path, std::string interface,
                            std::string member) {
  Message m;
  m.type = MessageType::kMethodCall;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  return m;
}

Message Message::signal(std::string path, std::string interface, std::string member) {
  Message m;
  m.type = MessageType::kSignal;
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  return m;
}

Message Message::methodReturn(const Message& call) {
  Message m;
  m.type = MessageType::kMethodReturn;
  m.flags = kNoReplyExpected;
  m.replySerial = call.serial;
  m.destination = call.sender;
  return m;
}

Message Message::error(const Message& call, std::string name, std::string_view text) {
  Message m = methodReturn(call);
  m.type = MessageType::kError;
  m.errorName = std::move(name);
  Writer(m).string(text);
  return m;
}

void Writer::basic(char code, size_t align) {
  m_.signature.push_back(code);
  detail::pad(m_.body, align);
}

Writer& Writer::byte(uint8_t v) {
  basic('y', 1);
  m_.body.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::boolean(bool v) {
  basic('b', 4);
  detail::putU32(m_.body, v ? 1 : 0);
  return *this;
}

Writer& Writer::int32(int32_t v) {
  basic('i', 4);
  detail::putU32(m_.body, static_cast<uint32_t>(v));
  return *this;
}

Writer& Writer::uint32(uint32_t v) {
  basic('u', 4);
  detail::putU32(m_.body, v);
  return *this;
}

Writer& Writer::string(std::string_view v) {
  basic('s', 4);
  if (validUtf8(v) && v.find('\0') == std::string_view::npos) {
    detail::putString(m_.body, v);
    return *this;
  }
  std::string clean = replaceInvalidUtf8(v);
  std::string out;
  for (char c : clean) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  detail::putString(m_.body, out);
  return *this;
}

Writer& Writer::objectPath(std::string_view v) {
  basic('o', 4);
  if (!validObjectPath(v) && m_.problem.empty()) m_.problem = "not an object path: " + quote(v);
  detail::putString(m_.body, v);
  return *this;
}

Writer& Writer::unixFd(UniqueFd fd) {
  basic('h', 4);
  if (!fd && m_.problem.empty()) m_.problem = "no descriptor to send";
  detail::putU32(m_.body, static_cast<uint32_t>(m_.fds.size()));
  m_.fds.push_back(std::move(fd));
  return *this;
}

Status Reader::expect(char code) {
  if (done()) {
    return fail(detail::malformed(fmt::format("no value left where a {} was expected", code)));
  }
  char got = m_.signature[sig_];
  if (got != code) {
    return fail(detail::malformed(fmt::format("a {} where a {} was expected", got, code)));
  }
  ++sig_;
  return {};
}

Result<uint32_t> Reader::u32(char code) {
  if (auto e = expect(code); !e) return fail(e.error());
  detail::Cursor c(m_.body, m_.bigEndian, pos_);
  auto v = c.u32();
  if (v) pos_ = c.pos();
  return v;
}

Result<std::string> Reader::text(char code) {
  if (auto e = expect(code); !e) return fail(e.error());
  detail::Cursor c(m_.body, m_.bigEndian, pos_);
  auto v = c.string();
  if (!v) return fail(v.error());
  pos_ = c.pos();
  return std::string(*v);
}

Result<uint8_t> Reader::byte() {
  if (auto e = expect('y'); !e) return fail(e.error());
  detail::Cursor c(m_.body, m_.bigEndian, pos_);
  auto v = c.u8();
  if (v) pos_ = c.pos();
  return v;
}

Result<bool> Reader::boolean() {
  auto v = u32('b');
  if (!v) return fail(v.error());
  if (*v > 1) return fail(detail::malformed("a boolean that is neither 0 nor 1"));
  return *v == 1;
}

Result<int32_t> Reader::int32() {
  auto v = u32('i');
  if (!v) return fail(v.error());
  return static_cast<int32_t>(*v);
}

Result<uint32_t> Reader::uint32() { return u32('u'); }

Result<std::string> Reader::string() { return text('s'); }

Result<std::string> Reader::objectPath() {
  auto v = text('o');
  if (v && !validObjectPath(*v)) return fail(detail::malformed("an invalid object path"));
  return v;
}

Result<UniqueFd> Reader::unixFd() {
  auto v = u32('h');
  if (!v) return fail(v.error());
  if (*v >= m_.fds.size() || !m_.fds[*v]) {
    return fail(detail::malformed("a descriptor that did not come with the message"));
  }
  return std::move(m_.fds[*v]);
}

}  // namespace base::dbus
