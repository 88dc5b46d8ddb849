/*
 * Drives a running rendezvous server through real sockets: routing, malformed requests, time
 * limits, the connection cap and the admission of signaling requests. Ping serves as the probe,
 * since a client that gets exactly kPing back shows that the server still works after whatever
 * came before. HttpClient sends the well-formed requests, while raw_exchange, stalled_exchange and
 * HeldConnection send broken, partial or silent ones. For signaling, a RecordingEndpoint takes the
 * hub's place and keeps what admission passed on, and the tests fill the server's ticket table
 * directly instead of going through a resolve.
 */
#include "rendezvous_server/router.hpp"

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "rendezvous_server/signaling_admission.hpp"
#include "support/json.hpp"
#include "testing/eventually.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using testing::kTestNow;
using testing::TestServer;
using velmar::testing::eventually;
using velmar::testing::HttpClient;
using verb = velmar::testing::http::verb;

// Compared byte for byte, so field order matters. HeldConnection::wait also stops at this text; if
// it no longer matched the server's answer, those waits would run to their limits.
constexpr const char* kPing = R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})";

// An empty type leaves the Content-Type header out altogether. Content-Length always fits the body
// given, so a test that wants a short body cuts the finished string.
std::string post_raw(const std::string& target, const std::string& body, const std::string& type = "application/json") {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!type.empty()) req += "Content-Type: " + type + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends a body of spaces with no Content-Length, so the server can find it too long only by
// counting what arrives. A total of 20000 becomes four chunks of 4096 and one of 3616.
std::string chunked_post(const std::string& target, std::size_t total) {
  std::string req =
      "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < total; sent += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, total - sent);
    char size[16];
    // Chunk sizes are written in hexadecimal: 4096 gives "1000" and 3616 gives "e20". As n is at
    // most 4096, the buffer of 16 is ample.
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    req += size + std::string(n, ' ') + "\r\n";
  }
  // The chunk of size zero ends the body.
  return req + "0\r\n\r\n";
}

// Spaces after a JSON value are allowed, so the request keeps its meaning at any length. The size
// must not be below that of the bare body, or the unsigned subtraction wraps around.
std::string padded_resolve(std::size_t size) {
  auto body = testing::resolve_body("123456789");
  body.append(size - body.size(), ' ');
  return body;
}

TEST(RendezvousRouter, RoutesMethodsAndThePrefix) {
  TestServer server;
  HttpClient client(server.port());
  auto ping = client.send(verb::get, "/v1/ping?anything=1");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.content_type, "application/json");
  EXPECT_EQ(ping.body, kPing);
  EXPECT_TRUE(ping.keep_alive);
  // The prefix is required and a trailing slash makes another path, so both give 404; a known path
  // with the wrong method gives 405.
  EXPECT_EQ(client.send(verb::get, "/ping").status, 404);
  EXPECT_EQ(client.send(verb::get, "/v1/ping/").status, 404);
  EXPECT_EQ(client.send(verb::post, "/v1/ping", "{}").status, 405);
  EXPECT_EQ(client.send(verb::get, "/v1/rendezvous/resolve").status, 405);
  EXPECT_EQ(client.send(verb::put, "/v1/rendezvous/host/listen", "{}").status, 405);
  // Ping answers the same with a body, and the connection still serves the next request.
  EXPECT_EQ(client.send(verb::get, "/v1/ping", "ignored").body, kPing);
  // Had the ignored body been left unread on the connection, its bytes would be taken for the
  // start of this request.
  EXPECT_EQ(client.send(verb::get, "/v1/ping").body, kPing);
}

