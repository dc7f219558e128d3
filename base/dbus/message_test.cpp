#include "base/dbus/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/dbus/wire.h"
#include "base/hex.h"

namespace base::dbus {
namespace {

// A signal at "/a" of "x.y", member "Z", body (b) true, serial 7, laid out by hand from the
// protocol's rules: each header field 8-aligned, strings 4-aligned, the body 8-aligned.
constexpr const char* kSignalLittle =
    "6c040001040000000700000037000000"
    "01016f00020000002f61000000000000"
    "0201730003000000782e790000000000"
    "03017300010000005a00000000000000"
    "080167000162000001000000";
// The same in big-endian order.
constexpr const char* kSignalBig =
    "42040001000000040000000700000037"
    "01016f00000000022f61000000000000"
    "0201730000000003782e790000000000"
    "03017300000000015a00000000000000"
    "080167000162000000000001";

std::string bytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] != '\0'; i += 2) {
    out.push_back(static_cast<char>(hexDigitValue(hex[i]) * 16 + hexDigitValue(hex[i + 1])));
  }
  return out;
}

TEST(Wire, ASignalIsLaidOutAsTheProtocolSays) {
  Message m = Message::signal("/a", "x.y", "Z");
  Writer(m).boolean(true);
  m.serial = 7;
  auto wire = encode(m);
  ASSERT_TRUE(wire) << wire.error().message();
  EXPECT_EQ(hexEncode(*wire), kSignalLittle);
  EXPECT_EQ(*messageSize(wire->substr(0, kFixedHeader)), wire->size());
}

TEST(Wire, EitherByteOrderDecodes) {
  for (const char* hex : {kSignalLittle, kSignalBig}) {
    auto d = decode(bytes(hex));
    ASSERT_TRUE(d) << hex << ": " << d.error().message();
    Message& m = d->message;
    EXPECT_EQ(m.type, MessageType::kSignal);
    EXPECT_EQ(m.serial, 7u);
    EXPECT_EQ(m.path, "/a");
    EXPECT_EQ(m.interface, "x.y");
    EXPECT_EQ(m.member, "Z");
    EXPECT_EQ(m.signature, "b");
    Reader r(m);
    EXPECT_EQ(r.boolean().value(), true);
    EXPECT_TRUE(r.done());
  }
}

TEST(Wire, EveryBasicValueAndFieldRoundTrips) {
  Message call =
      Message::methodCall("org.example.Service", "/org/example/Obj", "org.example.Iface", "Do");
  call.sender = ":1.7";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Writer(call)
      .byte(200)
      .boolean(false)
      .int32(-5)
      .uint32(4000000000u)
      .string("héllo")
      .objectPath("/x/y_1")
      .unixFd(UniqueFd(fds[1]))
      .string("");
  EXPECT_EQ(call.signature, "ybiusohs");
  call.serial = 42;
  auto wire = encode(call);
  ASSERT_TRUE(wire) << wire.error().message();
  auto d = decode(*wire);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->unixFds, 1u);
  Message& m = d->message;
  EXPECT_EQ(m.destination, "org.example.Service");
  EXPECT_EQ(m.path, "/org/example/Obj");
  EXPECT_EQ(m.interface, "org.example.Iface");
  EXPECT_EQ(m.member, "Do");
  EXPECT_EQ(m.sender, ":1.7");
  EXPECT_EQ(m.serial, 42u);
  Reader r(m);
  EXPECT_EQ(r.byte().value(), 200);
  EXPECT_EQ(r.boolean().value(), false);
  EXPECT_EQ(r.int32().value(), -5);
  EXPECT_EQ(r.uint32().value(), 4000000000u);
  EXPECT_EQ(r.string().value(), "héllo");
  EXPECT_EQ(r.objectPath().value(), "/x/y_1");
  // The descriptor travels beside the bytes: none came with these.
  EXPECT_FALSE(r.unixFd());

  Message answer = Message::error(m, "org.example.Error.Nope", "not today");
  answer.serial = 1;
  auto back = decode(*encode(answer));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->message.type, MessageType::kError);
  EXPECT_EQ(back->message.replySerial, 42u);
  EXPECT_EQ(back->message.destination, ":1.7");
  EXPECT_EQ(back->message.errorName, "org.example.Error.Nope");
  EXPECT_EQ(Reader(back->message).string().value(), "not today");
}

