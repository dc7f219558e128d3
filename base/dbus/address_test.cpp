#include "base/dbus/address.h"

#include <gtest/gtest.h>

namespace base::dbus {
namespace {

TEST(ParseAddress, UnixEndpointsInOrder) {
  struct Case {
    const char* address;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {"unix:path=/run/dbus/system_bus_socket", {{"/run/dbus/system_bus_socket", false}}},
      {"unix:path=/tmp/bus,guid=0123456789abcdef0123456789abcdef", {{"/tmp/bus", false}}},
      {"unix:abstract=/tmp/dbus-Xy", {{"/tmp/dbus-Xy", true}}},
      {"unix:path=/tmp/a%20b%2c", {{"/tmp/a b,", false}}},
      {"tcp:host=localhost,port=1;unix:path=/b;;unix:path=/c", {{"/b", false}, {"/c", false}}},
      {"unix:tmpdir=/tmp;unix:path=/d", {{"/d", false}}},
  };
  for (const Case& c : cases) {
    auto got = parseAddress(c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.address;
  }
}

TEST(ParseAddress, NothingToConnectToOrMalformed) {
  for (const char* address :
       {"", "unix", "unix:", "unix:path=", "unix:tmpdir=/tmp", "tcp:host=localhost,port=1",
        "unix:path=/a%2", "unix:path=/a%zz", "unix:=x", "unix:path"}) {
    auto got = parseAddress(address);
    EXPECT_FALSE(got) << address;
  }
}

}  // namespace
}  // namespace base::dbus
