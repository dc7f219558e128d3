#include "runner/internal/httpapi/answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "base/http/recorder.h"

namespace runner::httpapi {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;

TEST(WriteJSONTest, EscapesHTMLAndEndsWithNewline) {
  ResponseRecorder w;
  base::json::Value v = base::json::Value::object();
  v["b"] = "<a & b>";
  v["a"] = 1.0;
  writeJSON(w, 201, v);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":1}\n");
}

TEST(WriteErrTest, ErrorThenMessage) {
  ResponseRecorder w;
  writeErr(w, 404, "not_found", "workspace not found");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");
}

TEST(ErrorKindsTest, FoundThroughWrapping) {
  auto e = base::wrap(base::wrap(base::inputErr("bad name"), "create"), "request");
  EXPECT_TRUE(base::isInputErr(e));
  EXPECT_FALSE(base::isNotFoundErr(e));
  EXPECT_EQ(e.message(), "request: create: bad name");
  EXPECT_EQ(base::inputErr("x").message(), "x");
  EXPECT_TRUE(base::isNotFoundErr(base::wrap(base::notFoundErr("gone"), "open")));
}

base::Result<base::json::Value> decode(std::string body) {
  Request r("POST", "/x", {}, std::move(body));
  return decodeJSON(r);
}

TEST(DecodeJSONTest, Table) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // the encoded value when ok
  };
  const Case cases[] = {
      {"{\"a\":1}", true, "{\"a\":1}"},
      {"  {\"a\":[1,{\"b\":\"}\"}]}  ", true, "{\"a\":[1,{\"b\":\"}\"}]}"},
      {"{\"a\":1} {\"b\":2}", true, "{\"a\":1}"},
      {"{\"a\":1}garbage", true, "{\"a\":1}"},
      {"\"s\\\"x\" tail", true, "\"s\\\"x\""},
      {"12 13", true, "12"},
      {"true,", true, "true"},
      {"", false, ""},
      {"   \n", false, ""},
      {"{\"a\":", false, ""},
      {"{\"a\" 1}", false, ""},
      {"nul", false, ""},
      {"]", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(base::json::encode(*got), c.want) << c.body;
    }
  }
}

TEST(DecodeJSONTest, ABodyPastItsCapIsTooLargeWhereverItsValueEnds) {
  const std::string cases[] = {
      "{\"a\":1}" + std::string(kMaxJSONBody + 100, ' '),    // a value that ends early
      "{\"a\":\"" + std::string(kMaxJSONBody, 'x') + "\"}",  // one that runs past the cap
      std::string(kMaxJSONBody - 3, ' ') + "12345",          // a number the cap would cut
  };
  for (const auto& body : cases) {
    auto got = decode(body);
    ASSERT_FALSE(got) << body.size();
    EXPECT_TRUE(got.error().is(kBodyTooLarge)) << got.error().message();
    EXPECT_EQ(got.error().message(), "request body exceeds 1 MiB");
  }

  // A body of exactly the cap has ended.
  std::string exact = std::string(kMaxJSONBody - 3, ' ') + "123";
  auto v = decode(exact);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 123);

  Request graph("POST", "/x", {}, std::string(kMaxGraphBody + 1, ' '));
  auto doc = decodeJSON(graph, kMaxGraphBody);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "request body exceeds 8 MiB");
}

TEST(DecodeJSONTest, TooLargeIsAnswered413AndOtherFailuresAreLeftToTheHandler) {
  ResponseRecorder w;
  Request big("POST", "/x", {}, std::string(kMaxJSONBody + 1, ' '));
  EXPECT_TRUE(refuseOversized(w, decodeJSON(big)));
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(w.body(), R"({"error":"too_large","message":"request body exceeds 1 MiB"})"
                      "\n");

  ResponseRecorder untouched;
  Request bad("POST", "/x", {}, "{");
  EXPECT_FALSE(refuseOversized(untouched, decodeJSON(bad)));
  Request good("POST", "/x", {}, "{}");
  EXPECT_FALSE(refuseOversized(untouched, decodeJSON(good)));
  EXPECT_FALSE(untouched.headerWritten());
}

// A body that arrives in pieces of uneven size, as off a socket, and may end before its
// declared length.
class PiecesSource : public base::http::BodySource {
 public:
  explicit PiecesSource(std::string body) : body_(std::move(body)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), body_.size() - at_, size_t{1 + (at_ * 7) % 9000}});
    std::copy_n(body_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

TEST(ReadWholeBodyTest, AnyDeclaredLengthReadsTheBodyAsSentWithinTheLimit) {
  constexpr size_t kLimit = 64 * 1024;
  std::string text;
  for (size_t i = 0; text.size() < kLimit; ++i) text += std::to_string(i) + ",";
  struct Case {
    const char* name;
    size_t size;     // bytes sent
    int64_t length;  // declared: -1 none, as for a chunked body
    bool tooLarge;
  };
  const Case cases[] = {
      {"declared as sent", 40'000, 40'000, false},
      {"no declared length", 40'000, -1, false},
      {"a few bytes, no declared length", 5, -1, false},
      {"shorter than declared", 1'000, 40'000, false},
      {"a claim far past the limit", 1'000, int64_t{1} << 40, false},
      {"exactly the limit", kLimit, kLimit, false},
      {"exactly the limit, no declared length", kLimit, -1, false},
      {"past the limit", kLimit + 1, kLimit + 1, true},
      {"past the limit, no declared length", kLimit + 1, -1, true},
  };
  for (const auto& c : cases) {
    const std::string sent = text.substr(0, c.size);
    Request r("POST", "/x", {}, std::make_unique<PiecesSource>(sent), c.length);
    auto got = readWholeBody(r, kLimit);
    if (c.tooLarge) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(kBodyTooLarge)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, sent) << c.name;
    // Room is made once for what was declared, never for more than the limit.
    if (c.length < 0) {
      EXPECT_LE(got->capacity(), 2 * kLimit) << c.name;
    } else {
      EXPECT_EQ(got->capacity(), std::min(static_cast<size_t>(c.length), kLimit)) << c.name;
    }
  }
}

TEST(CapTextTest, NamesTheUnit) {
  EXPECT_EQ(capText(1u << 20), "1 MiB");
  EXPECT_EQ(capText(8u << 20), "8 MiB");
  EXPECT_EQ(capText(64u << 10), "64 KiB");
  EXPECT_EQ(capText(4096), "4 KiB");
  EXPECT_EQ(capText(1000), "1000 bytes");
}

TEST(DecodeJSONTest, FieldsMatchExactlyElseWithoutCase) {
  Request r("POST", "/x", {}, R"({"ID":"a","Name":"n","extra":true,"name":"m"})");
  auto v = decodeJSON(r, {"id", "name"});
  ASSERT_TRUE(v);
  // A later member for the same field wins, as it overwrites the earlier one.
  EXPECT_EQ(base::json::encode(*v), R"({"id":"a","name":"m"})");

  Request n("POST", "/x", {}, "null");
  auto empty = decodeJSON(n, {"id"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_object() && empty->empty());

  Request a("POST", "/x", {}, "[1]");
  EXPECT_FALSE(decodeJSON(a, {"id"}));
}

}  // namespace
}  // namespace runner::httpapi
