#include "fernhold/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/scoped_tz.h"

namespace fernhold {

struct ServiceTestAccess {
  static base::Status runShutdownHooks(Service& s) { return s.runShutdownHooks(); }
};

namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// A temporary file that a logger writes to, read back whole.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  int fd() const { return fileno(f_); }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd(), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string t = text();
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(t.substr(start, nl - start));
    }
    EXPECT_EQ(start, t.size()) << "text after the last line end";
    return out;
  }

 private:
  std::FILE* f_;
};

using testsupport::ScopedTZ;

// 2024-03-05T06:07:08.090123Z
base::SysTime fixedTime() {
  return base::SysTime{sys_days{2024y / March / 5}.time_since_epoch() + 6h + 7min + 8s + 90123us};
}

Logger fixedLogger(const Capture& c) {
  return Logger(c.fd(), LoggerOptions{.now = fixedTime}).with({{"service", "runner"}});
}

TEST(Logger, RecordLines) {
  ScopedTZ tz("XST-5:30");
  const std::string head = "time=2024-03-05T11:37:08.090+05:30 ";
  struct Case {
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;  // after the time field
  } cases[] = {
      {"listening",
       {{"addr", "127.0.0.1:7681"}},
       "level=INFO msg=listening service=runner addr=127.0.0.1:7681"},
      {"shutting down", {}, R"(level=INFO msg="shutting down" service=runner)"},
      {"", {}, R"(level=INFO msg="" service=runner)"},
      {"x", {{"v", ""}}, R"(level=INFO msg=x service=runner v="")"},
      {"x", {{"v", "a b"}}, R"(level=INFO msg=x service=runner v="a b")"},
      {"x", {{"v", "a=b"}}, R"(level=INFO msg=x service=runner v="a=b")"},
      {"x", {{"v", "say \"hi\""}}, R"(level=INFO msg=x service=runner v="say \"hi\"")"},
      {"x", {{"v", "a\"b"}}, R"(level=INFO msg=x service=runner v="a\"b")"},
      {"x", {{"v", "two\nlines"}}, R"(level=INFO msg=x service=runner v="two\nlines")"},
      {"x", {{"v", "tab\there"}}, R"(level=INFO msg=x service=runner v="tab\there")"},
      {"x", {{"v", "bell\x01"}}, R"(level=INFO msg=x service=runner v="bell\x01")"},
      {"x", {{"v", "del\x7f"}}, R"(level=INFO msg=x service=runner v="del\x7f")"},
      {"x", {{"v", "\xff"}}, R"(level=INFO msg=x service=runner v="\xff")"},
      {"x", {{"v", "héllo✓日本"}}, "level=INFO msg=x service=runner v=héllo✓日本"},
      {"x", {{"v", "nb\u00a0sp"}}, R"(level=INFO msg=x service=runner v="nb\u00a0sp")"},
      {"x", {{"v", "zw\u200bsp"}}, R"(level=INFO msg=x service=runner v="zw\u200bsp")"},
      {"x", {{"v", "C:\\dir"}}, R"(level=INFO msg=x service=runner v=C:\dir)"},
      {"x", {{"a b", 1}}, R"(level=INFO msg=x service=runner "a b"=1)"},
      {"x",
       {{"n", 42}, {"neg", -7}, {"big", INT64_MAX}, {"u", 7u}},
       "level=INFO msg=x service=runner n=42 neg=-7 big=9223372036854775807 u=7"},
      {"x", {{"yes", true}, {"no", false}}, "level=INFO msg=x service=runner yes=true no=false"},
      {"x",
       {{"d", 90s}, {"z", 0ms}, {"f", 1500ms}},
       "level=INFO msg=x service=runner d=1m30s z=0s f=1.5s"},
      {"fatal",
       {{"err", base::Error("open /x: No such file or directory")}},
       R"(level=INFO msg=fatal service=runner err="open /x: No such file or directory")"},
  };
  for (const auto& c : cases) {
    Capture cap;
    Logger log = fixedLogger(cap);
    // Attrs is an initializer list; replay the table's vector through one of up to four items.
    const auto& a = c.attrs;
    switch (a.size()) {
      case 0:
        log.info(c.msg);
        break;
      case 1:
        log.info(c.msg, {a[0]});
        break;
      case 2:
        log.info(c.msg, {a[0], a[1]});
        break;
      case 3:
        log.info(c.msg, {a[0], a[1], a[2]});
        break;
      case 4:
        log.info(c.msg, {a[0], a[1], a[2], a[3]});
        break;
      default:
        FAIL();
    }
    EXPECT_THAT(cap.lines(), ElementsAre(head + c.want)) << c.want;
  }
}

