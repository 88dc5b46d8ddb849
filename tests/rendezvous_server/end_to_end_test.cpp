// The rendezvous client and the local server together, over real HTTP on 127.0.0.1.

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "testing/eventually.hpp"
#include "testing/test_server.hpp"

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
namespace rc = remote_control;

// One timeout value feeds both the endpoint and the HTTP client, so the two cannot disagree. A
// route that does not parse throws from value() before any request is sent.
rc::RendezvousClient client_for(unsigned short port, const std::string& route, std::uint64_t timeout_seconds) {
  auto url = domain::parse_rendezvous_endpoint("http://127.0.0.1:" + std::to_string(port) + route, timeout_seconds, 0);
  auto http = rc::build_rendezvous_http_client(timeout_seconds, 0);
  return rc::RendezvousClient{std::move(url.value()), std::move(http.value())};
}

namespace websocket = boost::beast::websocket;

// Opens the signaling WebSocket with the ticket's token; gives the upgrade status and, after
// a 101, the first message (when asked to wait for one).
std::pair<int, std::string> join_signaling(support::Runtime& rt, unsigned short port, const std::string& session_id,
                                           const std::string& role, const std::string& token,
                                           websocket::stream<boost::beast::tcp_stream>& ws, bool read_first = true) {
  // The coroutine receives everything as parameters instead of captures, so the target and token
  // strings live in its own frame across each suspension. The stream is only referenced and stays
  // with the caller, who goes on using it after the join. The 10 s limit covers connect, handshake
  // and first read together.
  auto r = rt.block_on(support::with_timeout(
      10s,
      [](websocket::stream<boost::beast::tcp_stream>& ws, unsigned short port, std::string target, std::string token,
         bool read_first) -> support::Awaitable<std::pair<int, std::string>> {
        namespace asio = boost::asio;
        co_await boost::beast::get_lowest_layer(ws).async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        // The decorator runs while the upgrade request is being built, so it has to be set before
        // the handshake; otherwise the request would go out without the token.
        ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
          req.set(boost::beast::http::field::authorization, "Bearer " + token);
        }));
        websocket::response_type res;
        // as_tuple turns a refused upgrade into a value instead of an exception. The HTTP response
        // is still filled in, which is how a 401 gets back to the caller.
        auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::pair{static_cast<int>(res.result_int()), std::string()};
        // A peer that joins first gets no message until the other one arrives, so a caller that
        // joins both sides in sequence has to skip this read for the first or it would run into
        // the time limit.
        if (!read_first) co_return std::pair{101, std::string()};
        boost::beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable);
        co_return std::pair{101, boost::beast::buffers_to_string(buf.data())};
      }(ws, port, "/v1/signaling/ws?sessionId=" + session_id + "&role=" + role, token, read_first)));
  // A status of -1 marks a join that ran out of time, which no HTTP status can be mistaken for.
  return r.value_or(std::pair{-1, std::string()});
}

