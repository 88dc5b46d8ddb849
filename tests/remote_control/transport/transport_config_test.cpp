/*
 * Checks the transport configuration on its way from the defaults to the creation of a peer,
 * together with the texts its errors show. Tables of cases run the rules for a whole configuration
 * and for a single ICE server, and compare complete messages, so both the wording and which rule
 * speaks first are fixed. The other tests cover the diagnostic forms, the resolving of bind
 * addresses and their override from the environment. The last one runs creation itself with a
 * broken configuration and expects the validation message back.
 */
#include "remote_control/transport/transport_config.hpp"

#include <gtest/gtest.h>

#include "remote_control/transport/config_checks.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/transport_error.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;

// The base that each validation case changes. It passes as it stands, so a refusal comes from the
// case's own change.
WebRtcTransportConfig valid_config() {
  WebRtcTransportConfig c = default_transport_config({});
  c.udp_bind_addresses = {"127.0.0.1:0"};
  return c;
}

// Carries both username and credential, because a TURN URL is refused without them; stun below
// carries neither, because a STUN URL with a username is refused.
IceServerConfig turn(std::string url) { return IceServerConfig{{std::move(url)}, "user", "secret"}; }
IceServerConfig stun(std::string url) { return IceServerConfig{{std::move(url)}, std::nullopt, std::nullopt}; }

TEST(TransportConfig, ValidationFindsTheFirstBrokenRule) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing and depend only on
    // the configuration they are given.
    void (*change)(WebRtcTransportConfig&);
    std::optional<std::string> message;  // nothing = passes
  };
  // Limits are tried at the last value that passes and the first that does not: 8 and 9 servers, 4
  // and 5 addresses, 60s and 60s plus a nanosecond. The repeated entries also show that duplicates
  // are accepted.
  const Case cases[] = {
      {"valid", [](WebRtcTransportConfig&) {}, std::nullopt},
      {"eight servers", [](WebRtcTransportConfig& c) { c.ice_servers.assign(8, stun("stun:127.0.0.1:3478")); },
       std::nullopt},
      {"nine servers", [](WebRtcTransportConfig& c) { c.ice_servers.assign(9, stun("stun:127.0.0.1:3478")); },
       "ICE Server 数量不能超过 8"},
      {"no bind address", [](WebRtcTransportConfig& c) { c.udp_bind_addresses.clear(); },
       "本地 UDP 绑定地址无效: 至少需要一个本地 UDP 地址"},
      {"four bind addresses", [](WebRtcTransportConfig& c) { c.udp_bind_addresses.assign(4, "127.0.0.1:0"); },
       std::nullopt},
      {"five bind addresses", [](WebRtcTransportConfig& c) { c.udp_bind_addresses.assign(5, "127.0.0.1:0"); },
       "本地 UDP 绑定地址数量不能超过 4"},
      {"host name", [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"localhost:0"}; },
       "本地 UDP 绑定地址无效: localhost:0"},
      {"no port", [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"127.0.0.1"}; },
       "本地 UDP 绑定地址无效: 127.0.0.1"},
      {"port too big", [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"127.0.0.1:65536"}; },
       "本地 UDP 绑定地址无效: 127.0.0.1:65536"},
      {"short quad", [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"127.1:0"}; },
       "本地 UDP 绑定地址无效: 127.1:0"},
      {"ipv6 without brackets", [](WebRtcTransportConfig& c) { c.udp_bind_addresses = {"::1:0"}; },
       "本地 UDP 绑定地址无效: ::1:0"},
      {"ipv6",
       [](WebRtcTransportConfig& c) {
         // Unspecified addresses pass here, since validation looks at the form only; replacing
         // them is the work of resolve_bind_addresses.
         c.udp_bind_addresses = {"[::1]:5000", "[::]:0", "0.0.0.0:0"};
       },
       std::nullopt},
      {"sixty seconds", [](WebRtcTransportConfig& c) { c.gathering_timeout = 60s; }, std::nullopt},
      {"just over sixty", [](WebRtcTransportConfig& c) { c.gathering_timeout = 60s + 1ns; }, "ICE 收集超时时间无效"},
      {"zero timeout", [](WebRtcTransportConfig& c) { c.gathering_timeout = 0s; }, "ICE 收集超时时间无效"},
      {"relay with stun only",
       [](WebRtcTransportConfig& c) {
         c.ice_policy = IcePolicy::Relay;
         // The server is valid in itself, but STUN gives no relayed address, so a relay-only
         // connection would have nothing to use.
         c.ice_servers = {stun("stun:127.0.0.1:3478")};
       },
       "Relay-only 模式至少需要一个 TURN/TURNS Server"},
      {"relay with capital TURNS",
       [](WebRtcTransportConfig& c) {
         c.ice_policy = IcePolicy::Relay;
         // The scheme is compared without regard to case.
         c.ice_servers = {turn("TURNS:127.0.0.1:5349")};
       },
       std::nullopt},
      {"relay with a blank before turn",
       [](WebRtcTransportConfig& c) {
         c.ice_policy = IcePolicy::Relay;
         c.ice_servers = {turn(" turn:127.0.0.1:3478")};
       },
       "Relay-only 模式至少需要一个 TURN/TURNS Server"},
      {"servers checked before addresses",
       [](WebRtcTransportConfig& c) {
         // Two rules are broken at once, nine servers and no address; the message must be the one
         // about the servers.
         c.ice_servers.assign(9, stun("stun:127.0.0.1:3478"));
         c.udp_bind_addresses.clear();
       },
       "ICE Server 数量不能超过 8"},
  };
  for (const auto& c : cases) {
    auto config = valid_config();
    c.change(config);
    auto r = validate_transport_config(config);
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, which is when r holds an
      // error to read.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << display_message(r.error());
    } else {
      // An assertion rather than an expectation, because the next line reads r.error(), which is
      // valid only on failure.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(display_message(r.error()), *c.message) << c.what;
    }
  }
}

