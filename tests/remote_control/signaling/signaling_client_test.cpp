// The signaling client against the local rendezvous server and hub on 127.0.0.1: option
// checks, the refusals of the opening, a whole meeting with real peer transports, and a
// session that outlives its first five minutes in virtual time.

#include "remote_control/signaling/signaling_client.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "domain/device_code.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "support/log.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/eventually.hpp"
#include "testing/signaling_fixture.hpp"
#include "testing/test_server.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace testing;
using K = SignalingClientError::Kind;

// Goes through signaling_connect_options, so a test starts from the library's own intervals and
// overrides just what it varies. The default session id has upper case, a hyphen and an
// underscore, which reach the query unescaped.
SignalingConnectOptions options_with(std::string endpoint, std::string session = "session-AbC_9",
                                     std::string token = "token", SignalingRole role = SignalingRole::Host) {
  return signaling_connect_options(endpoint, session, role, token, WebRtcTransportConfig{});
}

// Looks at the planned request without opening a connection. The session id and the role travel in
// the query, the token in the authorization value and not in the target.
TEST(SignalingClientOptions, LibraryValuesAndTheRequestTheyOpen) {
  auto o = options_with("ws://127.0.0.1:7000/v1/signaling/ws");
  EXPECT_EQ(o.heartbeat_interval, 10s);
  EXPECT_EQ(o.direct_connection_timeout, 6s);
  auto plan = plan_signaling_request(o);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->target, "/v1/signaling/ws?sessionId=session-AbC_9&role=host");
  EXPECT_EQ(plan->host_header, "127.0.0.1:7000");
  EXPECT_EQ(plan->authorization, "Bearer token");

  // The session id is encoded as form data and not trimmed: the leading space becomes +, the slash
  // %2F, the plus itself %2B and é its two UTF-8 bytes %C3%A9. An endpoint without a path gets
  // "/", the host is put in lower case, and no port is added to the host header when the endpoint
  // names none.
  auto spaced = plan_signaling_request(options_with("WS://Example.COM", " s/1+é", "token", SignalingRole::Controller));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->target, "/?sessionId=+s%2F1%2B%C3%A9&role=controller");
  EXPECT_EQ(spaced->host_header, "example.com");
}

TEST(SignalingClientOptions, BoundsTable) {
  struct Case {
    std::string endpoint;
    std::string session;
    std::string token;
    // Nanoseconds, so that a row can hold 20 s + 1 ns, the smallest step past the upper bound.
    std::chrono::nanoseconds heartbeat;
    std::chrono::nanoseconds direct;
    std::optional<K> error;  // nothing: accepted
  };
  const std::string ws = "ws://127.0.0.1:9/";
  // The base is 17 bytes, so 2031 letters bring it to exactly 2048, the longest endpoint accepted;
  // the next row adds one more.
  const std::string long_ok = ws + std::string(2048 - ws.size(), 'a');
  // Rows vary one value from an accepted set. The heartbeat may be 1 s to 20 s with both ends
  // included, and the direct limit still passes at 30 s. An endpoint of blanks counts as a length
  // error, not as a bad URL. Blanks around a token are a token error, a line feed within it is a
  // header error, and a tab within it passes. A bare ? or # is refused even with nothing after it,
  // and port 99999 fails as a URL because ports end at 65535.
  const std::vector<Case> cases = {
      {long_ok, "s", "t", 10s, 6s, {}},
      {long_ok + "a", "s", "t", 10s, 6s, K::InvalidEndpointLength},
      {"   ", "s", "t", 10s, 6s, K::InvalidEndpointLength},
      {ws, std::string(128, 's'), "t", 10s, 6s, {}},
      {ws, std::string(129, 's'), "t", 10s, 6s, K::InvalidSessionId},
      {ws, " \t", "t", 10s, 6s, K::InvalidSessionId},
      {ws, "s", std::string(8192, 't'), 10s, 6s, {}},
      {ws, "s", std::string(8193, 't'), 10s, 6s, K::InvalidBearerToken},
      {ws, "s", " t", 10s, 6s, K::InvalidBearerToken},
      {ws, "s", "t ", 10s, 6s, K::InvalidBearerToken},
      {ws, "s", "a\nb", 10s, 6s, K::InvalidAuthorizationHeader},
      {ws, "s", "a\tb", 10s, 6s, {}},
      {ws, "s", "t", 1s, 6s, {}},
      {ws, "s", "t", 20s, 6s, {}},
      {ws, "s", "t", 999ms, 6s, K::InvalidHeartbeatInterval},
      {ws, "s", "t", 0s, 6s, K::InvalidHeartbeatInterval},
      {ws, "s", "t", 20s + 1ns, 6s, K::InvalidHeartbeatInterval},
      {ws, "s", "t", 500ms, 6s, K::InvalidHeartbeatInterval},
      {ws, "s", "t", 10s, 30s, {}},
      {ws, "s", "t", 10s, 31s, K::InvalidDirectConnectionTimeout},
      {ws, "s", "t", 10s, 999ms, K::InvalidDirectConnectionTimeout},
      {"ws://", "s", "t", 10s, 6s, K::InvalidUrl},
      {"http://127.0.0.1/", "s", "t", 10s, 6s, K::UnsupportedScheme},
      {"https://example.com/", "s", "t", 10s, 6s, K::UnsupportedScheme},
      {"ws://example.net/v1/signaling/ws", "s", "t", 10s, 6s, {}},
      {"wss://example.net/v1/signaling/ws", "s", "t", 10s, 6s, {}},
      {ws + "?", "s", "t", 10s, 6s, K::EndpointContainsQueryOrFragment},
      {ws + "#", "s", "t", 10s, 6s, K::EndpointContainsQueryOrFragment},
      {ws + "x?a=1", "s", "t", 10s, 6s, K::EndpointContainsQueryOrFragment},
      {"ws://[::1/", "s", "t", 10s, 6s, K::InvalidUrl},
      {"ws://127.0.0.1:99999/", "s", "t", 10s, 6s, K::InvalidUrl},
  };
  for (const auto& c : cases) {
    auto o = options_with(c.endpoint, c.session, c.token);
    o.heartbeat_interval = c.heartbeat;
    o.direct_connection_timeout = c.direct;
    auto plan = plan_signaling_request(o);
    // Cuts the values short, since some rows carry thousands of bytes; substr takes a shorter
    // string whole.
    const std::string label =
        c.endpoint.substr(0, 40) + " / " + c.session.substr(0, 10) + " / " + c.token.substr(0, 10);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a plan that was accepted.
      EXPECT_TRUE(plan.has_value()) << label << ": " << display_message(plan.error());
    } else {
      // Stops the test here, because the next line reads an error that an accepted plan does not
      // have.
      ASSERT_FALSE(plan.has_value()) << label;
      EXPECT_EQ(plan.error().kind(), *c.error) << label << ": " << display_message(plan.error());
    }
  }
  auto empty_host = plan_signaling_request(options_with("ws://"));
  // One error has two forms: a message for the user with the cause in words, and a diagnostic form
  // that names the cause as a nested variant.
  EXPECT_EQ(display_message(empty_host.error()), "信令地址无效: empty host");
  EXPECT_EQ(diagnostic_form(empty_host.error()), "InvalidUrl(EmptyHost)");
  EXPECT_EQ(display_message(plan_signaling_request(options_with("ws://[::1/")).error()),
            "信令地址无效: invalid IPv6 address");
}

