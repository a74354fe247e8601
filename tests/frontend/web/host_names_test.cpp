#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/web/web_server.h"

namespace web {
namespace {

struct HostCase {
  const char* address;  // what the server listens on
  std::uint16_t port;
  const char* host;  // the request's Host header
  bool named;
};

// A browser sends the address bar's host: the port left out when it is 80,
// IPv6 in brackets. A page another site's name led here sends that name.
TEST(HostNames, AnIpAddressOrLocalhostWithThePortAndOnLoopbackOnlyLoopback) {
  const std::vector<HostCase> cases = {
      // On loopback.
      {"127.0.0.1", 8080, "127.0.0.1:8080", true},
      {"127.0.0.1", 8080, "localhost:8080", true},
      {"127.0.0.1", 8080, "LocalHost:8080", true},
      {"127.0.0.1", 8080, "[::1]:8080", true},
      {"127.0.0.1", 8080, "127.0.0.1", false},       // the port left out, and it is not 80
      {"127.0.0.1", 8080, "127.0.0.1:8081", false},  // another port
      {"127.0.0.1", 8080, "127.0.0.1:", false},
      {"127.0.0.1", 8080, "evil.example:8080", false},
      {"127.0.0.1", 8080, "127.0.0.1.evil.example:8080", false},
      {"127.0.0.1", 8080, "localhost.evil.example:8080", false},
      {"127.0.0.1", 8080, "192.0.2.7:8080", false},  // another machine's address
      {"127.0.0.1", 8080, "::1:8080", false},        // IPv6 without its brackets
      {"127.0.0.1", 8080, "", false},
      {"127.0.0.1", 80, "127.0.0.1", true},
      {"127.0.0.1", 80, "127.0.0.1:80", true},
      {"127.0.0.1", 80, "localhost", true},
      {"127.0.0.1", 80, "evil.example", false},
      {"127.0.0.2", 8080, "127.0.0.2:8080", true},
      {"::1", 8080, "[::1]:8080", true},
      {"::1", 8080, "localhost:8080", true},
      {"::ffff:127.0.0.1", 8080, "[::ffff:127.0.0.1]:8080", true},
      {"::ffff:127.0.0.1", 8080, "[::ffff:7f00:1]:8080", true},  // as Chromium writes it
      {"::ffff:127.0.0.1", 8080, "127.0.0.1:8080", true},
      {"::ffff:127.0.0.1", 8080, "192.0.2.7:8080", false},
      // Beyond loopback: any address of this machine, as a person types it.
      {"0.0.0.0", 8080, "192.0.2.7:8080", true},
      {"0.0.0.0", 8080, "127.0.0.1:8080", true},
      {"0.0.0.0", 8080, "[2001:db8::7]:8080", true},
      {"0.0.0.0", 8080, "localhost:8080", true},
      {"0.0.0.0", 8080, "evil.example:8080", false},
      {"0.0.0.0", 8080, "192.0.2.7", false},
      {"0.0.0.0", 80, "192.0.2.7", true},
      {"::", 8080, "[2001:db8::7]:8080", true},
      {"::", 8080, "board.local:8080", false},
      {"192.0.2.7", 8080, "192.0.2.7:8080", true},
      {"192.0.2.7", 8080, "evil.example:8080", false},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(names_server(c.host, c.address, c.port), c.named)
        << "Host: " << c.host << " on " << c.address << ":" << c.port;
  }
}

TEST(HostNames, LoopbackIsThisMachineOnly) {
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.255.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(loopback_address(a)) << a;
  }
  for (const char* a : {"0.0.0.0", "::", "192.0.2.7", "::ffff:192.0.2.7", "2001:db8::7"}) {
    EXPECT_FALSE(loopback_address(a)) << a;
  }
}

}  // namespace
}  // namespace web
