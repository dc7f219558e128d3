#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"

namespace base {
namespace {

struct Vector {
  std::string in, hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256Hex(v.in), v.hex) << v.in.substr(0, 60);
    std::string raw = sha256(v.in);
    EXPECT_EQ(raw.size(), kSha256Size);
    EXPECT_EQ(hexEncode(raw), v.hex);
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  for (const auto& v : kVectors) {
    for (size_t piece : {1u, 7u, 64u, 1000u}) {
      Sha256Hasher h;
      for (size_t at = 0; at < v.in.size(); at += piece) h.update(v.in.substr(at, piece));
      EXPECT_EQ(h.finishHex(), v.hex) << piece;
    }
  }
  // A finished hasher starts over.
  Sha256Hasher h;
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(h.finishHex(), kVectors[0].hex);
  h.update("abc");
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(moved.finishHex(), kVectors[1].hex);
}

}  // namespace
}  // namespace base