TEST(SignalingClientOptions, CloseReasonsAndErrorTexts) {
  // A reason that is blank after trimming is replaced by a default, so the close is sent with a
  // reason even then.
  EXPECT_EQ(normalize_close_reason("  \n"), "client_shutdown");
  EXPECT_EQ(normalize_close_reason(" e2e_complete "), "e2e_complete");
  EXPECT_EQ(normalize_close_reason(std::string(300, 'r')), std::string(256, 'r'));
  // 255 ASCII bytes, then a three-byte character that would pass 256: cut before it.
  EXPECT_EQ(normalize_close_reason(std::string(255, 'r') + "中x"), std::string(255, 'r'));
  // 253 + 3 = 256 bytes: the character just fits, and the x after it is dropped.
  EXPECT_EQ(normalize_close_reason(std::string(253, 'r') + "中x"), std::string(253, 'r') + "中");

  EXPECT_EQ(display_message(SignalingClientError::server("RATE_LIMITED", "信令消息速率超过连接上限")),
            "服务端拒绝信令会话: RATE_LIMITED: 信令消息速率超过连接上限");
  // The prefix keeps its colon and space even when the detail is empty.
  EXPECT_EQ(display_message(SignalingClientError::task_join("")), "信令后台任务执行失败: ");
  EXPECT_EQ(diagnostic_form(SignalingClientError::server("C", "m")), R"(Server { code: "C", message: "m" })");
  // An error wrapped twice: the message puts one prefix per layer in front of the innermost text,
  // and the diagnostic form nests the layers in brackets.
  const auto bridge = SignalingClientError::bridge(TransportSignalingError::transport(TransportError::web_rtc("x")));
  EXPECT_EQ(display_message(bridge), "WebRTC 信令桥接失败: WebRTC 传输失败: WebRTC 操作失败: x");
  EXPECT_EQ(diagnostic_form(bridge), R"(Bridge(Transport(WebRtc("x"))))");
  EXPECT_EQ(diagnostic_form(SignalingClientError(K::WrongRole)), "WrongRole");
  // The JSON writer's failure, in the form the JSON reader's errors have; a writer's error has
  // no place in a text.
  const auto unwritable = SignalingClientError::serialization(support::JsonError{"invalid UTF-8 \"x\""});
  EXPECT_EQ(diagnostic_form(unwritable), R"(Serialization(Error("invalid UTF-8 \"x\"", line: 0, column: 0)))");
  EXPECT_EQ(display_message(unwritable), "信令消息序列化失败: invalid UTF-8 \"x\"");
}

// ---------------------------------------------------------------- against the server

rendezvous_server::testing::TestServerOptions hub_options(support::Runtime& hub_runtime) {
  rendezvous_server::testing::TestServerOptions options;
  options.listen_wait = 10s;
  options.signaling_on_own_port = true;
  // The hub runs on the executor of hub_runtime, so that runtime must outlive the server. The
  // tests get this order by declaring the runtime first, or by resetting the server before it.
  options.signaling =
      rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub_runtime.executor()));
  return options;
}

// The two sides of one session. Each side joins with its own ticket, so they must not be swapped
// when options are made from them.
struct Tickets {
  ValidatedRendezvousTicket host;
  ValidatedRendezvousTicket controller;
};

// Lets a host and a controller find each other through the server once. The seed selects the
// host's key, the device code is derived from that key, and the controller looks the host up by
// the code. Tests that meet twice on one server use a different seed each time.
Tickets meet(support::Runtime& rt, rendezvous_server::testing::TestServer& server, std::uint8_t seed) {
  auto key = host_key(seed);
  const auto code = domain::derive_device_code(key.device_id()).value();
  // The host's wait blocks until a controller asks for it, so it needs a thread of its own. The
  // lambda refers to locals of this function. That holds even if the lookup below throws, because
  // the future of std::async waits for its thread when destroyed, and it is destroyed before the
  // key.
  auto hosting = std::async(std::launch::async,
                            [&] { return rt.block_on(listen_for_ticket(server.port(), &key, &server.clock(), 20s)); });
  Tickets t;
  t.controller = rt.block_on(resolve_host(server.port(), code, &server.clock()));
  t.host = hosting.get();
  return t;
}