TEST(FormatValue, ReplacementCharacterAndItsNeighbours) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\uFFFD", "\"\uFFFD\""},
      {"a\uFFFDb", "\"a\uFFFDb\""},
      {"\xff", R"("\xff")"},
      {"\xef\xbf", R"("\xef\xbf")"},
      {"\xef\xbf\xbd\xbd", "\"\uFFFD\\xbd\""},
      {"\uFFFC", "\uFFFC"},
      {"\uFFFB", R"("\ufffb")"},
      {"\uFFFE", R"("\ufffe")"},
      {"~", "~"},
      {"\x7f", R"("\x7f")"},
      {"a\x7f~", R"("a\x7f~")"},
      {"\u0080", R"("\u0080")"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.in), c.want) << c.want;
}

TEST(Logger, LevelsAndZeroOffset) {
  ScopedTZ tz("UTC0");
  Capture cap;
  Logger log = fixedLogger(cap);
  log.debug("dropped");
  log.info("i");
  log.warn("w", {{"k", "v"}});
  log.error("e");
  const std::string t = "time=2024-03-05T06:07:08.090Z ";
  EXPECT_THAT(cap.lines(), ElementsAre(t + "level=INFO msg=i service=runner",
                                       t + "level=WARN msg=w service=runner k=v",
                                       t + "level=ERROR msg=e service=runner"));
}

TEST(Logger, TimeIsLocalWithMillisByDefault) {
  Capture cap;
  Logger(cap.fd()).info("now");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"
                  R"((Z|[-+][0-9]{2}:[0-9]{2}) level=INFO msg=now)"));
}

TEST(Logger, KeepsItsOwnDescriptor) {
  Capture first, second;
  int fd = dup(first.fd());
  Logger log(fd, LoggerOptions{.now = fixedTime});
  ASSERT_EQ(dup2(second.fd(), fd), fd);  // what a later redirect of the stream does
  log.info("still here");
  close(fd);
  log.info("and here");
  EXPECT_EQ(first.lines().size(), 2u);
  EXPECT_EQ(second.text(), "");
}

// The runner ignores SIGPIPE, so a pipe without reader answers EPIPE; so does this test.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() : old_(::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredSigpipe() { ::signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

TEST(Logger, ContinuesInTheFileOnceTheReaderIsGone) {
  IgnoredSigpipe ignored;
  ScopedTZ tz("UTC0");
  const std::string stamp = "time=2024-03-05T06:07:08.090Z";
  Capture file, later;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Logger log = Logger(p[1], LoggerOptions{.now = fixedTime}).with({{"service", "runner"}});
  close(p[1]);
  log.continueWhenUnread(file.fd());
  log.info("read");
  char buf[256];
  ssize_t n = read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), ::testing::HasSubstr("msg=read"));
  EXPECT_EQ(file.text(), "");

  close(p[0]);
  LineLogger(log).print("first unread line\n");
  log.error("fatal", {{"err", "second"}});
  EXPECT_THAT(file.lines(),
              ElementsAre(stamp + " level=INFO msg=\"first unread line\" service=runner",
                          stamp + " level=ERROR msg=fatal service=runner err=second"));

  // Without a file to go on in, a line nobody reads is dropped and the logger goes on.
  ASSERT_EQ(pipe(p), 0);
  Logger alone(p[1]);
  close(p[1]);
  close(p[0]);
  alone.info("dropped");
  alone.continueWhenUnread(later.fd());
  alone.info("kept");
  EXPECT_EQ(later.lines().size(), 1u);
}

