#include "support/url.hpp"

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

TEST(Url, HostsAreReadTheWayBrowsersReadThem) {
  struct Case {
    const char* input;
    const char* host;
    UrlHostKind kind;
  };
  const Case cases[] = {
      {"https://EXAMPLE.com/x", "example.com", UrlHostKind::Domain},
      {"http://127.1:8080/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://0x7f.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://2130706433/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://0177.0.0.1/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://127.0.0.1./", "127.0.0.1", UrlHostKind::Ipv4},
      {"ws://[0:0:0:0:0:0:0:1]:9/", "[::1]", UrlHostKind::Ipv6},
      {"wss://LocalHost/", "localhost", UrlHostKind::Domain},
      {"https://%6c%6fcalhost/", "localhost", UrlHostKind::Domain},
      {"http:\\\\127.0.0.1\\v1", "127.0.0.1", UrlHostKind::Ipv4},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
  }
}

TEST(Url, RefusesWhatBrowsersRefuse) {
  for (const char* bad : {"", "/relative", "example.com", "http://", "http://exa mple.com/", "http://1.2.3.256/",
                          "http://1.2.3.4.5/", "http://0x100000000/", "http://[::1/", "http://[::g]/",
                          "http://host:99999/", "http://host:8a/", "http://user@/", "https://bücher.example/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(Url, KeepsPartsAndDropsDefaultPorts) {
  auto url = parse_url("HTTPS://u:p@Example.com:443/a/./b/../c?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");

  auto bare = parse_url("http://h:8080");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->port, 8080);
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_EQ(parse_url("http://h/?")->query, "");
  EXPECT_FALSE(parse_url("http://@h/")->has_credentials());

  auto other = parse_url("mailto:someone");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_host());
  EXPECT_TRUE(parse_url("foo://Host/x")->has_host());
}

TEST(Url, LoopbackHosts) {
  for (const char* yes : {"http://localhost/", "http://127.0.0.1/", "http://127.255.0.9/", "http://127.1/", "http://[::1]/"})
    EXPECT_TRUE(is_loopback_host(*parse_url(yes))) << yes;
  for (const char* no : {"http://10.0.0.1/", "http://128.0.0.1/", "http://localhost.example/", "http://[::2]/",
                         "http://127.example/", "http://[::ffff:127.0.0.1]/"})
    EXPECT_FALSE(is_loopback_host(*parse_url(no))) << no;
}

}  // namespace
}  // namespace velmar::support