TEST(TransportConfig, IceServerRules) {
  struct Case {
    const char* what;
    IceServerConfig server;
    std::optional<std::string> message;
  };
  // Both are exactly as long as allowed; the cases that must fail add one byte to them.
  const std::string user256(256, 'u'), cred4096(4096, 'c');
  // The five URLs are refused for their number although the first is blank, so the count speaks
  // before the single URLs and includes blanks. Messages repeat the URL as given, which is why the
  // blank one ends in its three spaces. The long URL has 5 + 2044 = 2049 bytes.
  const Case cases[] = {
      {"stun", stun("stun:127.0.0.1:3478"), std::nullopt},
      {"turn", turn("turn:127.0.0.1:3478?transport=udp"), std::nullopt},
      {"no url", IceServerConfig{{}, std::nullopt, std::nullopt}, "ICE Server 至少需要一个 URL"},
      {"five urls, one blank",
       IceServerConfig{{"", "stun:a", "stun:b", "stun:c", "stun:d"}, std::nullopt, std::nullopt},
       "ICE URL 无效: 单个 ICE Server URL 数量过多"},
      {"blank url", stun("   "), "ICE URL 无效:    "},
      {"long url", stun("stun:" + std::string(2044, 'h')), "ICE URL 无效: stun:" + std::string(2044, 'h')},
      {"stun with empty username", IceServerConfig{{"stun:127.0.0.1"}, "", std::nullopt}, std::nullopt},
      {"stun with username", IceServerConfig{{"stun:127.0.0.1"}, "u", std::nullopt},
       "STUN Server 不应携带用户名或凭据"},
      {"turn without credential", IceServerConfig{{"turn:127.0.0.1"}, "u", std::nullopt},
       "TURN Server 必须同时提供用户名和凭据"},
      {"trimmed turn counts", IceServerConfig{{" turn:127.0.0.1"}, std::nullopt, std::nullopt},
       "TURN Server 必须同时提供用户名和凭据"},
      {"username 256", IceServerConfig{{"turn:127.0.0.1"}, user256, "c"}, std::nullopt},
      {"username 257", IceServerConfig{{"turn:127.0.0.1"}, user256 + "u", "c"}, "ICE 用户名超过 256 字节"},
      {"credential 4096", IceServerConfig{{"turn:127.0.0.1"}, "u", cred4096}, std::nullopt},
      {"credential 4097", IceServerConfig{{"turn:127.0.0.1"}, "u", cred4096 + "c"}, "TURN 凭据超过 4096 字节"},
      {"unknown scheme", stun("http://127.0.0.1"), "ICE URL 无效: http://127.0.0.1 (不支持的协议 http)"},
      {"bad port", turn("turn:127.0.0.1:99999"), "ICE URL 无效: turn:127.0.0.1:99999 (端口无效)"},
  };
  for (const auto& c : cases) {
    auto r = check_ice_server(c.server);
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << display_message(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(display_message(r.error()), *c.message) << c.what;
    }
  }
  // Empty strings count as absent, which is why a STUN server with an empty username passes above.
  // The result has them removed, so it is the result, not the input, that carries the normalized
  // server.
  auto kept = check_ice_server(IceServerConfig{{"stun:127.0.0.1"}, "", ""});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->username);
  EXPECT_FALSE(kept->credential);
}