// Takes everything but the role from the ticket, so that a test can spoil a single field of
// otherwise valid options and know what the refusal is about.
SignalingConnectOptions options_for(const ValidatedRendezvousTicket& ticket, SignalingRole role) {
  return signaling_connect_options(ticket.signaling_endpoint, ticket.session_id, role, ticket.bearer_token,
                                   loopback_transport(ticket.transport));
}

TEST(SignalingClientConnect, RefusedUpgradesAndRefusedTransportsStartNoTask) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x31);

  auto forged = options_for(tickets.host, SignalingRole::Host);
  // 43 plain characters pass the local token checks, so the refusal comes from the server: a 401
  // on the upgrade, reported as a WebSocket error.
  forged.bearer_token = std::string(43, 'x');
  // The result has two layers, here and wherever with_timeout is used: the outer one is missing
  // when the time ran out, the inner one is the outcome of the call itself. The outer one has to
  // be checked first.
  auto refused = rt.block_on(support::with_timeout(10s, connect_signaling(std::move(forged))));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind(), K::WebSocket);
  EXPECT_NE(refused->error().text().find("401"), std::string::npos) << refused->error().text();

  // The transport's own checks run after the WebSocket opened; the connection is dropped and
  // the role can join again.
  auto unusable = options_for(tickets.host, SignalingRole::Host);
  // With no address to bind, the peer transport cannot be set up. The failure therefore has the
  // kind Bridge, unlike the refused upgrade above.
  unusable.transport.udp_bind_addresses.clear();
  auto bridged = rt.block_on(support::with_timeout(10s, connect_signaling(std::move(unusable))));
  ASSERT_TRUE(bridged.has_value());
  ASSERT_FALSE(bridged->has_value());
  EXPECT_EQ(bridged->error().kind(), K::Bridge);
  EXPECT_TRUE(display_message(bridged->error()).starts_with("WebRTC 信令桥接失败: WebRTC 传输失败: "))
      << display_message(bridged->error());

  SignalingClientSeams fake;
  fake.peer_factory = &make_fake_peer;
  // Up to 50 attempts, 20 ms apart, which allows the hub about one second. The first attempt that
  // succeeds is closed and ends the test, so the failure at the end is reached only when none got
  // in.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto again = rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host), fake));
    if (again) {
      auto closed = rt.block_on(again->close("test_done"));
      EXPECT_TRUE(closed.has_value()) << display_message(closed.error());
      return;
    }
    std::this_thread::sleep_for(20ms);  // the hub frees the slot once the dropped connection ends
  }
  ADD_FAILURE() << "the host could not join again";
}

// Reads events until the state event wanted, at most `limit`.
bool saw_state(support::Runtime& rt, SignalingClient& client, SignalingSessionState state,
               std::optional<TransportPath> path, std::chrono::seconds limit = 20s) {
  // The deadline is looked at between reads, and a read waits at most 1 s, so the call can overrun
  // the limit by about that much. Events that do not match are consumed, so states must be asked
  // for in the order they are expected.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto ev = rt.block_on(support::with_timeout(1s, client.next_signaling_event()));
    // Nothing came within this second: look at the deadline again.
    if (!ev) continue;
    // The event stream has ended, so waiting longer cannot bring the state.
    if (!*ev) return false;
    if (auto* s = std::get_if<SessionStateEvent>(&**ev); s && s->state == state && s->path == path) return true;
  }
  return false;
}

