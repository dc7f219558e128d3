#include "base/dbus/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/dbus/private_bus.h"
#include "tests/support/skip.h"

namespace base::dbus {
namespace {

using namespace std::chrono_literals;

Context within(Duration d) {
  auto [ctx, cancel] = withTimeout(Context::background(), d);
  (void)cancel;
  return ctx;
}

// The next message of that type and member; the bus's own notices (NameAcquired) are passed over.
Result<Message> nextOf(Connection& c, MessageType type, std::string_view member, Context ctx) {
  for (;;) {
    auto m = c.next(ctx);
    if (!m || (m->type == type && m->member == member)) return m;
  }
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testsupport::PrivateBus::start(&why);
    VEMORA_NEED_TOOL(bus_ != nullptr, why);
  }

  std::unique_ptr<Connection> open() {
    auto c = Connection::open(within(10s), bus_->address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // A connection that owns `name` on the bus.
  std::unique_ptr<Connection> service(const std::string& name) {
    auto c = open();
    if (!c) return nullptr;
    Message m = Message::methodCall(std::string(kBus), std::string(kBusPath), std::string(kBus),
                                    "RequestName");
    Writer(m).string(name).uint32(4);  // do not queue
    auto reply = c->call(within(10s), std::move(m));
    EXPECT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply ? Reader(*reply).uint32().value_or(0) : 0, 1u) << "not the primary owner";
    return c;
  }

  std::unique_ptr<testsupport::PrivateBus> bus_;
};

TEST_F(ConnectionTest, TheBusNamesTheConnectionAndAgreesToPassDescriptors) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->uniqueName().starts_with(":"));
  EXPECT_NE(a->uniqueName(), b->uniqueName());
  EXPECT_TRUE(a->passesFds());
  EXPECT_FALSE(a->closed());
}

