/*
 * Checks how the server configuration and its error type behave at their edges, without starting a
 * server. Each configuration case goes through one local helper that supplies accepted defaults,
 * so a case spells out just the value it is about and a refusal can be pinned to that value.
 * Results are compared by error kind, and the last test fixes the exact user-facing and diagnostic
 * texts those kinds produce.
 */
#include "rendezvous_server/config.hpp"

#include <gtest/gtest.h>

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using K = RendezvousServerError::Kind;

// The defaults lie inside the accepted ranges, so a test that passes only an endpoint can fail
// only because of that endpoint.
std::expected<RendezvousServerConfig, RendezvousServerError> make(std::string endpoint,
                                                                  std::vector<RendezvousIceServer> ice = {},
                                                                  std::chrono::nanoseconds ttl = 120s,
                                                                  std::chrono::nanoseconds wait = 12s) {
  return RendezvousServerConfig::make(std::move(endpoint), std::move(ice), ttl, wait);
}

TEST(RendezvousServerConfig, SignalingEndpointRules) {
  struct Case {
    std::string endpoint;
    // An empty error means the endpoint must be accepted.
    std::optional<K> error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:51234/v1/signaling/ws", std::nullopt},
      {"ws://localhost:1/v1/signaling/ws", std::nullopt},
      {"ws://LOCALHOST/x", std::nullopt},
      {"ws://127.9.8.7/x", std::nullopt},
      {"ws://[::1]:9/x", std::nullopt},
      {"wss://192.168.1.5/v1/signaling/ws", std::nullopt},
      {"WS://127.0.0.1/x", std::nullopt},
      {"ws://192.168.1.5/v1/signaling/ws", K::InsecureSignalingEndpoint},
      {"ws://127.0.0.1.example.com/x", K::InsecureSignalingEndpoint},
      {"wss://127.0.0.1.example.com/x", std::nullopt},
      {"ws://[::2]/x", K::InsecureSignalingEndpoint},
      {"ws://127.0.0.1/x ", K::InvalidSignalingEndpoint},
      {" ws://127.0.0.1/x", K::InvalidSignalingEndpoint},
      {"", K::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/x?a=1", K::InvalidSignalingEndpoint},
      {"ws://127.0.0.1/x#f", K::InvalidSignalingEndpoint},
      {"ws://user@127.0.0.1/x", K::InvalidSignalingEndpoint},
      {"ws://:pw@127.0.0.1/x", K::InvalidSignalingEndpoint},
      {"http://127.0.0.1/x", K::InvalidSignalingEndpoint},
      {"ws:relative", K::InsecureSignalingEndpoint},  // read as ws://relative/
      {"not a url", K::InvalidSignalingEndpoint},
      {"wss://a/" + std::string(2041, 'p'), K::InvalidSignalingEndpoint},  // 2049 bytes
  };
  for (const auto& c : cases) {
    auto r = make(c.endpoint);
    if (c.error) {
      // Must stop the test here, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().kind(), *c.error) << c.endpoint;
    } else {
      EXPECT_TRUE(r.has_value()) << c.endpoint;
    }
  }
  EXPECT_TRUE(make("wss://a/" + std::string(2040, 'p')).has_value());  // 2048 bytes
}

TEST(RendezvousServerConfig, DurationBoundsAndIceServers) {
  const std::string ok = "ws://127.0.0.1:1/v1/signaling/ws";
  // Both ends of each range are inclusive: 30 s and 5 min for the ticket, 100 ms and 24 s for the
  // wait.
  EXPECT_TRUE(make(ok, {}, 30s, 100ms).has_value());
  EXPECT_TRUE(make(ok, {}, 5min, 24s).has_value());
  EXPECT_EQ(make(ok, {}, 29s).error().kind(), K::InvalidTicketTtl);
  EXPECT_EQ(make(ok, {}, 6min).error().kind(), K::InvalidTicketTtl);
  EXPECT_EQ(make(ok, {}, 120s, 50ms).error().kind(), K::InvalidHostListenWait);
  EXPECT_EQ(make(ok, {}, 120s, 30s).error().kind(), K::InvalidHostListenWait);

  // STUN needs no credentials, while the TURN entry carries both user name and password.
  EXPECT_TRUE(make(ok, {{{"stun:127.0.0.1:3478"}, {}, {}}, {{"turn:127.0.0.1:3478"}, "u", "p"}}).has_value());
  // In order: no URL, a foreign scheme, no address after the scheme, TURN without credentials, a
  // user name that is present but empty, and a list of nine servers.
  const std::vector<RendezvousIceServer> bad[] = {
      {{{}, {}, {}}},
      {{{"http://x"}, {}, {}}},
      {{{"stun:"}, {}, {}}},
      {{{"turn:127.0.0.1"}, {}, {}}},
      {{{"stun:a"}, std::string(), {}}},
      std::vector<RendezvousIceServer>(9, {{"stun:a"}, {}, {}}),
  };
  for (const auto& ice : bad) EXPECT_EQ(make(ok, ice).error().kind(), K::InvalidIceServer);
}

TEST(RendezvousServerError, TextsAndDiagnosticForms) {
  EXPECT_EQ(display_message(RendezvousServerError::of(K::InsecureSignalingEndpoint)), "非本机信令地址必须使用 wss");
  EXPECT_EQ(display_message(RendezvousServerError::of(K::InvalidHostListenWait)),
            "Host 长轮询等待时间必须位于 100 毫秒到 24 秒之间");
  EXPECT_EQ(display_message(RendezvousServerError::listen("Address in use")), "服务监听失败: Address in use");
  EXPECT_EQ(diagnostic_form(RendezvousServerError::of(K::RandomSource)), "RandomSource");
  // The diagnostic form escapes quotes inside the detail, so the text stays one quoted string.
  EXPECT_EQ(diagnostic_form(RendezvousServerError::listen("bad \"x\"")), R"(Listen("bad \"x\""))");
  EXPECT_EQ(diagnostic_form(RendezvousServerError::invalid_ice_server("u")), R"(InvalidIceServer("u"))");
}

}  // namespace
}  // namespace velmar::rendezvous_server
