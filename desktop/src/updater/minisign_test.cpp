#include "desktop/src/updater/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "desktop/src/updater/test_release.h"

namespace desktop::updater {
namespace {

struct Signed {
  testing::SigningKey key;
  PublicKey pub() { return *parse_public_key_setting(key.public_key_setting()); }
};

TEST(Minisign, BothFormsVerifyAndAnyChangeFails) {
  Signed s;
  const std::string data = "the package bytes";
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    auto sig = parse_signature(s.key.sign(data, prehashed));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify_signature(s.pub(), *sig, data));
    auto bad = verify_signature(s.pub(), *sig, data + "!");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the package does not match its signature");

    auto forged = *sig;
    forged.trustedComment += "x";
    auto f = verify_signature(s.pub(), forged, data);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "the signature's trusted comment does not match");
  }
}

TEST(Minisign, AnotherKeyIsNamedByItsId) {
  Signed a;
  Signed b;
  auto sig = parse_signature(b.key.sign("x"));
  ASSERT_TRUE(sig);
  auto r = verify_signature(a.pub(), *sig, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the package was signed with the key " + key_id_text(sig->keyId) +
                                     ", not with " + key_id_text(a.pub().keyId));
}

TEST(Minisign, TheBuiltInKeyReads) {
  auto k = parse_public_key_setting(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTk5MTQ3QTk3NEIxRkQyQQpSV1FxL2JGMHFVZVJt"
      "Ujg5cWtsS2RCYmNIWDR2ZEZWTGtzYXpMTURmWTZTOGRSNW55SkdSZlRZaAo=");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(key_id_text(k->keyId), "999147A974B1FD2A");
}

TEST(Minisign, MalformedFilesAreRefused) {
  Signed s;
  std::string good = s.key.sign("x");
  auto line = [&](int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  const std::vector<std::string> cases = {
      "",
      "untrusted comment: x\n",
      line(0) + "\n" + line(1) + "\n" + line(3) + "\n" + line(3) + "\n",  // no trusted comment
      line(0) + "\nnot base64\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + base::base64Encode("Xx" + std::string(72, 'a')) + "\n" + line(2) + "\n" +
          line(3) + "\n",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + base::base64Encode("short") + "\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = parse_signature(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the signature is not a minisign signature");
  }
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(parse_public_key_setting("!!"));
}

}  // namespace
}  // namespace desktop::updater