// The next message on an open WebSocket; nothing when the connection ended. Waits at most
// `limit` (then the stream is no longer usable).
std::optional<std::string> next_message(support::Runtime& rt, websocket::stream<boost::beast::tcp_stream>& ws,
                                        std::chrono::milliseconds limit) {
  auto r = rt.block_on(support::with_timeout(
      limit, [](websocket::stream<boost::beast::tcp_stream>& ws) -> support::Awaitable<std::optional<std::string>> {
        boost::beast::flat_buffer buf;
        // A closed or broken connection arrives here as an error code and becomes an empty result,
        // not an exception.
        auto [ec, n] = co_await ws.async_read(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return boost::beast::buffers_to_string(buf.data());
      }(ws)));
  // A timeout gives a marker text instead of an empty result. A test that expects the connection
  // to end therefore fails when the server merely stays silent.
  return r ? *r : std::optional<std::string>("(no message within the limit)");
}

// A host of a real key listens, a controller resolves its code: both roles' tickets.
struct IssuedTickets {
  rc::ValidatedRendezvousTicket host;
  rc::ValidatedRendezvousTicket controller;
};
// Runs the whole exchange for one device: heartbeat, listen, resolve. The seed byte is repeated 32
// times to form the key, so different seeds give different devices and two calls on one server do
// not compete for one listener.
IssuedTickets issue_tickets(testing::TestServer& server, support::Runtime& clients, std::uint8_t seed) {
  auto key = std::move(domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, seed)).value());
  // Presence and listeners are looked up by this code on the server, so the test derives it to
  // watch for its own host.
  const auto device_code = domain::derive_device_code(key.device_id()).value();
  // The context points to the local key and to the server's clock instead of owning them, so both
  // have to outlive the listen call running on the other thread.
  rc::HostListenContext host{client_for(server.port(), "/v1/rendezvous/host/listen", 25),
                             rc::HostListenIdentity{&key, key.device_id(), key.public_key_text(), "测试主机", "linux"},
                             &server.clock()};
  const auto heartbeat_url = rc::heartbeat_url_from_listen_url(host.client.endpoint).value();
  EXPECT_TRUE(clients.block_on(rc::host_heartbeat_once(host, heartbeat_url)).has_value());
  // The listen call does not return until a controller resolves the code or the server's wait
  // ends, so it needs a thread of its own while this one resolves.
  auto listening = std::async(std::launch::async, [&] { return clients.block_on(rc::host_listen_once(host)); });
  // With the listener already registered, the resolve finds it directly and does not depend on the
  // grace time given to hosts that listen late.
  eventually([&] { return server.state().listeners().contains(device_code); }, 5s);
  const auto controller = client_for(server.port(), "/v1/rendezvous/resolve", 10);
  rc::RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = "ed25519-sha256:end-to-end-controller";
  request.mode = domain::RemoteMode::View;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::View, false);
  // The server's clock is passed in because the ticket's expiry is counted on test time, which is
  // unrelated to the system clock.
  auto resolved = clients.block_on(rc::resolve_rendezvous_ticket(controller, request, server.clock()));
  // Collected before the result is judged, so the background call no longer uses the local key and
  // context when this function returns or throws.
  auto outcome = listening.get();
  if (!resolved || !std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome))
    throw std::runtime_error("no tickets issued");
  return IssuedTickets{std::move(std::get<rc::ValidatedRendezvousTicket>(outcome)), std::move(*resolved)};
}