TEST_F(ConnectionTest, ACallIsAnsweredWithADescriptor) {
  auto svc = service("org.example.Locks");
  auto client = open();
  ASSERT_TRUE(svc && client);
  std::jthread serve([&] {
    auto call = nextOf(*svc, MessageType::kMethodCall, "Take", within(10s));
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->interface, "org.example.Locks");
    EXPECT_EQ(call->sender, client->uniqueName());
    Reader r(*call);
    EXPECT_EQ(r.string().value_or(""), "idle:sleep");
    EXPECT_EQ(r.string().value_or(""), "Vemora");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Message reply = Message::methodReturn(*call);
    Writer(reply).unixFd(UniqueFd(fds[1]));
    ASSERT_TRUE(svc->send(within(10s), std::move(reply)));
    // The caller's end of the pipe reaches us through the lock's descriptor.
    char got[5] = {};
    ASSERT_EQ(::read(fds[0], got, 4), 4);
    EXPECT_STREQ(got, "held");
    ::close(fds[0]);
  });
  Message m =
      Message::methodCall("org.example.Locks", "/org/example/Locks", "org.example.Locks", "Take");
  Writer(m).string("idle:sleep").string("Vemora");
  auto reply = client->call(within(10s), std::move(m));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->signature, "h");
  auto fd = Reader(*reply).unixFd();
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::write(fd->get(), "held", 4), 4);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(ConnectionTest, ErrorAnswersSayTheirNameAndText) {
  auto svc = service("org.example.Grumpy");
  auto client = open();
  ASSERT_TRUE(svc && client);
  std::jthread serve([&] {
    auto call = nextOf(*svc, MessageType::kMethodCall, "Ask", within(10s));
    ASSERT_TRUE(call) << call.error().message();
    ASSERT_TRUE(
        svc->send(within(10s), Message::error(*call, "org.example.Error.No", "not in this mood")));
  });
  auto reply = client->call(
      within(10s), Message::methodCall("org.example.Grumpy", "/", "org.example.Grumpy", "Ask"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(kErrorReply));
  EXPECT_EQ(reply.error().message(), "org.example.Error.No: not in this mood");
  serve.join();

  // A name that no one owns is answered by the bus itself.
  auto none = client->call(
      within(10s), Message::methodCall("org.example.Nobody", "/", "org.example.Nobody", "Ask"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("org.freedesktop.DBus.Error.ServiceUnknown"))
      << none.error().message();
}

TEST_F(ConnectionTest, SignalsThatMatchReachNextAlsoWhenTheyComeDuringACall) {
  auto svc = service("org.example.Power");
  auto client = open();
  ASSERT_TRUE(svc && client);
  ASSERT_TRUE(
      client->addMatch(within(10s), "type='signal',interface='org.example.Power',member='Sleep'"));
  std::jthread serve([&] {
    auto call = nextOf(*svc, MessageType::kMethodCall, "Go", within(10s));
    ASSERT_TRUE(call) << call.error().message();
    // Two signals ahead of the answer: one that matches, one the bus keeps from the client.
    Message other = Message::signal("/p", "org.example.Power", "Other");
    ASSERT_TRUE(svc->send(within(10s), std::move(other)));
    Message sleep = Message::signal("/p", "org.example.Power", "Sleep");
    Writer(sleep).boolean(true);
    ASSERT_TRUE(svc->send(within(10s), std::move(sleep)));
    ASSERT_TRUE(svc->send(within(10s), Message::methodReturn(*call)));
    Message wake = Message::signal("/p", "org.example.Power", "Sleep");
    Writer(wake).boolean(false);
    ASSERT_TRUE(svc->send(within(10s), std::move(wake)));
  });
  ASSERT_TRUE(client->call(
      within(10s), Message::methodCall("org.example.Power", "/p", "org.example.Power", "Go")));
  // The bus's notice of the client's own name came first.
  auto notice = client->next(within(10s));
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(notice->member, "NameAcquired");
  EXPECT_EQ(Reader(*notice).string().value_or(""), client->uniqueName());
  for (bool want : {true, false}) {
    auto s = client->next(within(10s));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->type, MessageType::kSignal);
    EXPECT_EQ(s->member, "Sleep");
    EXPECT_EQ(s->path, "/p");
    EXPECT_EQ(Reader(*s).boolean().value(), want);
  }
}

TEST_F(ConnectionTest, WaitsEndWithTheirContext) {
  auto svc = service("org.example.Silent");
  auto client = open();
  ASSERT_TRUE(svc && client);
  auto t0 = Clock::now();
  auto reply = client->call(
      within(200ms), Message::methodCall("org.example.Silent", "/", "org.example.Silent", "Ask"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(kDeadlineExceeded)) << reply.error().message();
  EXPECT_LT(Clock::now() - t0, 5s);

  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread stop([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto next = nextOf(*client, MessageType::kSignal, "Never", ctx);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(kCanceled)) << next.error().message();
  // The connection goes on after a wait that ended.
  EXPECT_FALSE(client->closed());
  EXPECT_TRUE(client->addMatch(within(10s), "type='signal',member='X'"));
}

TEST_F(ConnectionTest, ABusThatGoesAwayClosesTheConnection) {
  auto client = open();
  ASSERT_TRUE(client);
  bus_.reset();
  auto next = nextOf(*client, MessageType::kSignal, "Never", within(10s));
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(kClosed)) << next.error().message();
  EXPECT_TRUE(client->closed());
  auto again = client->call(
      within(1s),
      Message::methodCall(std::string(kBus), std::string(kBusPath), std::string(kBus), "GetId"));
  EXPECT_TRUE(!again && again.error().is(kClosed));
}

TEST(ConnectionOpen, NoBusThereIsAnError) {
  auto c = Connection::open(within(1s), "unix:path=/nonexistent/vemora-bus");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("connect /nonexistent/vemora-bus: "))
      << c.error().message();
  EXPECT_FALSE(Connection::open(within(1s), "tcp:host=localhost,port=1"));
}

}  // namespace
}  // namespace base::dbus