TEST(TransportConfig, DiagnosticFormsHideCredentials) {
  // The credential is empty on purpose: it still prints as redacted, so the output does not tell
  // an empty secret from a real one. The URL stays readable.
  auto c = default_transport_config({IceServerConfig{{"turn:127.0.0.1:3478"}, "alice", ""}});
  EXPECT_EQ(diagnostic_form(c),
            "WebRtcTransportConfig { ice_servers: [IceServerConfig { urls: [\"turn:127.0.0.1:3478\"], username: "
            "Some(\"<redacted>\"), credential: Some(\"<redacted>\") }], ice_policy: All, udp_bind_addresses: "
            "[\"0.0.0.0:0\"], gathering_timeout: 10s }");
  EXPECT_EQ(diagnostic_form(default_transport_config({})),
            "WebRtcTransportConfig { ice_servers: [], ice_policy: All, udp_bind_addresses: [\"0.0.0.0:0\"], "
            "gathering_timeout: 10s }");
  // A quote inside the text is escaped, so the end of the quoted string stays clear.
  EXPECT_EQ(diagnostic_form(TransportError::web_rtc("a\"b")), "WebRtc(\"a\\\"b\")");
  EXPECT_EQ(diagnostic_form(TransportError::too_many_ice_servers()), "TooManyIceServers(8)");
  EXPECT_EQ(diagnostic_form(TransportError::gathering_timeout()), "GatheringTimeout");
  // A nested error brings two texts: the first goes into the display message, the second into the
  // diagnostic form, and each is wrapped by the errors around it.
  const auto nested = TransportError::video_track(NestedError{"H.264 视频帧不能为空", "EmptyFrame"});
  EXPECT_EQ(display_message(nested), "WebRTC H.264 视频轨道失败: H.264 视频帧不能为空");
  EXPECT_EQ(diagnostic_form(TransportSignalingError::transport(nested)), "Transport(VideoTrack(EmptyFrame))");
  EXPECT_EQ(display_message(TransportSignalingError::transport(TransportError::gathering_timeout())),
            "WebRTC 传输失败: 等待 ICE 收集完成超时");
  // The labels differ only in case; the expected one comes first, the actual one second.
  const auto label = TransportSignalingError::invalid_data_channel_label("remote-control", "Remote-Control");
  EXPECT_EQ(display_message(label), "远控数据通道标签无效，期望 remote-control，实际 Remote-Control");
  EXPECT_EQ(diagnostic_form(label),
            "InvalidDataChannelLabel { expected: \"remote-control\", actual: \"Remote-Control\" }");
  EXPECT_EQ(display_message(TransportSignalingError::missing_data_channel("remote-file")),
            "远控数据通道不存在: remote-file");
}

TEST(TransportConfig, BindAddressesResolveOnlyUnspecifiedOnes) {
  // A probe that lands on loopback: discovery refuses it, as on a machine with loopback only.
  const BindAddressDiscovery loopback_only{"127.0.0.1", "::1"};
  // Loopback addresses named outright are kept as they are, in their order, even though discovery
  // would refuse loopback.
  auto kept = resolve_bind_addresses({"127.0.0.1:4000", "[::1]:0"}, loopback_only);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"127.0.0.1:4000", "[::1]:0"}));
  // One address that cannot be resolved fails the whole list; the good one before it is not
  // returned alone.
  auto unavailable = resolve_bind_addresses({"127.0.0.1:0", "0.0.0.0:0"}, loopback_only);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(display_message(unavailable.error()), "无法确定可对外通信的本地 UDP 地址");
  auto invalid = resolve_bind_addresses({"127.0.0.1:0", "nowhere:1"}, loopback_only);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(display_message(invalid.error()), "本地 UDP 绑定地址无效: nowhere:1");
  EXPECT_FALSE(discover_local_udp_address(false, loopback_only));
}

TEST(TransportConfig, BindAddressOverrideFromTheEnvironment) {
  auto c = default_transport_config({});
  // Without the variable the default stays.
  apply_bind_address_override(c, support::MapEnvironment{});
  EXPECT_EQ(c.udp_bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
  // The value is split at commas, blanks around the items are trimmed and the empty item between
  // the two commas is dropped. The two addresses left replace the default instead of joining it.
  apply_bind_address_override(c, support::MapEnvironment{{"REMOTE_UDP_BIND_ADDRESSES", " 127.0.0.1:0 ,, [::1]:0"}});
  EXPECT_EQ(c.udp_bind_addresses, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
}

TEST(TransportConfig, CreationChecksTheConfigurationFirst) {
  support::Runtime rt(1);
  auto config = valid_config();
  config.gathering_timeout = 0s;
  // The configuration is a by-value parameter and nothing is captured: a coroutine keeps its
  // parameters in its frame, whereas captures would stay in the lambda object.
  auto probe = [](WebRtcTransportConfig c) -> support::Awaitable<std::string> {
    auto r = co_await create_peer_connection(std::move(c), SignalingRole::Host);
    co_return r ? std::string("created") : display_message(r.error());
  };
  // The text "created" here would mean that the zero timeout got past the check.
  EXPECT_EQ(rt.block_on(probe(config)), "ICE 收集超时时间无效");
}

}  // namespace
}  // namespace velmar::remote_control
