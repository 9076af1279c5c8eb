/*
 * Pins down, with string tables and no server, how an engine host is classified and bracketed,
 * which Host header values are accepted, and how an engine URL is joined from its parts. The
 * bracketed form that formatHostIP gives an IPv6 address is the form engine_url expects in front
 * of the port.
 */
#include "app/routers/stream/host_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routers/stream/engine_path.h"

namespace zelk::routers::stream {
namespace {

TEST(HostHelpersTest, ClassifiesAndFormatsEngineHosts) {
  struct Case {
    std::string host, kind, formatted;
  };
  const std::vector<Case> cases = {
      {"192.0.2.10", "IPv4", "192.0.2.10"},
      {"::1", "IPv6", "[::1]"},
      {"fd00::5", "IPv6", "[fd00::5]"},
      {"::ffff:192.0.2.10", "IPv6", "[::ffff:192.0.2.10]"},
      {"engine-a", "Invalid", "[engine-a]"},
      {"", "Invalid", "[]"},
      {" 192.0.2.10", "Invalid", "[ 192.0.2.10]"},
      {"192.0.2.10 ", "Invalid", "[192.0.2.10 ]"},
      {"192.0.2.10:80", "Invalid", "[192.0.2.10:80]"},
      {"256.1.1.1", "Invalid", "[256.1.1.1]"},
      {"[::1]", "Invalid", "[[::1]]"},
      {"01.2.3.4", "Invalid", "[01.2.3.4]"},
      {std::string("1.2.3.4\0x", 9), "Invalid", "[" + std::string("1.2.3.4\0x", 9) + "]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validIPAddress(c.host), c.kind) << c.host;
    EXPECT_EQ(formatHostIP(c.host), c.formatted) << c.host;
  }
}

TEST(HostHelpersTest, HostHeaderMustBeHostAndPort) {
  for (const char* good : {"edge.example.net", "edge.example.net:8443", "127.0.0.1", "127.0.0.1:8000", "[::1]",
                           "[fd00::5]:80", "node_1", "a"}) {
    EXPECT_TRUE(is_valid_host_header(good)) << good;
  }
  // An IPv6 address needs its brackets here: "::1" fails where "[::1]" passes, since bare colons
  // could not be told from a port.
  for (const char* bad : {"", ":80", "edge.example.net:", "edge:99999", "edge:80:81", "edge:8a", "::1", "[::1",
                          "[edge]", "[fe80::1%25eth0]", "[::1]x", "evil\"", "a b", "user@evil.example",
                          "evil.example/x", "evil.example?x", "evil.example#x", "a,URI=x", "edge\r"}) {
    EXPECT_FALSE(is_valid_host_header(bad)) << bad;
  }
}

TEST(EnginePathTest, UrlAndDotSegments) {
  // The path goes in as given: "%2F" is neither decoded nor encoded a second time.
  EXPECT_EQ(engine_url("[::1]", 8171, "/vod/a%2Fb/enc.key"), "http://[::1]:8171/vod/a%2Fb/enc.key");
  EXPECT_TRUE(is_dot_segment("."));
  EXPECT_TRUE(is_dot_segment(".."));
  for (const char* plain : {"...", " ..", "a..", "", ".a"}) EXPECT_FALSE(is_dot_segment(plain)) << plain;
}

}  // namespace
}  // namespace zelk::routers::stream