// Runs the real WebRTC stack on both sides with the hub in between, from joining to the end of the
// session. The later meetings that need control over time or connection states use fake peers
// instead.
TEST(SignalingClientMeeting, RealTransportsMeetThroughTheHubAndHandOverOnce) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(4);
  const auto tickets = meet(rt, server, 0x32);

  auto host = rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host)));
  ASSERT_TRUE(host.has_value()) << display_message(host.error());
  auto controller = rt.block_on(connect_signaling(options_for(tickets.controller, SignalingRole::Controller)));
  ASSERT_TRUE(controller.has_value()) << display_message(controller.error());

  // The first event tells each side who it is and whom it meets: for the controller its own role
  // comes first, then the host's.
  auto ready = rt.block_on(support::with_timeout(10s, controller->next_signaling_event()));
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(std::get<SessionReadyEvent>(**ready),
            (SessionReadyEvent{tickets.controller.session_id, SignalingRole::Controller, SignalingRole::Host}));
  // The video path exists on the host alone, the side that sends its screen.
  EXPECT_NE(host->host_video_path(), nullptr);
  EXPECT_EQ(controller->host_video_path(), nullptr);

  // Both sides wait at the same time, the host on a thread of its own, so neither uses up its 30 s
  // while the test is still blocked on the other. The lambda refers to the client, and get() below
  // ends that use before the client is touched again.
  auto host_channels = std::async(std::launch::async,
                                  [&] { return rt.block_on(support::with_timeout(30s, host->take_data_channels())); });
  auto controller_channels = rt.block_on(support::with_timeout(30s, controller->take_data_channels()));
  auto hosted = host_channels.get();
  ASSERT_TRUE(controller_channels && *controller_channels) << display_message(controller_channels->error());
  ASSERT_TRUE(hosted && *hosted) << display_message(hosted->error());
  const SessionDataChannels& c = **controller_channels;
  const SessionDataChannels& h = **hosted;
  EXPECT_EQ(h.control->label(), "remote-control");
  EXPECT_EQ(h.clipboard->label(), "remote-clipboard");
  ASSERT_TRUE(h.file);
  EXPECT_EQ(h.file->label(), "remote-file");
  EXPECT_EQ(c.control->ready_state(), DataChannelState::Open);
  EXPECT_EQ(h.clipboard->ready_state(), DataChannelState::Open);

  // Exactly once, also for the side that succeeded.
  auto again = rt.block_on(controller->take_data_channels());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(display_message(again.error()), "远控数据通道不可用: 数据通道已被获取");

  // The channels carry traffic.
  auto sent = rt.block_on(c.control->send_text("hello host"));
  ASSERT_TRUE(sent.has_value());
  std::optional<std::string> received;
  // Other channel events may come before the message, so up to ten are read, each waited for at
  // most 5 s. If no message comes, the comparison below fails on the empty optional.
  for (int i = 0; i < 10 && !received; ++i) {
    auto ev = rt.block_on(support::with_timeout(5s, h.control->next_event()));
    if (ev && *ev && (*ev)->kind == DataChannelEvent::Kind::Message)
      received = std::string((*ev)->payload.begin(), (*ev)->payload.end());
  }
  EXPECT_EQ(received, "hello host");

  // The hub confirms the direct path to both.
  EXPECT_TRUE(saw_state(rt, *controller, SignalingSessionState::Connected, TransportPath::Direct));
  EXPECT_TRUE(saw_state(rt, *host, SignalingSessionState::Connected, TransportPath::Direct));
  auto peer = controller->current_peer();
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(peer->webrtc_transport(), nullptr);
  // The pair that ICE selected shows that the traffic stays on the loopback interface, which the
  // Direct state alone would not tell.
  auto pair = rt.block_on(peer->webrtc_transport()->selected_candidate_pair());
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(pair->local_address.starts_with("127.0.0.1:")) << pair->local_address;
  // Gives up the test's own reference before the close, so that it does not keep the peer alive
  // while the client takes it down.
  peer.reset();

  // The controller ends the session; the host's task ends on the relayed CLOSE.
  auto closed = rt.block_on(support::with_timeout(20s, controller->close("e2e_complete")));
  ASSERT_TRUE(closed && *closed) << display_message(closed->error());
  auto host_end = rt.block_on(support::with_timeout(20s, host->await_signaling_task()));
  ASSERT_TRUE(host_end && *host_end) << display_message(host_end->error());
  // Events still queued are read, then the stream ends.
  for (;;) {
    // A stream that neither yields an event nor ends runs into the 5 s limit and fails the
    // assertion below, so the loop cannot hang on it.
    auto ev = rt.block_on(support::with_timeout(5s, host->next_signaling_event()));
    ASSERT_TRUE(ev.has_value());
    if (!*ev) break;
  }
}

// A controller whose offer puts its media on more than one transport (here: without its
// BUNDLE group) is refused by the host before the host's stack sees it. The host's start learns
// it as its data-channel wait failing and closes signaling with its reason, which the
// controller reads as the host's CLOSE rather than the hub's word that the host went away.
class UnbundledOffer final : public velmar::testing::DelegatingPeer {
 public:
  using velmar::testing::DelegatingPeer::DelegatingPeer;
  // Hands on the wrapped peer's description with the BUNDLE group line left out; an error passes
  // through unchanged. getline removes the line feed but leaves a carriage return in the line, so
  // putting the line feed back keeps the CRLF endings that SDP uses.
  support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp() override {
    auto sdp = co_await peer_->local_description_sdp();
    if (!sdp) co_return sdp;
    std::string out;
    std::istringstream in(*sdp);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("a=group:BUNDLE")) out += line + "\n";
    co_return out;
  }
};

TEST(SignalingClientMeeting, AHostThatRefusesTheOfferClosesSignalingWithItsReason) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(4);
  const auto tickets = meet(rt, server, 0x3A);
  SignalingClientSeams unbundled;
  // Wraps the real peer, so that the offer is the sole difference from a normal controller. These
  // seams go to the controller only; the host connects with the defaults.
  unbundled.peer_factory =
      [](WebRtcTransportConfig config,
         SignalingRole role) -> support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> {
    auto real = co_await create_webrtc_signaling_peer(std::move(config), role);
    if (!real) co_return real;
    co_return std::make_shared<UnbundledOffer>(std::move(*real));
  };
  auto host = must_have(rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host))));
  auto controller =
      must_have(rt.block_on(connect_signaling(options_for(tickets.controller, SignalingRole::Controller), unbundled)));
  // The host is asked first because the refusal happens on its side; the controller's wait then
  // ends on the CLOSE that the host sends with its reason.
  auto hosted = rt.block_on(support::with_timeout(30s, host.take_data_channels()));
  ASSERT_TRUE(hosted.has_value()) << "the host's wait did not end";
  ASSERT_FALSE(hosted->has_value());
  // Looks for the named line within the message, since the layers in front of it add prefixes of
  // their own.
  EXPECT_NE(display_message(hosted->error()).find("缺少 a=group:BUNDLE"), std::string::npos)
      << display_message(hosted->error());
  (void)rt.block_on(support::with_timeout(20s, host.close("host_channel_setup_failed")));
  auto controlled = rt.block_on(support::with_timeout(30s, controller.take_data_channels()));
  ASSERT_TRUE(controlled.has_value()) << "the controller's wait did not end";
  ASSERT_FALSE(controlled->has_value());
  EXPECT_NE(display_message(controlled->error()).find("远端信令 CLOSE: host_channel_setup_failed"), std::string::npos)
      << display_message(controlled->error());
  (void)rt.block_on(support::with_timeout(20s, controller.close("test_done")));
}