// Follows one session from heartbeat to paired WebSockets. The steps are written out instead of
// using issue_tickets because the state between them is checked as well.
TEST(RendezvousEndToEnd, HostAndControllerMeetOnOneTicketEachWithItsOwnToken) {
  testing::TestServerOptions options;
  // Long enough for the resolve to arrive while the host still waits, yet below the host client's
  // 25 s timeout, so an unanswered wait is ended by the server and not by the client.
  options.listen_wait = 10s;
  // Declared before the server and so destroyed after it: the hub runs on this executor for as
  // long as the server may hand it connections.
  support::Runtime hub_runtime(1);
  options.signaling =
      rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub_runtime.executor()));
  testing::TestServer server(options);
  support::Runtime clients(2);
  auto key = std::move(domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, 0x42)).value());
  const auto device_code = domain::derive_device_code(key.device_id()).value();

  rc::HostListenContext host{client_for(server.port(), "/v1/rendezvous/host/listen", 25),
                             rc::HostListenIdentity{&key, key.device_id(), key.public_key_text(), "测试主机", "linux"},
                             &server.clock()};
  const auto heartbeat_url = rc::heartbeat_url_from_listen_url(host.client.endpoint).value();
  ASSERT_TRUE(clients.block_on(rc::host_heartbeat_once(host, heartbeat_url)).has_value());
  // The heartbeat alone makes the device present; no listener exists yet.
  EXPECT_TRUE(server.state().presence().present(device_code));

  auto listening = std::async(std::launch::async, [&] { return clients.block_on(rc::host_listen_once(host)); });
  eventually([&] { return server.state().listeners().contains(device_code); }, 5s);

  const auto controller = client_for(server.port(), "/v1/rendezvous/resolve", 10);
  rc::RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = "ed25519-sha256:end-to-end-controller";
  request.mode = domain::RemoteMode::RequestControl;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  auto resolved = clients.block_on(rc::resolve_rendezvous_ticket(controller, request, server.clock()));
  ASSERT_TRUE(resolved.has_value()) << display_message(resolved.error());
  // The successful resolve is what completes the listen call, so this returns promptly.
  auto outcome = listening.get();
  auto* hosted = std::get_if<rc::ValidatedRendezvousTicket>(&outcome);
  // The outcome can also be an error text or an idle round; the message tells the two apart.
  ASSERT_NE(hosted, nullptr) << (std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                                              : "idle");

  EXPECT_EQ(hosted->ticket_id, resolved->ticket_id);
  EXPECT_EQ(hosted->session_id, resolved->session_id);
  // Everything else in the ticket is shared; the token alone tells the two sides apart.
  EXPECT_NE(hosted->bearer_token, resolved->bearer_token);
  EXPECT_EQ(hosted->signaling_endpoint, resolved->signaling_endpoint);
  EXPECT_EQ(hosted->expires_at, resolved->expires_at);
  EXPECT_EQ(hosted->mode, domain::RemoteMode::RequestControl);
  // The comparison below takes no end for its second range, so unequal sizes must stop the test
  // before it could read past the shorter nonce.
  ASSERT_EQ(hosted->nonce.size(), resolved->nonce.size());
  EXPECT_TRUE(std::equal(hosted->nonce.bytes().begin(), hosted->nonce.bytes().end(), resolved->nonce.bytes().begin()));
  EXPECT_EQ(resolved->host_device_id, key.device_id());
  // The role is not passed in: the server finds it from the session and token, which is what later
  // lets it refuse a token used for the other role.
  EXPECT_EQ(server.state().signaling_tickets().admits(resolved->session_id, resolved->bearer_token, testing::kTestNow),
            rc::SignalingRole::Controller);
  EXPECT_EQ(server.state().signaling_tickets().admits(hosted->session_id, hosted->bearer_token, testing::kTestNow),
            rc::SignalingRole::Host);

  // Both sides join the hub with the ticket's token; the second join announces the pair.
  {
    support::Runtime ws_rt(2);
    // Each attempt gets its own stream, so a refused handshake leaves nothing behind for the next
    // one. The streams are declared after their runtime and therefore go away before it.
    websocket::stream<boost::beast::tcp_stream> host_ws(ws_rt.io()), controller_ws(ws_rt.io()), forged_ws(ws_rt.io());
    EXPECT_EQ(join_signaling(ws_rt, server.port(), resolved->session_id, "host", std::string(43, 'x'), forged_ws).first,
              401);
    // Neither peer can take the other's place: each token opens its own role only.
    websocket::stream<boost::beast::tcp_stream> as_host(ws_rt.io()), as_controller(ws_rt.io());
    EXPECT_EQ(join_signaling(ws_rt, server.port(), resolved->session_id, "host", resolved->bearer_token, as_host).first,
              401);
    EXPECT_EQ(
        join_signaling(ws_rt, server.port(), hosted->session_id, "controller", hosted->bearer_token, as_controller)
            .first,
        401);
    // The host's join reads its first message, which is sent only once the controller is there. On
    // this thread it would block the very join it waits for.
    auto host_join = std::async(std::launch::async, [&] {
      return join_signaling(ws_rt, server.port(), hosted->session_id, "host", hosted->bearer_token, host_ws);
    });
    // Gives the host time to reach the hub, so that the controller's join is the one that
    // completes the pair.
    std::this_thread::sleep_for(100ms);
    auto controller_join =
        join_signaling(ws_rt, server.port(), resolved->session_id, "controller", resolved->bearer_token, controller_ws);
    EXPECT_EQ(controller_join.first, 101);
    // Each side is told its own role and its peer's, so the two messages mirror each other.
    EXPECT_EQ(controller_join.second, R"({"type":"SESSION_READY","sessionId":")" + resolved->session_id +
                                          R"(","role":"controller","peerRole":"host"})");
    auto host_joined = host_join.get();
    EXPECT_EQ(host_joined.first, 101);
    EXPECT_EQ(host_joined.second, R"({"type":"SESSION_READY","sessionId":")" + resolved->session_id +
                                      R"(","role":"host","peerRole":"controller"})");
    // The error_code overload keeps a connection that is already gone from throwing during
    // cleanup. The sockets are closed directly, without a WebSocket closing handshake.
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(host_ws).socket().close(ec);
    boost::beast::get_lowest_layer(controller_ws).socket().close(ec);
    ws_rt.shutdown();
  }

  // An unknown code is refused at once with the service's own code.
  request.device_code = "000000001";
  auto offline = clients.block_on(rc::resolve_rendezvous_ticket(controller, request, server.clock()));
  ASSERT_FALSE(offline.has_value());
  // The client keeps the service's code and HTTP status in its error, so callers can tell an
  // offline host from other refusals.
  EXPECT_EQ(offline.error().kind(), domain::RendezvousClientError::Kind::ServiceRejected);
  EXPECT_EQ(offline.error().code(), "HOST_OFFLINE");
  EXPECT_EQ(offline.error().status(), 404);
  clients.shutdown();
}

