/*
 * Checks the replacement of the provider_url placeholder in a feed and the choice of an edge host
 * name from YAML. The YAML cases pass text straight to first_edge_host_in, while the last test
 * goes through a real file with first_edge_host. A host counts only if YAML reads it as text, so
 * is_plain_yaml_text is also tested alone on unquoted scalars. Every unusable configuration must
 * end in std::runtime_error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/routers/edge_config.h"
#include "app/routers/vod/roku_feed.h"

namespace zelk::routers::vod {
namespace {

TEST(ReplacePlaceholder, ReplacesEveryOccurrenceAsPlainText) {
  struct Case {
    std::string feed, domain, expected;
  };
  // The placeholder has no word boundaries: in provider_urls the match ends before the s, which
  // stays and gives hs.
  const Case cases[] = {
      {R"({"a":"http://provider_url/x","b":["provider_url","provider_url:8080"]})", "edge.example.net",
       R"({"a":"http://edge.example.net/x","b":["edge.example.net","edge.example.net:8080"]})"},
      {"provider_urls provider_url_b", "h", "hs h_b"},
      {"no placeholder", "h", "no placeholder"},
      {"provider_url", "provider_url.x", "provider_url.x"},  // the inserted text is not searched again
      {"provider_urlprovider_url", "", ""},
      {"", "h", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_placeholder(c.feed, c.domain), c.expected) << c.feed;
}

TEST(EdgeConfig, FirstHostNameOfTheFirstItem) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string host;  // empty: a failure
  };
  // The scalar's YAML type decides, not its look: "123" in quotes or tagged !!str is a host, while
  // a bare 123 is a number and fails.
  const Case cases[] = {
      {"one host", "- domain:\n    - edge.example.net\n", "edge.example.net"},
      {"several hosts", "- domain: [a.example.net, b.example.net]\n  other: 1\n- domain: [c]\n", "a.example.net"},
      {"address", "- domain:\n  - 10.0.0.1\n", "10.0.0.1"},
      {"quoted number", "- domain:\n  - \"123\"\n", "123"},
      {"tagged as text", "- domain:\n  - !!str 123\n", "123"},
      {"empty domain", "- domain: []\n", ""},
      {"no domain", "- host: [a]\n", ""},
      {"domain a text", "- domain: edge.example.net\n", ""},
      {"top level a mapping", "domain: [a]\n", ""},
      {"empty sequence", "[]\n", ""},
      {"empty file", "", ""},
      {"first item not a mapping", "- [a]\n", ""},
      {"number", "- domain: [123]\n", ""},
      {"octal-looking", "- domain: [012]\n", ""},
      {"float", "- domain: [10.5]\n", ""},
      {"boolean", "- domain: [on]\n", ""},
      {"null", "- domain: [~]\n", ""},
      {"date", "- domain: [2024-01-01]\n", ""},
      {"not YAML", "- domain: [a\n", ""},
      {"two documents", "- domain: [a]\n---\n- domain: [b]\n", ""},
  };
  for (const Case& c : cases) {
    if (c.host.empty()) {
      EXPECT_THROW(first_edge_host_in(c.yaml, "edge.yml"), std::runtime_error) << c.name;
    } else {
      EXPECT_EQ(first_edge_host_in(c.yaml, "edge.yml"), c.host) << c.name;
    }
  }
  for (const char* text : {"edge.example.net", "1.2.3.4", "1e3", "0x1G", "yes please", "::1", "null-host"}) {
    EXPECT_TRUE(is_plain_yaml_text(text)) << text;
  }
  // These follow YAML 1.1, where 1:30 is a base-60 number and Yes and OFF are booleans. Above, 1e3
  // stays text because a float there needs a decimal point.
  for (const char* other : {"123", "-1_000", "0x1F", "0b101", "1:30", ".5", "1.", ".inf", ".NaN", "Yes", "OFF",
                            "Null", "~", "", "2024-01-01", "2024-1-1 10:00:00", "<<", "="}) {
    EXPECT_FALSE(is_plain_yaml_text(other)) << other;
  }
}

TEST(EdgeConfig, ReadsTheFileAtEachCall) {
  const std::string path = ::testing::TempDir() + "/vod_edge_config_test.yml";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read below.
  std::ofstream(path) << "- domain: [first.example.net]\n";
  EXPECT_EQ(first_edge_host(path), "first.example.net");
  std::ofstream(path) << "- domain: [second.example.net]\n";
  EXPECT_EQ(first_edge_host(path), "second.example.net");
  EXPECT_THROW(first_edge_host(path + ".missing"), std::runtime_error);
}

}  // namespace
}  // namespace zelk::routers::vod