TEST(RendezvousRouter, MalformedRequestsGetTheirAnswerAndTheServerKeepsServing) {
  TestServer server;
  // The filler of 9000 bytes alone exceeds the 8192 allowed for the header.
  const std::string big_header = "GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;  // empty: the server closes without an answer
    std::string body_part;
  };
  // The bodies of 16,385 and 16,384 bytes mark the two sides of the limit: the larger is refused
  // with 413, the other gets as far as the lookup and its 404. Text that is not one complete JSON
  // value gives 400, and so does nesting 200 deep although its brackets match. JSON that parses
  // but does not fit the request type gives 422 and names the field.
  const Case cases[] = {
      {"not http", "hello there\r\n\r\n", "HTTP/1.1 400", ""},
      {"unknown method", "BREW /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", ""},
      {"header over 8 KiB", big_header, "HTTP/1.1 431", ""},
      {"text/plain body", post_raw("/v1/rendezvous/resolve", testing::resolve_body("123456789"), "text/plain"),
       "HTTP/1.1 415", "Expected request with `Content-Type: application/json`"},
      {"no content type", post_raw("/v1/rendezvous/resolve", testing::resolve_body("123456789"), ""), "HTTP/1.1 415",
       ""},
      {"body of 16,385 bytes", post_raw("/v1/rendezvous/resolve", padded_resolve(16385)), "HTTP/1.1 413",
       "Failed to buffer the request body: length limit exceeded"},
      {"chunked body over the limit", chunked_post("/v1/rendezvous/resolve", 20000), "HTTP/1.1 413",
       "length limit exceeded"},
      {"body of 16,384 bytes reaches the handler", post_raw("/v1/rendezvous/resolve", padded_resolve(16384)),
       "HTTP/1.1 404", "HOST_OFFLINE"},
      {"body shorter than announced",
       "POST /v1/rendezvous/resolve HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
       "50\r\n\r\n{}",
       "HTTP/1.1 400", "Failed to buffer the request body: "},
      {"truncated JSON", post_raw("/v1/rendezvous/resolve", R"({"deviceCode":)"), "HTTP/1.1 400",
       "Failed to parse the request body as JSON: "},
      {"trailing text", post_raw("/v1/rendezvous/resolve", testing::resolve_body("123456789") + "{}"), "HTTP/1.1 400",
       "Failed to parse the request body as JSON: "},
      {"null field",
       post_raw(
           "/v1/rendezvous/resolve",
           R"({"deviceCode":null,"controllerDeviceId":"c","mode":"view","requestedCapabilities":[],"protocolVersion":1})"),
       "HTTP/1.1 422", "`deviceCode`"},
      {"duplicate field", post_raw("/v1/rendezvous/resolve", R"({"deviceCode":"1","deviceCode":"2"})"), "HTTP/1.1 422",
       "`deviceCode`"},
      {"missing field", post_raw("/v1/rendezvous/host/listen", R"({"hostDeviceId":"x"})"), "HTTP/1.1 422",
       "missing field `hostPublicKey`"},
      {"deeply nested", post_raw("/v1/rendezvous/resolve", std::string(200, '[') + std::string(200, ']')),
       "HTTP/1.1 400", ""},
  };
  for (const auto& c : cases) {
    auto answer = velmar::testing::raw_exchange(server.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 200);
    // An empty body_part is found in any answer, so those cases check the status line alone.
    EXPECT_NE(answer.find(c.body_part), std::string::npos) << c.name << ": " << answer.substr(0, 400);
    // Uses a connection of its own, because the one that carried the bad request may have been
    // closed.
    HttpClient next(server.port());
    EXPECT_EQ(next.send(verb::get, "/v1/ping").body, kPing) << "after " << c.name;
  }
}

TEST(RendezvousRouter, SlowClientsAreCutOffAndOthersStillServed) {
  TestServer server;
  // In the second entry the header takes 102 bytes, so the cut at 120 leaves 18 of the 100
  // announced body bytes, and the server waits for the rest.
  const std::string stalls[] = {
      "GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Part",                              // header never ends
      post_raw("/v1/rendezvous/resolve", std::string(100, ' ')).substr(0, 120),  // body never ends
      "",                                                                        // connects, says nothing
  };
  for (const auto& bytes : stalls) {
    // The 10 s are the client's patience; the server's own limits must run out before that for the
    // test to pass.
    auto r = velmar::testing::stalled_exchange(server.port(), bytes, 10s);
    EXPECT_TRUE(r.closed_by_server) << bytes;
    EXPECT_EQ(HttpClient(server.port()).send(verb::get, "/v1/ping").body, kPing);
  }
}

// A connection that the test keeps open and looks at without blocking the server.
class HeldConnection {
 public:
  // connect() can return before the server has accepted the connection, which is why tests that
  // depend on the server's view of it pause afterwards.
  explicit HeldConnection(unsigned short port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // Takes any bytes, including part of a request, and returns once they have all been written.
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // What arrives within the limit; closed when the server ended the connection.
  velmar::testing::StalledResult wait(std::chrono::milliseconds limit) {
    velmar::testing::StalledResult out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      // Worked out anew in each round, so the limit covers the whole call and not each read.
      // Leaving at zero or below also keeps a negative timeout from poll, which would wait without
      // end.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      // A timeout and a poll error both end the wait with closed_by_server still false.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      const auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      // Zero means the server closed in the normal way, a negative result that the read failed, as
      // after a reset; both count as closed.
      if (n <= 0) {
        out.closed_by_server = true;
        break;
      }
      out.received.append(buf, static_cast<std::size_t>(n));
      // A kept-alive connection sends nothing after its answer, so without this stop the call
      // would last the full limit. The search runs over all bytes so far, since the answer may
      // arrive in pieces.
      if (out.received.find(kPing) != std::string::npos) break;
    }
    return out;
  }