// Host and controller connected through the hub, their data channels handed over.
std::pair<SignalingClient, SignalingClient> connect_and_hand_over(support::Runtime& rt, const Tickets& tickets,
                                                                  const SignalingClientSeams& seams) {
  // Failures are thrown here, because the fatal gtest assertions work only in functions that
  // return void.
  auto host = must_have(rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host), seams)));
  auto controller =
      must_have(rt.block_on(connect_signaling(options_for(tickets.controller, SignalingRole::Controller), seams)));
  // The channels taken are dropped at the end of each turn. The tests that use this helper need
  // the hand-over to have happened, not the channels themselves.
  for (auto* client : {&host, &controller}) {
    auto channels = rt.block_on(support::with_timeout(10s, client->take_data_channels()));
    if (!channels) throw std::runtime_error("no data channels within 10 s");
    if (!*channels) throw std::runtime_error(display_message(channels->error()));
  }
  return {std::move(host), std::move(controller)};
}

TEST(SignalingClientMeeting, SessionKeepsItsSignalingPastFiveMinutesOfHeartbeats) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x33);

  support::ManualWallClock wall(std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)});
  SignalingClientSeams seams;
  seams.peer_factory = &make_fake_peer;
  seams.wall_clock = &wall;
  // Not passed to the clients, so it has to exist before they start their timers. The wall clock
  // is a separate seam and must be moved along by hand.
  support::VirtualTime time;
  auto [host, controller] = connect_and_hand_over(rt, tickets, seams);

  // 330 s in steps of one second: 33 heartbeats, each accepted by both sides. Each step
  // leaves the tasks time to send and relay, so that a loaded machine does not turn the
  // next heartbeat into a 30-second silence.
  for (int second = 0; second < 330; ++second) {
    // The wall clock moves before the timers, so a heartbeat that falls due in this step already
    // reads the new time. The pauses add up to about 3.3 s of real time for the 330 virtual
    // seconds.
    wall.advance(1s);
    time.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  // Lets a heartbeat from the last step be relayed before the close follows it.
  std::this_thread::sleep_for(100ms);
  auto closed = rt.block_on(support::with_timeout(10s, controller.close("virtual_done")));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(*closed) << display_message(closed->error());
  auto host_end = rt.block_on(support::with_timeout(10s, host.await_signaling_task()));
  ASSERT_TRUE(host_end.has_value());
  EXPECT_TRUE(*host_end) << display_message(host_end->error());
}

// After the hand-over the hub goes away and both sides go on over their peer connections; two
// minutes later the connections blip (disconnected, then connected again): the sessions go on,
// although signaling's quiet time and expiry stopped moving long ago.
TEST(SignalingClientMeeting, AHandedOverSessionSurvivesADisconnectLongAfterSignalingDetached) {
  support::Runtime hub_runtime(1);
  // Held in an optional so that the server can be destroyed in the middle of the test while its
  // runtime lives on.
  std::optional<rendezvous_server::testing::TestServer> server(std::in_place, hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, *server, 0x36);
  support::ScopedLogCapture logs;

  support::ManualWallClock wall(std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)});
  // Keeps the peers its factory makes, so that the test can report connection states through them
  // later.
  FakePeers peers;
  SignalingClientSeams seams;
  seams.peer_factory = peers.factory();
  seams.wall_clock = &wall;
  support::VirtualTime time;
  auto [host, controller] = connect_and_hand_over(rt, tickets, seams);

  server.reset();
  // Counts the log lines of this stage. Each side writes one, so two lines mean that both have let
  // go of signaling.
  const auto detached = [&] {
    const auto lines = logs.sink().texts("velmar_lib::remote_control::signaling_client");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("stage=signaling_detached_after_data_channels") != std::string::npos;
    });
  };
  eventually([&] { return detached() >= 2; }, 20s);
  // Waiting for at least two and then asserting exactly two also catches a side that detaches
  // twice.
  ASSERT_EQ(detached(), 2);

  // A single jump is enough here: signaling is detached, so there are no heartbeats that would
  // need real time between steps.
  wall.advance(120s);
  time.advance(120s);
  const auto made = peers.all();
  ASSERT_EQ(made.size(), 2u);
  std::vector<int> before;
  for (const auto& peer : made) {
    // The peers have already had states taken during connecting, so progress is counted from here.
    // If 2 were taken before, the loop below waits for 5.
    before.push_back(peer->states_taken.load());
    peer->report_state(PeerConnectionState::Disconnected);
    peer->report_state(PeerConnectionState::Connected);
    peer->report_state(PeerConnectionState::New);  // taken only once the two before are handled
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    eventually([&] { return made[i]->states_taken.load() >= before[i] + 3; }, 20s);
    EXPECT_EQ(made[i]->states_taken.load(), before[i] + 3) << "peer " << i;
  }
  // A close that succeeds on both sides shows that the sessions were still running after the blip
  // and had not ended with an error of their own.
  for (auto* client : {&controller, &host}) {
    auto closed = rt.block_on(support::with_timeout(10s, client->close("blip_done")));
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(*closed) << display_message(closed->error());
  }
}