TEST(Wire, AReaderRefusesValuesOfAnotherType) {
  Message m = Message::signal("/a", "x.y", "Z");
  Writer(m).string("text");
  Reader r(m);
  EXPECT_FALSE(r.uint32());
  EXPECT_EQ(r.string().value(), "text");
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.string());
}

TEST(Wire, WhatTheProtocolRefusesIsNotSent) {
  struct Case {
    const char* name;
    Message m;
  };
  auto with = [](auto change) {
    Message m = Message::methodCall("org.example.S", "/o", "org.example.I", "M");
    change(m);
    m.serial = m.serial == 0 ? 1 : m.serial;
    return m;
  };
  Case cases[] = {
      {"bad path", with([](Message& m) { m.path = "o/"; })},
      {"no member", with([](Message& m) { m.member.clear(); })},
      {"bad member", with([](Message& m) { m.member = "do.it"; })},
      {"bad interface", with([](Message& m) { m.interface = "single"; })},
      {"bad destination", with([](Message& m) { m.destination = "org..x"; })},
      {"bad object path in the body", with([](Message& m) { Writer(m).objectPath("//"); })},
      {"an answer without the call's serial",
       with([](Message& m) { m.type = MessageType::kMethodReturn; })},
  };
  for (Case& c : cases) EXPECT_FALSE(encode(c.m)) << c.name;
  Message unset = Message::signal("/a", "x.y", "Z");
  EXPECT_FALSE(encode(unset)) << "a message without its serial";
}

TEST(Wire, MalformedBytesAreRefused) {
  std::string good = bytes(kSignalLittle);
  auto changed = [&](size_t at, char to) {
    std::string s = good;
    s[at] = to;
    return s;
  };
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"byte order", changed(0, 'x')},
      {"version", changed(3, 2)},
      {"type", changed(1, 9)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"longer than said", good + std::string(8, '\0')},
      {"padding not zero", changed(28, 1)},
      {"string without its NUL", changed(26, 'b')},
      {"body unlike its signature", changed(69, 's')},
      {"path field of another type", changed(18, 's')},
      {"zero serial", changed(8, 0)},
      {"field given twice", changed(48, 2)},
      {"no member", changed(48, 12)},  // an unknown field code is stepped over
  };
  for (const Case& c : cases) EXPECT_FALSE(decode(c.wire)) << c.name;
  EXPECT_TRUE(decode(good));
}

TEST(Names, AsTheProtocolAllows) {
  EXPECT_TRUE(validObjectPath("/"));
  EXPECT_TRUE(validObjectPath("/org/freedesktop/login1"));
  for (const char* p : {"", "org", "/a/", "//", "/a//b", "/a-b", "/ä"}) {
    EXPECT_FALSE(validObjectPath(p)) << p;
  }
  EXPECT_TRUE(validInterfaceName("org.freedesktop.login1.Manager"));
  for (const char* n : {"", "org", "org.", ".org", "org.1x", "org.a-b"}) {
    EXPECT_FALSE(validInterfaceName(n)) << n;
  }
  EXPECT_TRUE(validBusName(":1.42"));
  EXPECT_TRUE(validBusName("org.freedesktop.login1"));
  EXPECT_TRUE(validBusName("org.a-b.c"));
  EXPECT_FALSE(validBusName("org.1x"));
  EXPECT_TRUE(validMemberName("PrepareForSleep"));
  EXPECT_FALSE(validMemberName("1x"));
  for (const char* s : {"", "ssss", "a{sv}", "(bs)ai", "aa(ii)", "v"}) {
    EXPECT_TRUE(validSignature(s)) << s;
  }
  for (const char* s : {"a", "(", "()", "{sv}", "a{vs}", "a{s}", "a{sss}", "z", "(s"}) {
    EXPECT_FALSE(validSignature(s)) << s;
  }
}

}  // namespace
}  // namespace base::dbus
