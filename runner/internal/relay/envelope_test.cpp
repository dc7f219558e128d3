#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/internal/relay/relay_internal.h"

namespace runner::relay {
namespace {

TEST(Envelope, EncodesEveryMemberInOrder) {
  envelope e;
  e.Type = "x";
  e.ID = "1";
  e.HubID = "h";
  e.DeviceID = "d";
  e.DeviceToken = "t";
  e.Method = "GET";
  e.Path = "/p";
  e.Status = 200;
  e.Headers = {{"etag", "e"}, {"content-type", "c"}};
  e.Body = "Ym9keQ==";
  e.Name = "n";
  e.OS = "linux";
  e.Arch = "amd64";
  e.Providers = base::json::Value{{"z", 1}, {"a", 2}};
  e.Binary = true;
  e.Net = base::json::Value{{"mac", "m"}};
  EXPECT_EQ(
      encodeEnvelope(e),
      R"({"type":"x","id":"1","hubId":"h","deviceId":"d","deviceToken":"t","method":"GET",)"
      R"("path":"/p","status":200,"headers":{"content-type":"c","etag":"e"},"body":"Ym9keQ==",)"
      R"("name":"n","os":"linux","arch":"amd64","providers":{"z":1,"a":2},"binary":true,)"
      R"("net":{"mac":"m"}})");
}

TEST(Envelope, LeavesEmptyMembersOut) {
  envelope e;
  EXPECT_EQ(encodeEnvelope(e), R"({"type":""})");
  e.Type = "sleeping";
  EXPECT_EQ(encodeEnvelope(e), R"({"type":"sleeping"})");
  // Empty objects are values, not absences: the hello carries them.
  e.Providers = base::json::Value::object();
  e.Net = base::json::Value::object();
  EXPECT_EQ(encodeEnvelope(e), R"({"type":"sleeping","providers":{},"net":{}})");
}

TEST(Envelope, DecodesAndIgnoresUnknownMembers) {
  auto e = decodeEnvelope(
      R"({"type":"request","id":"7","method":"get","path":"/a?b=1","headers":{"content-type":"t"},)"
      R"("body":"eA==","binary":true,"extra":{"x":1},"status":201})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Type, "request");
  EXPECT_EQ(e->ID, "7");
  EXPECT_EQ(e->Method, "get");
  EXPECT_EQ(e->Path, "/a?b=1");
  EXPECT_EQ(e->Headers.at("content-type"), "t");
  EXPECT_EQ(e->Body, "eA==");
  EXPECT_TRUE(e->Binary);
  EXPECT_EQ(e->Status, 201);
  EXPECT_TRUE(e->Providers.is_null());
}

TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  for (const char* text :
       {"", "not json", "[]", "42", R"({"type":1})", R"({"status":"200"})", R"({"status":1.5})",
        R"({"headers":["a"]})", R"({"binary":"yes"})", R"({"type":"x"} trailing)"}) {
    EXPECT_FALSE(decodeEnvelope(text)) << text;
  }
}

TEST(Base64, RoundTripsAndRefusesBadText) {
  struct Case {
    std::string plain, encoded;
  };
  std::vector<Case> cases = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value_or("?"), "foobar");
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "Zm-_", "Zm 9v", "Z=g="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Delay, PrintsWholeSecondsAsTheLogShowsThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(delayText(1s), "1s");
  EXPECT_EQ(delayText(30s), "30s");
  EXPECT_EQ(delayText(32s), "32s");
  EXPECT_EQ(delayText(10ms), "10ms");
  EXPECT_EQ(delayText(1500ms), "1.5s");
}

TEST(CanonicalJSON, SortsMembersAtEveryLevel) {
  auto v = base::json::parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::encode(canonicalJSON(*v)), R"({"a":null,"b":{"x":[{"c":2,"d":1}],"y":1}})");
}

TEST(Build, NamesItsSystemInTheServicesWords) {
  EXPECT_FALSE(buildOS().empty());
  EXPECT_NE(buildOS(), "unknown");
  EXPECT_NE(buildArch(), "unknown");
}

}  // namespace
}  // namespace runner::relay
