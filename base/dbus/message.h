#pragma once

// D-Bus messages: what a message header says, a body of basic values with its signature, and
// the descriptors that travel beside it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base::dbus {

enum class MessageType : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };

// Header flag: the sender wants no answer.
inline constexpr uint8_t kNoReplyExpected = 0x1;

struct Message {
  MessageType type = MessageType::kMethodCall;
  uint8_t flags = 0;
  // Given by the connection that sends the message.
  uint32_t serial = 0;
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;
  std::string destination;
  std::string sender;
  // The serial of the call this message answers; 0 for none.
  uint32_t replySerial = 0;
  std::string signature;
  // The body's bytes, in big-endian order when `bigEndian` (only a received message can be).
  std::string body;
  bool bigEndian = false;
  std::vector<UniqueFd> fds;
  // Why a Writer could not put a value into the body; such a message is never sent.
  std::string problem;

  static Message methodCall(std::string destination, std::string path, std::string interface,
                            std::string member);
  static Message signal(std::string path, std::string interface, std::string member);
  // The answer to `call`, and an error answer to it with a text as its body.
  static Message methodReturn(const Message& call);
  static Message error(const Message& call, std::string name, std::string_view text);
};

// Appends values to a message's body and signature.
class Writer {
 public:
  explicit Writer(Message& m) : m_(m) {}

  Writer& byte(uint8_t v);
  Writer& boolean(bool v);
  Writer& int32(int32_t v);
  Writer& uint32(uint32_t v);
  // A string must be UTF-8 without NUL bytes: anything else becomes U+FFFD.
  Writer& string(std::string_view v);
  Writer& objectPath(std::string_view v);
  // The descriptor goes beside the message; the body holds its place in the list.
  Writer& unixFd(UniqueFd fd);

 private:
  void basic(char code, size_t align);
  Message& m_;
};

// Reads a body's values in order, each one checked against the signature.
class Reader {
 public:
  explicit Reader(Message& m) : m_(m) {}

  Result<uint8_t> byte();
  Result<bool> boolean();
  Result<int32_t> int32();
  Result<uint32_t> uint32();
  Result<std::string> string();
  Result<std::string> objectPath();
  // Takes the descriptor out of the message.
  Result<UniqueFd> unixFd();
  // True once every value of the signature was read.
  bool done() const { return sig_ >= m_.signature.size(); }

 private:
  // Checks that the next value is of type `code`, and moves past it in the signature.
  Status expect(char code);
  Result<uint32_t> u32(char code);
  Result<std::string> text(char code);

  Message& m_;
  size_t sig_ = 0;
  size_t pos_ = 0;
};

// Names as the protocol allows them, so that nothing the bus refuses is sent.
bool validObjectPath(std::string_view p);
bool validSignature(std::string_view s);
bool validMemberName(std::string_view s);
bool validInterfaceName(std::string_view s);
bool validBusName(std::string_view s);

}  // namespace base::dbus