// A handed-over session whose peer connection fails ends at once; one that stays
// disconnected ends after ten seconds (a blip shorter than that is survived, as above). Either
// end is the signaling task's own, so the session ends as remotely closed, and the peer reads
// why in its CLOSE.
TEST(SignalingClientMeeting, AHandedOverSessionEndsWhenItsConnectionFailsOrStaysDisconnected) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  support::ScopedLogCapture logs;
  // Compares whole lines, so both role and reason must match. The capture spans both turns of the
  // loop, but the turns differ in role and reason, so the line of the first cannot satisfy the
  // second.
  const auto gone = [&](std::string_view role, std::string_view reason) {
    const std::string line =
        "远程连接阶段: role=" + std::string(role) + " stage=peer_gone reason=" + std::string(reason);
    const auto lines = logs.sink().texts("velmar_lib::remote_control::signaling_client");
    return std::ranges::find(lines, line) != lines.end();
  };
  for (const bool host_ends : {true, false}) {
    SCOPED_TRACE(host_ends ? "the host's connection stays disconnected" : "the controller's connection fails");
    // Both turns use the same server, so each gets its own seed and with it its own session.
    const auto tickets = meet(rt, server, host_ends ? 0x37 : 0x3D);
    FakePeers peers;
    SignalingClientSeams seams;
    seams.peer_factory = peers.factory();
    support::VirtualTime time;
    auto [host, controller] = connect_and_hand_over(rt, tickets, seams);
    const auto made = peers.all();
    ASSERT_EQ(made.size(), 2u);
    // The factory's order of making the two peers is not relied on; the role tells which is which.
    auto host_peer = made[0]->role() == SignalingRole::Host ? made[0] : made[1];
    auto controller_peer = made[0]->role() == SignalingRole::Host ? made[1] : made[0];

    std::string reason;
    if (host_ends) {
      reason = "WebRTC PeerConnection 断开超过 10 秒";
      const int before = host_peer->states_taken.load();
      host_peer->report_state(PeerConnectionState::Disconnected);
      // The ten seconds begin when the task takes the state. Moving the time before that would not
      // count towards them, and the advances below would fall short.
      eventually([&] { return host_peer->states_taken.load() >= before + 1; }, 2s);
      // 9 s is inside the limit, so after a short real pause the host must still be there; one
      // more second makes 10 and ends the session.
      time.advance(9s);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(gone("host", reason));
      time.advance(1s);
    } else {
      // A failed connection has no grace period, so the virtual time is not moved in this branch.
      reason = "WebRTC PeerConnection 连接失败";
      controller_peer->report_state(PeerConnectionState::Failed);
    }
    // The side that ends must log the reason and finish without an error; the side that is told
    // must finish too and give the same reason, marked as coming from the remote CLOSE.
    SignalingClient& ending = host_ends ? host : controller;
    SignalingClient& told = host_ends ? controller : host;
    auto end = rt.block_on(ending.await_signaling_task());
    EXPECT_TRUE(end.has_value()) << display_message(end.error());
    EXPECT_TRUE(gone(host_ends ? "host" : "controller", reason));
    auto told_end = rt.block_on(support::with_timeout(30s, told.await_signaling_task()));
    ASSERT_TRUE(told_end.has_value()) << "the peer was not told";
    EXPECT_TRUE(*told_end) << display_message(told_end->error());
    EXPECT_EQ(told.end_reason(), "远端信令 CLOSE: " + reason);
  }
}

// A peer that closes its connection ends the session with what it said there, half a second
// later; a CLOSE of its own on signaling, which comes the long way round, still gives the
// reason when it arrives within that time (which stands still here).
TEST(SignalingClientMeeting, APeersCloseOfTheConnectionEndsTheSessionWithItsWord) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const std::string abort = "对端中止了 SCTP 关联（ABORT: Close called）";
  // The first turn lets the half second run out, so the connection's own word is the reason. The
  // second sends a CLOSE inside that time, and the CLOSE takes precedence.
  for (const bool with_close : {false, true}) {
    SCOPED_TRACE(with_close ? "and a CLOSE on signaling" : "alone");
    const auto tickets = meet(rt, server, with_close ? 0x3E : 0x3F);
    FakePeers peers;
    SignalingClientSeams seams;
    seams.peer_factory = peers.factory();
    support::VirtualTime time;
    auto [host, controller] = connect_and_hand_over(rt, tickets, seams);
    const auto made = peers.all();
    ASSERT_EQ(made.size(), 2u);
    auto host_peer = made[0]->role() == SignalingRole::Host ? made[0] : made[1];
    const int before = host_peer->states_taken.load();
    host_peer->end_by_peer(abort);
    // Makes sure the host has taken the end of the connection before anything else happens.
    // Otherwise the advance could pass before the half second has begun, or the CLOSE could arrive
    // first and the test would not show which reason wins.
    ASSERT_TRUE(velmar::testing::eventually([&] { return host_peer->states_taken.load() > before; }, 10s));
    if (with_close) {
      // The virtual time is not moved in this branch, so the wait cannot run out while the CLOSE
      // is on its way through the hub.
      auto closed = rt.block_on(support::with_timeout(10s, controller.close("user_requested")));
      ASSERT_TRUE(closed && *closed);
    } else {
      time.advance(500ms);
    }
    auto end = rt.block_on(host.await_signaling_task());
    ASSERT_TRUE(end.has_value()) << display_message(end.error());
    EXPECT_EQ(host.end_reason(),
              with_close ? "远端信令 CLOSE: user_requested" : "WebRTC PeerConnection 已关闭: " + abort);
  }
}