TEST(RendezvousEndToEnd, ASignalingConnectionWithoutItsPeerEndsOnceItsTicketExpired) {
  testing::TestServerOptions options;
  options.listen_wait = 10s;
  support::Runtime hub_runtime(1);
  options.signaling =
      rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub_runtime.executor()));
  testing::TestServer server(options);
  support::Runtime clients(2);
  // The clock is not moved between the two calls, so both pairs of tickets expire in the same
  // second. One clock step later puts both past expiry, leaving the presence of a peer as the
  // difference between them.
  const auto alone = issue_tickets(server, clients, 0x51);
  const auto paired = issue_tickets(server, clients, 0x52);

  support::Runtime ws_rt(2);
  websocket::stream<boost::beast::tcp_stream> lone_ws(ws_rt.io()), host_ws(ws_rt.io()), controller_ws(ws_rt.io());
  // The first message is not awaited: no host joins this session, so none would come.
  ASSERT_EQ(join_signaling(ws_rt, server.port(), alone.controller.session_id, "controller",
                           alone.controller.bearer_token, lone_ws, false)
                .first,
            101);
  ASSERT_EQ(
      join_signaling(ws_rt, server.port(), paired.host.session_id, "host", paired.host.bearer_token, host_ws, false)
          .first,
      101);
  ASSERT_EQ(join_signaling(ws_rt, server.port(), paired.controller.session_id, "controller",
                           paired.controller.bearer_token, controller_ws)
                .first,
            101);
  // Takes the host's ready message off the stream. Left unread, it would be returned in place of
  // the offer at the end.
  EXPECT_TRUE(next_message(ws_rt, host_ws, 5s)->find("SESSION_READY") != std::string::npos);

  // Past the expiry second the lone connection is closed; the paired ones go on.
  server.clock().set(std::chrono::system_clock::time_point(std::chrono::seconds(paired.controller.expires_at + 1)));
  // The ticket time jumps, but the server still has to notice it in real time, hence the generous
  // limit. An empty result means a real close, since a timeout would return the marker text.
  EXPECT_EQ(next_message(ws_rt, lone_ws, 10s), std::nullopt);  // closed by the server

  // Without this pause the offer could get through before the expiry was looked at, and the test
  // would prove nothing about paired connections.
  std::this_thread::sleep_for(1500ms);  // the paired connections' checks came and went
  const std::string offer =
      R"({"type":"OFFER","sessionId":")" + paired.controller.session_id + R"(","sdp":"v=0","sentAtMs":1})";
  // The text is taken by value because the write refers to its bytes until it completes; the
  // coroutine frame keeps them alive.
  ws_rt.block_on([](websocket::stream<boost::beast::tcp_stream>& ws, std::string text) -> support::Awaitable<void> {
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  }(controller_ws, offer));
  // The offer arrives byte for byte as sent, so the relay works after expiry and does not rewrite
  // messages.
  EXPECT_EQ(next_message(ws_rt, host_ws, 5s), offer);
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(host_ws).socket().close(ec);
  boost::beast::get_lowest_layer(controller_ws).socket().close(ec);
  ws_rt.shutdown();
  clients.shutdown();
}

}  // namespace
}  // namespace velmar::rendezvous_server