TEST(Logger, WholeLinesFromManyThreads) {
  Capture cap;
  Logger log = fixedLogger(cap);
  constexpr int kThreads = 8, kEach = 200;
  const std::string pad(300, 'p');
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) log.info("rec", {{"t", t}, {"i", i}, {"pad", pad}});
      });
    }
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::set<std::string> seen;
  for (const auto& l : lines) {
    auto at = l.find(" msg=rec service=runner t=");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_TRUE(l.ends_with(" pad=" + pad)) << l;
    seen.insert(l.substr(at));
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(Logger, DefaultDiscards) {
  Logger log;
  EXPECT_FALSE(log.enabled(Level::kError));
  log.error("nowhere");
}

TEST(LineLogger, OneRecordPerLine) {
  ScopedTZ tz("UTC0");
  Capture cap;
  LineLogger ll(fixedLogger(cap));
  ll.logf("resident log: {}", base::Error("mkdir /a: Not a directory"));
  ll.logf("lane mode; orchestrator={} org={}\n", "http://127.0.0.1:1", base::quote("o"));
  ll.print("kept\n\n");
  ll.print("");
  const std::string t = "time=2024-03-05T06:07:08.090Z level=INFO msg=";
  EXPECT_THAT(cap.lines(),
              ElementsAre(t + R"("resident log: mkdir /a: Not a directory" service=runner)",
                          t + R"("lane mode; orchestrator=http://127.0.0.1:1 org=\"o\"" )"
                              "service=runner",
                          t + R"("kept\n" service=runner)", t + R"("" service=runner)"));
}

TEST(Service, NewSetsNameAndAppliesOptionsInOrder) {
  std::vector<std::string> order;
  auto s = New("runner", {[&](Service& sv) { order.push_back("a:" + sv.Name); },
                          [&](Service&) { order.push_back("b"); }});
  EXPECT_EQ(s->Name, "runner");
  EXPECT_THAT(order, ElementsAre("a:runner", "b"));
}

TEST(Service, FatalWithoutErrorReturnsAndLogsNothing) {
  Capture cap;
  auto s = New("runner");
  s->Log = fixedLogger(cap);
  s->Fatal(base::Status{});
  EXPECT_EQ(cap.text(), "");
}

TEST(ServiceDeathTest, FatalEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = New("runner");
        s->Fatal(base::Status(base::fail(base::Error("listen tcp: address in use"))));
      },
      ::testing::ExitedWithCode(1),
      R"(level=ERROR msg=fatal service=runner err="listen tcp: address in use")");
}

TEST(Service, ShutdownHooksRunLastFirstAndReturnLatestFailure) {
  ScopedTZ tz("UTC0");
  Capture cap;
  auto s = New("runner");
  s->Log = fixedLogger(cap);
  std::vector<std::string> ran;
  std::vector<std::optional<base::Clock::time_point>> deadlines;
  auto hook = [&](std::string name, bool failing) {
    return [&, name, failing](const base::Context& ctx) -> base::Status {
      ran.push_back(name);
      deadlines.push_back(ctx.deadline());
      if (failing) return base::fail(base::errorf("{} failed", name));
      return {};
    };
  };
  s->OnShutdown(hook("first", true));
  s->OnShutdown(hook("second", false));
  s->OnShutdown(hook("third", true));
  auto before = base::Clock::now();
  base::Status st = ServiceTestAccess::runShutdownHooks(*s);
  EXPECT_THAT(ran, ElementsAre("third", "second", "first"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "third failed");
  const std::string t = "time=2024-03-05T06:07:08.090Z ";
  EXPECT_THAT(
      cap.lines(),
      ElementsAre(t + R"(level=ERROR msg="shutdown hook" service=runner err="third failed")",
                  t + R"(level=ERROR msg="shutdown hook" service=runner err="first failed")"));
  // One budget shared by all hooks, not one per hook.
  ASSERT_EQ(deadlines.size(), 3u);
  ASSERT_TRUE(deadlines[0].has_value());
  EXPECT_EQ(deadlines[0], deadlines[1]);
  EXPECT_EQ(deadlines[0], deadlines[2]);
  EXPECT_LE(*deadlines[0], base::Clock::now() + 10s);
  EXPECT_GT(*deadlines[0], before);
}

TEST(Service, NoHooksNoError) {
  auto s = New("runner");
  EXPECT_TRUE(ServiceTestAccess::runShutdownHooks(*s));
}

TEST(Service, HooksMayRegisterWhileRunning) {
  auto s = New("runner");
  int calls = 0;
  s->OnShutdown([&](const base::Context&) -> base::Status {
    ++calls;
    s->OnShutdown([](const base::Context&) -> base::Status { return {}; });  // no deadlock
    return {};
  });
  EXPECT_TRUE(ServiceTestAccess::runShutdownHooks(*s));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace fernhold