// A host from whose connection nothing arrives for longer than the silence limit takes its
// peer for gone; the controller, whose signaling is still up, reads why in the host's CLOSE
// (instead of meeting an ERROR about a host that left at its next heartbeat).
TEST(SignalingClientMeeting, APeerTakenForGoneIsToldWhyOnSignaling) {
  // Runs in real time, without a VirtualTime, so the silence limit of 8 s really passes; the 30 s
  // limits below leave room for it.
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x3C);
  support::ScopedLogCapture logs;
  FakePeers peers;
  // Has to be set before the factory makes the peers. Only the host's side goes quiet, so the
  // controller finds no reason of its own to end and depends on being told.
  peers.silent_to_host = true;
  SignalingClientSeams seams;
  seams.peer_factory = peers.factory();
  auto [host, controller] = connect_and_hand_over(rt, tickets, seams);
  const std::string reason = "超过 8 秒未收到远端 WebRTC 数据";
  auto host_end = rt.block_on(support::with_timeout(30s, host.await_signaling_task()));
  ASSERT_TRUE(host_end && *host_end);
  EXPECT_EQ(host.end_reason(), reason);
  auto controller_end = rt.block_on(support::with_timeout(30s, controller.await_signaling_task()));
  ASSERT_TRUE(controller_end.has_value()) << "the controller was not told";
  EXPECT_TRUE(*controller_end) << display_message(controller_end->error());
  EXPECT_EQ(controller.end_reason(), "远端信令 CLOSE: " + reason);
}

// Host and controller connected through the hub, the controller giving its direct path 1 s
// before it falls back to the relay it is given, if any.
std::pair<SignalingClient, SignalingClient> connect_with_a_short_direct_limit(support::Runtime& rt,
                                                                              const Tickets& tickets,
                                                                              const SignalingClientSeams& seams,
                                                                              std::optional<IceServerConfig> turn) {
  auto host = must_have(rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host), seams)));
  auto options = options_for(tickets.controller, SignalingRole::Controller);
  // Shortens the controller's limit and leaves the host's as it was, since the controller is the
  // side that starts the fall-back. The limit cannot go much lower: the option checks refuse 999
  // ms.
  options.direct_connection_timeout = 1s;
  // The relay is added to the servers that the ticket brought; without one that list stays as it
  // is.
  if (turn) options.transport.ice_servers.push_back(std::move(*turn));
  auto controller = must_have(rt.block_on(connect_signaling(std::move(options), seams)));
  return {std::move(host), std::move(controller)};
}

TEST(SignalingClientMeeting, SlowDirectPathFallsBackToARelayReportedAsRelayed) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x34);
  support::ScopedLogCapture logs;

  // Direct transports never connect; the relay-only ones of the fall-back do.
  SignalingClientSeams seams;
  seams.peer_factory = &make_fake_peer_connecting_on_relay;
  // The TURN entry is what makes a fall-back possible at all. The relay-only fake peers connect
  // without talking to a server at that address.
  auto [host, controller] =
      connect_with_a_short_direct_limit(rt, tickets, seams, IceServerConfig{{"turn:127.0.0.1:3478"}, "user", "secret"});

  auto c = rt.block_on(support::with_timeout(20s, controller.take_data_channels()));
  auto h = rt.block_on(support::with_timeout(20s, host.take_data_channels()));
  ASSERT_TRUE(c && *c) << display_message(c->error());
  ASSERT_TRUE(h && *h) << display_message(h->error());
  EXPECT_TRUE(saw_state(rt, controller, SignalingSessionState::Connected, TransportPath::Relay));
  EXPECT_TRUE(saw_state(rt, host, SignalingSessionState::Connected, TransportPath::Relay));
  const auto lines = logs.sink().texts("velmar_lib::remote_control::signaling_client");
  // Exactly one line: the controller gives up the direct path once, after its 1000 ms, and does
  // not repeat the fall-back.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "远程连接阶段: role=controller stage=direct_fallback_timeout timeout_ms=1000"),
            1);

  auto closed = rt.block_on(support::with_timeout(10s, controller.close("relay_done")));
  ASSERT_TRUE(closed && *closed) << display_message(closed->error());
  auto host_end = rt.block_on(support::with_timeout(10s, host.await_signaling_task()));
  ASSERT_TRUE(host_end && *host_end) << display_message(host_end->error());
}

// Without a TURN server there is no relay to fall back to: a slow direct path is waited for (within
// the data channels' own limit), not given up for a fall-back that could only fail, and taken
// when it comes up, here four times the direct limit after the descriptions.
TEST(SignalingClientMeeting, WithoutATurnServerASlowDirectPathIsWaitedForAndTaken) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x3B);
  support::ScopedLogCapture logs;
  FakePeers peers;
  // Real time again: the path comes up after 4 s, well past the 1 s limit of the controller.
  peers.connects_after = 4s;
  SignalingClientSeams seams;
  seams.peer_factory = peers.factory();
  auto [host, controller] = connect_with_a_short_direct_limit(rt, tickets, seams, std::nullopt);

  // Three times the direct limit: still waiting.
  auto taking = support::spawn(rt.executor(), controller.take_data_channels());
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(taking.finished()) << "the wait ended before the direct path came up";
  // The direct path comes up: its channels are handed over, on both sides, as direct.
  auto c = rt.block_on(support::with_timeout(20s, taking.join()));
  // Three layers this time: the time limit, the join of the spawned task, and the outcome of
  // taking the channels, which the next line checks.
  ASSERT_TRUE(c && *c) << "no channels once the direct path came up";
  ASSERT_TRUE(**c) << display_message((**c).error());
  auto h = rt.block_on(support::with_timeout(20s, host.take_data_channels()));
  ASSERT_TRUE(h && *h) << (h ? display_message(h->error()) : "no channels at the host");
  EXPECT_TRUE(saw_state(rt, controller, SignalingSessionState::Connected, TransportPath::Direct));
  EXPECT_TRUE(saw_state(rt, host, SignalingSessionState::Connected, TransportPath::Direct));
  const auto made = peers.all();
  // Two peers in total, one per side, and none of them relay-only: a fall-back would have made
  // further ones.
  EXPECT_EQ(made.size(), 2u);
  EXPECT_TRUE(std::ranges::none_of(made, [](const auto& peer) { return peer->relay_only(); }));
  const auto lines = logs.sink().texts("velmar_lib::remote_control::signaling_client");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "远程连接阶段: role=controller stage=direct_fallback_timeout timeout_ms=1000"),
            0);
  (void)rt.block_on(support::with_timeout(10s, controller.close("test_done")));
  (void)rt.block_on(support::with_timeout(10s, host.await_signaling_task()));
}

