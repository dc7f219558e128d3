#include "base/dbus/wire.h"

#include "base/dbus/marshal.h"

namespace base::dbus {

namespace {

using detail::malformed;

enum Field : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

void field(std::string& out, Field code, char type, std::string_view text) {
  detail::pad(out, 8);
  out.push_back(static_cast<char>(code));
  detail::putSignature(out, std::string_view(&type, 1));
  if (type == 'g') {
    detail::putSignature(out, text);
  } else {
    detail::putString(out, text);
  }
}

void field(std::string& out, Field code, uint32_t v) {
  detail::pad(out, 8);
  out.push_back(static_cast<char>(code));
  detail::putSignature(out, "u");
  detail::putU32(out, v);
}

Status checkNames(const Message& m) {
  bool call = m.type == MessageType::kMethodCall;
  bool signal = m.type == MessageType::kSignal;
  bool answer = m.type == MessageType::kMethodReturn || m.type == MessageType::kError;
  if (!call && !signal && !answer) return fail(malformed("an unknown message type"));
  if ((call || signal) && !validObjectPath(m.path)) {
    return fail(malformed("the path " + quote(m.path) + " is not an object path"));
  }
  if (!m.path.empty() && !validObjectPath(m.path)) {
    return fail(malformed("the path " + quote(m.path) + " is not an object path"));
  }
  if ((signal || !m.interface.empty()) && !validInterfaceName(m.interface)) {
    return fail(malformed("the interface " + quote(m.interface) + " is not an interface name"));
  }
  if ((call || signal || !m.member.empty()) && !validMemberName(m.member)) {
    return fail(malformed("the member " + quote(m.member) + " is not a member name"));
  }
  if (m.type == MessageType::kError && !validInterfaceName(m.errorName)) {
    return fail(malformed("the error " + quote(m.errorName) + " is not an error name"));
  }
  if (answer && m.replySerial == 0) return fail(malformed("an answer without the call's serial"));
  if (!m.destination.empty() && !validBusName(m.destination)) {
    return fail(malformed("the destination " + quote(m.destination) + " is not a bus name"));
  }
  if (!m.sender.empty() && !validBusName(m.sender)) {
    return fail(malformed("the sender " + quote(m.sender) + " is not a bus name"));
  }
  if (!validSignature(m.signature)) {
    return fail(malformed("the signature " + quote(m.signature) + " is not valid"));
  }
  return {};
}

}  // namespace

Result<std::string> encode(const Message& m) {
  if (!m.problem.empty()) return fail(malformed(m.problem));
  if (m.bigEndian) return fail(malformed("a big-endian body cannot be sent"));
  if (m.serial == 0) return fail(malformed("a message without its serial"));
  if (auto ok = checkNames(m); !ok) return fail(ok.error());
  std::string out;
  out.push_back('l');
  out.push_back(static_cast<char>(m.type));
  out.push_back(static_cast<char>(m.flags));
  out.push_back(1);
  detail::putU32(out, static_cast<uint32_t>(m.body.size()));
  detail::putU32(out, m.serial);
  detail::putU32(out, 0);  // the fields' length, set below
  size_t start = out.size();
  if (!m.path.empty()) field(out, kPath, 'o', m.path);
  if (!m.interface.empty()) field(out, kInterface, 's', m.interface);
  if (!m.member.empty()) field(out, kMember, 's', m.member);
  if (!m.errorName.empty()) field(out, kErrorName, 's', m.errorName);
  if (m.replySerial != 0) field(out, kReplySerial, m.replySerial);
  if (!m.destination.empty()) field(out, kDestination, 's', m.destination);
  if (!m.sender.empty()) field(out, kSender, 's', m.sender);
  if (!m.signature.empty()) field(out, kSignature, 'g', m.signature);
  if (!m.fds.empty()) field(out, kUnixFds, static_cast<uint32_t>(m.fds.size()));
  uint32_t fields = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
  detail::pad(out, 8);
  out += m.body;
  if (out.size() > kMaxMessage) return fail(malformed("a message longer than 128 MiB"));
  return out;
}

Result<size_t> messageSize(std::string_view start) {
  if (start.size() < kFixedHeader) return fail(malformed("a header cut short"));
  if (start[0] != 'l' && start[0] != 'B') return fail(malformed("an unknown byte order"));
  if (start[3] != 1) return fail(malformed("an unknown protocol version"));
  detail::Cursor c(start, start[0] == 'B', 4);
  uint32_t body = *c.u32();
  (void)c.u32();
  uint32_t fields = *c.u32();
  if (fields > kMaxMessage / 2) return fail(malformed("header fields longer than 64 MiB"));
  size_t total = kFixedHeader + (size_t(fields) + 7) / 8 * 8 + body;
  if (total > kMaxMessage) return fail(malformed("a message longer than 128 MiB"));
  return total;
}

Result<Decoded> decode(std::string_view wire) {
  auto size = messageSize(wire);
  if (!size) return fail(size.error());
  if (*size != wire.size()) return fail(malformed("a length that does not match"));
  Decoded d;
  Message& m = d.message;
  m.bigEndian = wire[0] == 'B';
  uint8_t type = static_cast<uint8_t>(wire[1]);
  if (type < 1 || type > 4) return fail(malformed("an unknown message type"));
  m.type = static_cast<MessageType>(type);
  m.flags = static_cast<uint8_t>(wire[2]);
  detail::Cursor c(wire, m.bigEndian, 4);
  uint32_t bodyLen = *c.u32();
  m.serial = *c.u32();
  if (m.serial == 0) return fail(malformed("a message without its serial"));
  uint32_t fieldsLen = *c.u32();
  size_t end = kFixedHeader + fieldsLen;
  bool seen[10] = {};
  while (c.pos() < end) {
    if (auto a = c.align(8); !a) return fail(a.error());
    auto code = c.u8();
    if (!code) return fail(code.error());
    auto sig = c.signature();
    if (!sig) return fail(sig.error());
    if (sig->empty() || detail::completeType(*sig) != sig->size()) {
      return fail(malformed("a header field of more than one type"));
    }
    if (*code == 0 || *code > kUnixFds) {
      // Fields of later versions of the protocol: stepped over.
      if (auto s = c.skip(*sig); !s) return fail(s.error());
      continue;
    }
    if (seen[*code]) return fail(malformed("a header field given twice"));
    seen[*code] = true;
    static constexpr char kTypes[] = "?osssussgu";
    char want = kTypes[*code];
    if (*sig != std::string_view(&want, 1))
      return fail(malformed("a header field of a wrong type"));
    if (want == 'u') {
      auto v = c.u32();
      if (!v) return fail(v.error());
      (*code == kReplySerial ? m.replySerial : d.unixFds) = *v;
      continue;
    }
    auto v = want == 'g' ? c.signature() : c.string();
    if (!v) return fail(v.error());
    std::string* to[] = {nullptr, &m.path,        &m.interface, &m.member,    &m.errorName,
                         nullptr, &m.destination, &m.sender,    &m.signature, nullptr};
    *to[*code] = std::string(*v);
  }
  if (c.pos() != end) return fail(malformed("header fields that overrun their length"));
  if (auto a = c.align(8); !a) return fail(a.error());
  m.body = std::string(wire.substr(c.pos(), bodyLen));
  if (auto ok = checkNames(m); !ok) return fail(ok.error());
  // The body must hold exactly the values its signature names.
  detail::Cursor body(m.body, m.bigEndian);
  for (size_t i = 0; i < m.signature.size();) {
    size_t n = detail::completeType(std::string_view(m.signature).substr(i));
    if (auto s = body.skip(std::string_view(m.signature).substr(i, n)); !s) return fail(s.error());
    i += n;
  }
  if (body.left() != 0) return fail(malformed("a body longer than its signature says"));
  return d;
}

}  // namespace base::dbus