 private:
  // Must be declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// The time limits are set far longer than these tests run, so a connection closed by the server
// was closed because of the cap and not for being slow.
testing::TestServerOptions capped_at(std::size_t connections) {
  testing::TestServerOptions options;
  options.limits.max_connections = connections;
  options.limits.header_timeout = 30s;
  options.limits.idle_timeout = 60s;
  return options;
}

TEST(RendezvousServer, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  TestServer server(capped_at(4));
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  // The oldest connection has a request in progress; three after it have sent nothing.
  HeldConnection partial(server.port());
  // The request line without the end of the header is enough to make this connection count as
  // busy.
  partial.send("GET /v1/ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);  // read by the server before the others arrive
  HeldConnection silent1(server.port()), silent2(server.port()), silent3(server.port());
  // Lets the server take in all three, which fills the cap of 4 and leaves silent1 idle the
  // longest.
  std::this_thread::sleep_for(100ms);

  // A new client is served; the first silent connection was closed for it.
  EXPECT_EQ(HttpClient(server.port()).send(verb::get, "/v1/ping").body, kPing);
  EXPECT_TRUE(silent1.wait(5s).closed_by_server);
  // One newcomer costs one connection: the next in line must still be open.
  EXPECT_FALSE(silent2.wait(100ms).closed_by_server);
  // The request in progress was left alone and is answered.
  partial.send("Host: x\r\n\r\n");
  EXPECT_NE(partial.wait(5s).received.find(kPing), std::string::npos);

  // The answered connection is kept alive and idle from its answer on; silent2, idle since
  // it connected, goes first when the cap is met again.
  HeldConnection next(server.port());
  next.send(ping);
  EXPECT_NE(next.wait(5s).received.find(kPing), std::string::npos);
  // With the one-off ping client gone, partial, silent2, silent3 and next fill the cap, so this
  // fifth connection needs a place and silent2 has been idle the longest.
  HeldConnection last(server.port());
  last.send(ping);
  EXPECT_NE(last.wait(5s).received.find(kPing), std::string::npos);
  EXPECT_TRUE(silent2.wait(5s).closed_by_server);
  // The oldest connection of all is still usable, because its idle time began with its answer and
  // not when it connected.
  partial.send(ping);
  EXPECT_NE(partial.wait(5s).received.find(kPing), std::string::npos);
}

TEST(RendezvousServer, WithEveryConnectionBusyANewOneIsRefused) {
  TestServer server(capped_at(2));
  HeldConnection a(server.port()), b(server.port());
  a.send("GET /v1/ping HTTP/1.1\r\n");
  b.send("GET /v1/ping HTTP/1.1\r\n");
  // Without this pause the server might still see a and b as silent, and would close one of them
  // instead of refusing the newcomer.
  std::this_thread::sleep_for(200ms);
  // Status 0 stands for no HTTP answer at all; the refused connection does not get an error
  // response.
  EXPECT_EQ(HttpClient(server.port(), 5s).send(verb::get, "/v1/ping").status, 0);
  EXPECT_FALSE(a.wait(100ms).closed_by_server);
}

TEST(RendezvousServer, AConnectionThatSendsNothingGetsTheHeaderTimeLimit) {
  // Kept-alive connections may wait 60 s for their next request; a new one that says nothing
  // is cut off like a request whose header never ends.
  testing::TestServerOptions options;
  options.limits.header_timeout = 400ms;
  options.limits.idle_timeout = 60s;
  TestServer server(options);
  // The client waits up to 20 s, which lies between the two limits: a close within that time can
  // come from the 400 ms header limit but not from the 60 s idle limit.
  EXPECT_TRUE(velmar::testing::stalled_exchange(server.port(), "", 20s).closed_by_server);
  // After a request, the kept-alive connection has the idle limit.
  HeldConnection kept(server.port());
  kept.send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.wait(5s).received.find(kPing), std::string::npos);
  // 1500 ms is well past the header limit, so a connection still held to that limit would be
  // closed by now.
  EXPECT_FALSE(kept.wait(1500ms).closed_by_server);
}

// Answers an admitted request with a plain "hub" instead of a WebSocket upgrade, so a test can
// tell from the reply that admission let it through. Both fields are set before the reply is
// written; a test that has read the reply can therefore look at them.
class RecordingEndpoint final : public SignalingEndpoint {
 public:
  support::Awaitable<void> serve(ServerStatePtr, const SignalingAdmission& admission, HttpRequest request,
                                 boost::beast::tcp_stream stream) override {
    role = admission.role();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhub";
    target = std::string(request.target());
    // The reply lives in the coroutine's frame and so outlasts the write. A failed write comes
    // back as a value, not an exception, and is ignored.
    co_await boost::asio::async_write(stream, boost::asio::buffer(reply),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // The target as it came in, with escapes and repeated parameters untouched.
  std::string target;
  std::optional<remote_control::SignalingRole> role;
};

TEST(SignalingAdmission, BearerTokenOfAnIssuedTicketOpensTheRoute) {
  auto endpoint = std::make_shared<RecordingEndpoint>();
  testing::TestServerOptions options;
  options.signaling = endpoint;
  TestServer server(options);
  const std::string token(43, 'T');
  const std::string controller_token(43, 'C');
  // The space in the session id makes the decoding matter: the queries below have to write it as
  // "+".
  server.state().signaling_tickets().insert("session-a b", SignalingTokens(token, controller_token), kTestNow + 120,
                                            kTestNow);
  server.state().signaling_tickets().insert(
      "session-other", SignalingTokens(std::string(43, 'O'), std::string(43, 'P')), kTestNow + 120, kTestNow);
  HttpClient client(server.port());
  const std::string unauthorized = R"({"code":"UNAUTHORIZED","message":"信令票据无效或已过期"})";
  struct Case {
    const char* target;
    std::map<std::string, std::string> headers;
  };
  // All of these get the same 401 and body, so the answer does not tell a missing header from an
  // unknown session or a token of the wrong role. The scheme must be written "Bearer" with one
  // space, and extra bytes after a correct token spoil it.
  const Case refused[] = {
      {"/v1/signaling/ws?sessionId=session-a+b&role=host", {}},
      {"/v1/signaling/ws?role=host", {{"Authorization", "Bearer " + token}}},
      {"/v1/signaling/ws?sessionId=session-a+b", {{"Authorization", "bearer " + token}}},
      {"/v1/signaling/ws?sessionId=session-a+b", {{"Authorization", "Bearer  " + token}}},
      {"/v1/signaling/ws?sessionId=session-a+b", {{"Authorization", "Bearer " + token + "\xC3\xA9"}}},
      {"/v1/signaling/ws?sessionId=session-other", {{"Authorization", "Bearer " + token}}},
      {"/v1/signaling/ws?sessionId=session-missing", {{"Authorization", "Bearer " + token}}},
      // Each role's token opens that role only.
      {"/v1/signaling/ws?sessionId=session-a+b&role=controller", {{"Authorization", "Bearer " + token}}},
      {"/v1/signaling/ws?sessionId=session-a+b&role=host", {{"Authorization", "Bearer " + controller_token}}},
  };
  for (const auto& c : refused) {
    auto r = client.send(verb::get, c.target, {}, {}, c.headers);
    EXPECT_EQ(r.status, 401) << c.target;
    EXPECT_EQ(r.body, unauthorized);
  }
  // Percent escapes and "+" are decoded; the first sessionId decides.
  auto admitted = velmar::testing::raw_exchange(
      server.port(),
      "GET /v1/signaling/ws?sessionId=session%2Da+b&sessionId=x&role=host HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
          token + "\r\n\r\n");
  EXPECT_TRUE(admitted.ends_with("hub")) << admitted;
  EXPECT_EQ(endpoint->target, "/v1/signaling/ws?sessionId=session%2Da+b&sessionId=x&role=host");
  EXPECT_EQ(endpoint->role, remote_control::SignalingRole::Host);
  // A request that names no role goes on with its token's role (the hub's query reader refuses it).
  EXPECT_TRUE(velmar::testing::raw_exchange(server.port(),
                                            "GET /v1/signaling/ws?sessionId=session-a+b HTTP/1.1\r\nHost: x\r\n"
                                            "Authorization: Bearer " +
                                                controller_token + "\r\n\r\n")
                  .ends_with("hub"));
  EXPECT_EQ(endpoint->role, remote_control::SignalingRole::Controller);

  // One second before the epoch is no usable time. The request carries no token either, yet gets
  // 503 and not 401, so the clock is looked at before the credentials.
  server.clock().set(std::chrono::system_clock::time_point(-1s));
  auto no_clock = client.send(verb::get, "/v1/signaling/ws?sessionId=x");
  EXPECT_EQ(no_clock.status, 503);
  EXPECT_EQ(no_clock.body, R"({"code":"CLOCK_UNAVAILABLE","message":"服务时间不可用"})");
}

TEST(SignalingAdmission, EachRoleOfASessionHoldsAtMostItsShareOfConnections) {
  auto endpoint = std::make_shared<RecordingEndpoint>();
  testing::TestServerOptions options;
  options.signaling = endpoint;
  TestServer server(options);
  auto& table = server.state().signaling_tickets();
  const std::string host(43, 'H'), controller(43, 'C');
  table.insert("s1", SignalingTokens(host, controller), kTestNow + 120, kTestNow);
  using remote_control::SignalingRole;
  // Connections that are still open (as the hub's would be).
  for (std::size_t i = 0; i < kSignalingConnectionsPerRole; ++i)
    ASSERT_TRUE(table.open_connection("s1", host, SignalingRole::Host, kTestNow).has_value());
  // Naming no role does not get round the limit: the connection counts towards the role its token
  // opens.
  EXPECT_EQ(table.open_connection("s1", host, std::nullopt, kTestNow).error(),
            SignalingTicketTable::Refusal::TooManyConnections);
  HttpClient client(server.port());
  auto request = [&](const std::string& role, const std::string& token) {
    return client.send(verb::get, "/v1/signaling/ws?sessionId=s1&role=" + role, {}, {},
                       {{"Authorization", "Bearer " + token}});
  };
  auto refused = request("host", host);
  // The token is good here, so the refusal is 429 and not the 401 for bad credentials.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"code":"TOO_MANY_CONNECTIONS","message":"信令会话的连接数已达上限"})");
  // The other role keeps its own share, and a connection that ended gives its place back.
  EXPECT_TRUE(velmar::testing::raw_exchange(server.port(),
                                            "GET /v1/signaling/ws?sessionId=s1&role=controller HTTP/1.1\r\n"
                                            "Host: x\r\nAuthorization: Bearer " +
                                                controller + "\r\n\r\n")
                  .ends_with("hub"));
  table.close_connection("s1", SignalingRole::Host);
  EXPECT_TRUE(velmar::testing::raw_exchange(server.port(),
                                            "GET /v1/signaling/ws?sessionId=s1&role=host HTTP/1.1\r\n"
                                            "Host: x\r\nAuthorization: Bearer " +
                                                host + "\r\n\r\n")
                  .ends_with("hub"));
  // The served requests' connections are counted no more once they ended.
  eventually(
      [&] {
        // The server gives a place back only after its reply has gone out, so the counts are
        // polled. The host's 1 rests on a share of 2: two places taken by the loop, one closed by
        // hand, and one taken and returned by the request.
        return table.open_connections("s1", SignalingRole::Host) == 1 &&
               table.open_connections("s1", SignalingRole::Controller) == 0;
      },
      5s);
  // Repeated outside the polling so that a failure prints the count that was actually left.
  EXPECT_EQ(table.open_connections("s1", SignalingRole::Host), 1u);
  EXPECT_EQ(table.open_connections("s1", SignalingRole::Controller), 0u);
}

TEST(SignalingAdmission, WithoutAHubAnAdmittedRequestFindsNoRoute) {
  TestServer server;
  const std::string token(43, 'T');
  server.state().signaling_tickets().insert("s1", SignalingTokens(token, std::string(43, 'C')), kTestNow + 120,
                                            kTestNow);
  HttpClient client(server.port());
  // Admission comes before the search for an endpoint: a good token learns that there is no route,
  // while the same request without one still gets 401.
  EXPECT_EQ(
      client.send(verb::get, "/v1/signaling/ws?sessionId=s1&role=host", {}, {}, {{"Authorization", "Bearer " + token}})
          .status,
      404);
  EXPECT_EQ(client.send(verb::get, "/v1/signaling/ws?sessionId=s1&role=host").status, 401);
}

}  // namespace
}  // namespace velmar::rendezvous_server