// A server lost after the hand-over only detaches signaling from the session; the stage line
// names each side "Controller" or "Host".
TEST(SignalingClientMeeting, AServerLostAfterTheHandOverDetachesSignaling) {
  // The runtime is in an optional as well, because this test takes away the server together with
  // the runtime its hub lives on.
  std::optional<support::Runtime> hub_runtime(std::in_place, 1);
  std::optional<rendezvous_server::testing::TestServer> server(std::in_place, hub_options(*hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, *server, 0x36);
  support::ScopedLogCapture logs;
  SignalingClientSeams seams;
  seams.peer_factory = &make_fake_peer;
  auto host = rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host), seams));
  ASSERT_TRUE(host.has_value()) << display_message(host.error());
  auto controller = rt.block_on(connect_signaling(options_for(tickets.controller, SignalingRole::Controller), seams));
  ASSERT_TRUE(controller.has_value()) << display_message(controller.error());
  // Both sides must have their channels before the server goes, since only then does its loss
  // count as a detachment.
  auto h = rt.block_on(support::with_timeout(10s, host->take_data_channels()));
  auto c = rt.block_on(support::with_timeout(10s, controller->take_data_channels()));
  ASSERT_TRUE(h && *h) << display_message(h->error());
  ASSERT_TRUE(c && *c) << display_message(c->error());

  // The server goes first, as its hub still uses the executor of the runtime.
  server.reset();
  hub_runtime.reset();
  // Matches up to the reason and leaves its text open, because that depends on how the connection
  // broke.
  const auto detached = [&](std::string_view role) {
    const std::string prefix =
        "远程连接阶段: role=" + std::string(role) + " stage=signaling_detached_after_data_channels reason=";
    for (const auto& line : logs.sink().texts("velmar_lib::remote_control::signaling_client"))
      if (line.starts_with(prefix)) return true;
    return false;
  };
  // The result of the wait is not used; the expectations after it say which of the two sides is
  // missing.
  eventually([&] { return detached("Controller") && detached("Host"); }, 20s);
  EXPECT_TRUE(detached("Controller"));
  EXPECT_TRUE(detached("Host"));
  // Other stage lines write the role in lower case, so this pins the different spelling of this
  // one.
  EXPECT_FALSE(detached("controller") || detached("host"));
  (void)rt.block_on(support::with_timeout(10s, controller->close("test_done")));
  (void)rt.block_on(support::with_timeout(10s, host->close("test_done")));
}

TEST(SignalingClientHandle, OneUseOperationsAndADroppedHandle) {
  support::Runtime hub_runtime(1);
  rendezvous_server::testing::TestServer server(hub_options(hub_runtime));
  support::Runtime rt(2);
  const auto tickets = meet(rt, server, 0x35);
  support::ScopedLogCapture logs;

  SignalingClientSeams seams;
  seams.peer_factory = &make_fake_peer;
  auto host = rt.block_on(connect_signaling(options_for(tickets.host, SignalingRole::Host), seams));
  ASSERT_TRUE(host.has_value()) << display_message(host.error());
  // The host sends video and receives none, so it has no remote track to wait for and gets an
  // error at once.
  auto no_track = rt.block_on(host->wait_remote_video_track());
  ASSERT_FALSE(no_track.has_value());
  EXPECT_EQ(display_message(no_track.error()), "remote video track unavailable: 视频轨道订阅已被获取或当前角色不支持");
  EXPECT_FALSE(host->media_stall_sender());
  // The first call hands the feedback over; after that the client has none left to give.
  EXPECT_NE(host->take_video_feedback(), nullptr);
  EXPECT_EQ(host->take_video_feedback(), nullptr);
  {
    // Lives in a scope of its own so that its destructor runs while the host is still connected.
    auto controller = rt.block_on(connect_signaling(options_for(tickets.controller, SignalingRole::Controller), seams));
    ASSERT_TRUE(controller.has_value()) << display_message(controller.error());
    EXPECT_TRUE(controller->media_stall_sender());
    auto c = rt.block_on(support::with_timeout(10s, controller->take_data_channels()));
    ASSERT_TRUE(c && *c) << display_message(c->error());
    EXPECT_EQ((**c).file->label(), "remote-file");
    auto h = rt.block_on(support::with_timeout(10s, host->take_data_channels()));
    ASSERT_TRUE(h && *h) << display_message(h->error());
  }  // dropped without a close: its task says why and ends by itself

  // The host was never closed by the test: its task ends without an error because of what the
  // dropped controller sent.
  auto host_end = rt.block_on(support::with_timeout(10s, host->await_signaling_task()));
  ASSERT_TRUE(host_end && *host_end) << display_message(host_end->error());
  const auto lines = logs.sink().texts("velmar_lib::remote_control::signaling_client");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "远端信令发送 CLOSE: reason=client_handle_dropped"), lines.end());
  // The one-time rule outlasts the session: after its end the answer is still that the channels
  // were taken, not that the session is over.
  auto again = rt.block_on(host->take_data_channels());
  EXPECT_EQ(display_message(again.error()), "远控数据通道不可用: 数据通道已被获取");
}

}  // namespace
}  // namespace velmar::remote_control
