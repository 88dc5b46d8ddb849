#include "rendezvous_server/signaling_hub/signaling_ws.hpp"

#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/await_on.hpp"
#include "testing/eventually.hpp"

namespace velmar::rendezvous_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace remote_control;
using namespace std::chrono_literals;
using velmar::testing::eventually;

// The endpoint behind a bare acceptor on 127.0.0.1 (admission is the router's and tested there:
// here every request is admitted for the session and role it names, with a ticket that lasts).
class HubServer {
 public:
  explicit HubServer(SignalingConnectionLimits limits = {})
      : hub_(rt_.executor()), acceptor_(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_task_ = support::spawn(rt_.executor(), accept_loop(acceptor_, hub_, limits));
  }
  ~HubServer() {
    // The accept ends before the acceptor is closed: a close from this thread while the run
    // time's threads still cancel its accept would race inside the reactor.
    (void)rt_.block_on(accept_task_.shutdown(5s));
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  unsigned short port() const { return port_; }
  support::Runtime& rt() { return rt_; }
  rendezvous_server::SignalingHub& hub() { return hub_; }

 private:
  static support::Awaitable<void> serve(tcp::socket socket, rendezvous_server::SignalingHub hub,
                                        SignalingConnectionLimits limits) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    SignalingRequest req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto query = extract_signaling_query(req.target());
    AdmittedSignaling admitted{query ? query->session_id : "", query ? query->role : SignalingRole::Host,
                               std::numeric_limits<std::uint64_t>::max()};
    co_await handle_signaling_ws(std::move(stream), std::move(req), hub, std::move(admitted), limits);
  }
  static support::Awaitable<void> accept_loop(tcp::acceptor& acceptor, rendezvous_server::SignalingHub hub,
                                              SignalingConnectionLimits limits) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), hub, limits), asio::detached);
    }
  }
  support::Runtime rt_{2};
  rendezvous_server::SignalingHub hub_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  support::Task<void> accept_task_;
};

// A WebSocket client whose reader runs on its own, so a receive with a time limit never
// cancels a WebSocket read (which would break the stream). The reader and every write run on
// the client's strand: the stream allows no two of its operations at once.
class Client {
 public:
  // reading false: nothing is read until start_reading, and the socket's receive buffer is
  // small, like a client that stopped reading.
  Client(HubServer& server, std::string target, bool reading = true)
      : server_(server),
        strand_(asio::make_strand(server.rt().executor())),
        ws_(server.rt().io()),
        messages_(server.rt().executor(), 4096) {
    auto& rt = server.rt();
    ws_.read_message_max(64 * 1024 * 1024);
    if (!reading) {
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.open(tcp::v4());
      sock.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    auto handshake = [](Client& self, std::string t) -> support::Awaitable<int> {
      auto& sock = beast::get_lowest_layer(self.ws_);
      co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), self.server_.port()),
                                  asio::use_awaitable);
      websocket::response_type res;
      // The error is not needed: a refused upgrade shows in the response status.
      co_await self.ws_.async_handshake(res, "127.0.0.1", t, asio::as_tuple(asio::use_awaitable));
      co_return static_cast<int>(res.result_int());
    };
    auto r = rt.block_on(support::with_timeout(5s, support::await_on(strand_, handshake(*this, std::move(target)))));
    status_ = r.value_or(-1);
    if (status_ == 101 && reading) start_reading();
  }
  void start_reading() { reader_ = support::spawn(strand_, read_loop(ws_, messages_)); }
  ~Client() {
    // The reader ends first, for the same reason as the server's accept.
    if (reader_.valid()) (void)server_.rt().block_on(reader_.shutdown(5s));
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  int status() const { return status_; }
  // Ends the connection with a reset, as a process that closes its socket with unread data does.
  void reset() {
    on_strand([](Client& self) -> support::Awaitable<void> {
      auto& sock = beast::get_lowest_layer(self.ws_).socket();
      boost::system::error_code ec;
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      co_return;
    }(*this));
  }

  void send(const std::string& text) {
    on_strand([](Client& self, std::string t) -> support::Awaitable<void> {
      self.ws_.text(true);
      co_await self.ws_.async_write(asio::buffer(t), asio::as_tuple(asio::use_awaitable));
    }(*this, text));
  }
  // One text message of `size` bytes (JSON blanks) in frames of at most `frame` bytes, written
  // straight to the socket with an all-zero mask key, so that the client spends no time on
  // masking. Every frame's header is written, but no payload past the first `cut` bytes: a
  // server that waited for the rest would never answer. False when a write failed (the server
  // closed the connection meanwhile).
  bool send_blank(std::size_t size, std::size_t frame, std::size_t cut = std::numeric_limits<std::size_t>::max()) {
    return on_strand(
        [](Client& self, std::size_t size, std::size_t frame, std::size_t cut) -> support::Awaitable<bool> {
          static const std::string blanks(1024 * 1024, ' ');
          auto& sock = beast::get_lowest_layer(self.ws_).socket();
          const auto token = asio::as_tuple(asio::use_awaitable);
          std::size_t written = 0;
          for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(frame, size - sent);
            std::string header;
            header.push_back(static_cast<char>((sent + n == size ? 0x80 : 0x00) | (sent == 0 ? 0x1 : 0x0)));
            const int length_bytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
            header.push_back(static_cast<char>(0x80 | (length_bytes == 0 ? n : length_bytes == 2 ? 126 : 127)));
            for (int i = length_bytes - 1; i >= 0; --i) header.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
            header.append(4, '\0');  // the mask key
            sent += n;
            const auto head = asio::buffer(header);
            auto [hec, hn] = co_await asio::async_write(sock, head, token);
            if (hec) co_return false;
            for (std::size_t left = n; left > 0;) {
              if (written == cut) co_return true;
              const auto piece = asio::buffer(blanks.data(), std::min({left, blanks.size(), cut - written}));
              auto [ec, m] = co_await asio::async_write(sock, piece, token);
              if (ec) co_return false;
              left -= m;
              written += m;
            }
          }
          co_return true;
        }(*this, size, frame, cut));
  }
  // The next text message; nothing when the connection ended or the limit passed.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 3000ms) {
    timed_out_ = false;
    auto r = server_.rt().block_on(support::with_timeout(limit, messages_.receive()));
    if (!r) {
      timed_out_ = true;
      return std::nullopt;
    }
    if (!*r) return std::nullopt;
    return **r;
  }
  // True when the server ended the connection.
  bool ended(std::chrono::milliseconds limit = 3000ms) { return !receive(limit) && !timed_out_; }
  // Reads past whatever is still buffered: true when the connection's end follows it.
  bool ends_after_backlog() {
    for (int i = 0; i < 10000; ++i)
      if (!receive(60s)) return !timed_out_;
    return false;
  }

 private:
  using Queue = support::BoundedQueue<std::optional<std::string>>;
  template <typename T>
  T on_strand(support::Awaitable<T> op) {
    return server_.rt().block_on(asio::co_spawn(strand_, std::move(op), asio::use_awaitable));
  }
  static support::Awaitable<void> read_loop(websocket::stream<beast::tcp_stream>& ws, Queue& out) {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out.try_send(std::nullopt);
        co_return;
      }
      out.try_send(beast::buffers_to_string(buf.data()));
    }
  }
  HubServer& server_;
  support::Executor strand_;
  websocket::stream<beast::tcp_stream> ws_;
  Queue messages_;
  support::Task<void> reader_;
  int status_ = -1;
  bool timed_out_ = false;
};

std::string target(const std::string& session, const std::string& role) {
  return "/v1/signaling/ws?sessionId=" + session + "&role=" + role;
}

std::string ready(const std::string& role, const std::string& peer) {
  return R"({"type":"SESSION_READY","sessionId":"s1","role":")" + role + R"(","peerRole":")" + peer + "\"}";
}

std::string error(const std::string& code, const std::string& message) {
  return R"({"type":"ERROR","sessionId":"s1","code":")" + code + R"(","message":")" + message + "\"}";
}

TEST(SignalingWs, PairsRelaysAndEndsBothOnClose) {
  HubServer server;
  Client host(server, target("s1", "host"));
  ASSERT_EQ(host.status(), 101);
  EXPECT_FALSE(host.receive(200ms));  // nothing for the first to join
  Client controller(server, target("s1", "controller"));
  ASSERT_EQ(controller.status(), 101);
  EXPECT_EQ(controller.receive(), ready("controller", "host"));
  EXPECT_EQ(host.receive(), ready("host", "controller"));

  controller.send(R"({"type":"OFFER","sessionId":"s1","sdp":"v=0","sentAtMs":5,"extra":true})");
  EXPECT_EQ(host.receive(), R"({"type":"OFFER","sessionId":"s1","sdp":"v=0","sentAtMs":5})");
  host.send(R"({"type":"ICE_CANDIDATE","sessionId":"s1","candidate":"c"})");
  EXPECT_EQ(controller.receive(),
            R"({"type":"ICE_CANDIDATE","sessionId":"s1","candidate":"c","sdpMid":null,"sdpMlineIndex":null})");

  // Refusals answer on the sender's connection only and keep it open.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"type":"OFFER","sessionId":"s1","sdp":"x","sentAtMs":1})",
       error("INVALID_STATE", "当前角色不能发送该信令消息")},
      {R"({"type":"HEARTBEAT","sessionId":"s1","sequence":1,"sentAtMs":1})",
       error("INVALID_STATE", "当前角色不能发送该信令消息")},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s2","candidate":"c"})",
       error("INVALID_STATE", "信令消息不属于当前 WebSocket 会话")},
      {R"({"type":"DIRECT_FAILED","sessionId":"s1"})", error("INVALID_STATE", "当前角色不能报告该传输状态")},
      {R"({"type":"RELAY_CONNECTED","sessionId":"s2"})", error("INVALID_STATE", "传输状态不属于当前 WebSocket 会话")},
      {R"({"type":"OFFER","sessionId":"s1"})", error("INVALID_MESSAGE", "信令消息格式无效")},
      {R"({"type":"SESSION_READY","sessionId":"s1","role":"host","peerRole":"controller"})",
       error("INVALID_MESSAGE", "信令消息格式无效")},
      {std::string(262'145, ' '), error("MESSAGE_TOO_LARGE", "信令消息超过大小上限")},
  };
  for (const auto& [sent, answer] : refusals) {
    host.send(sent);
    EXPECT_EQ(host.receive(), answer) << sent.substr(0, 80);
  }
  EXPECT_FALSE(controller.receive(200ms));  // nothing of that reached the peer

  // A padded message of exactly the limit is read.
  std::string at_limit = R"({"type":"DIRECT_CONNECTED","sessionId":"s1"})";
  at_limit.append(262'144 - at_limit.size(), ' ');
  controller.send(at_limit);
  const std::string state = R"({"type":"SESSION_STATE","sessionId":"s1","state":"connected","path":"direct"})";
  EXPECT_EQ(controller.receive(), state);
  EXPECT_EQ(host.receive(), state);
  controller.send(R"({"type":"DIRECT_FAILED","sessionId":"s1"})");
  const std::string pending = R"({"type":"SESSION_STATE","sessionId":"s1","state":"relay_pending","path":null})";
  EXPECT_EQ(host.receive(), pending);
  EXPECT_EQ(controller.receive(), pending);  // the reporter gets its copy too

  controller.send(R"({"type":"CLOSE","sessionId":"s1","reason":"e2e_complete"})");
  EXPECT_EQ(host.receive(), R"({"type":"CLOSE","sessionId":"s1","reason":"e2e_complete"})");
  EXPECT_TRUE(host.ended());
  EXPECT_TRUE(controller.ended());
  eventually([&] { return server.hub().session_count() == 0; }, 1s);
  EXPECT_EQ(server.hub().session_count(), 0u);
}

// A client still writing when its peer's CLOSE ends its connection (its candidates cross that
// CLOSE) reads the CLOSE: the connection was not reset under it, and its writes did not fail.
TEST(SignalingWs, AClientStillWritingWhenThePeersCloseEndsItsConnectionReadsThatClose) {
  HubServer server;
  Client host(server, target("s1", "host"));
  Client controller(server, target("s1", "controller"), /*reading=*/false);
  ASSERT_EQ(controller.status(), 101);
  EXPECT_EQ(host.receive(), ready("host", "controller"));
  const std::string close = R"({"type":"CLOSE","sessionId":"s1","reason":"host_start_failed"})";
  host.send(close);
  ASSERT_TRUE(eventually([&] { return server.hub().session_count() == 0; }, 3s))
      << "the CLOSE did not end both connections";
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    controller.send(R"({"type":"ICE_CANDIDATE","sessionId":"s1","candidate":"c"})");
  }
  controller.start_reading();
  EXPECT_EQ(controller.receive(), ready("controller", "host"));
  EXPECT_EQ(controller.receive(), close);
  EXPECT_TRUE(controller.ended());
}

// A client's CLOSE is relayed though a write to it failed first: the write waited (the client
// did not read) while the CLOSE arrived behind it, and the client then went. Its peer reads the
// CLOSE, not that it left without a word.
TEST(SignalingWs, AClosesReadBeforeAFailedWriteToItsSenderIsRelayed) {
  HubServer server;
  Client host(server, target("s1", "host"), /*reading=*/false);
  ASSERT_EQ(host.status(), 101);
  Client controller(server, target("s1", "controller"));
  EXPECT_EQ(controller.receive(), ready("controller", "host"));
  const std::string offer =
      R"({"type":"OFFER","sessionId":"s1","sdp":")" + std::string(250'000, 'v') + R"(","sentAtMs":1})";
  for (int i = 0; i < 12; ++i) controller.send(offer);  // 3 MB: past the socket buffers, within the queue cap
  std::this_thread::sleep_for(300ms);                   // the host's buffers are full: a write to it waits
  const std::string close = R"({"type":"CLOSE","sessionId":"s1","reason":"host_start_failed"})";
  host.send(close);
  std::this_thread::sleep_for(300ms);
  host.reset();
  EXPECT_EQ(controller.receive(), close);
  EXPECT_TRUE(controller.ended());
}

TEST(SignalingWs, RefusesBeforeTheUpgrade) {
  HubServer server;
  Client first(server, target("s1", "host"));
  ASSERT_EQ(first.status(), 101);
  const std::pair<std::string, int> cases[] = {
      {target("s1", "host"), 409},      // role taken
      {target("%20%20", "host"), 409},  // blank session id
      {target("s1", "Host"), 400},
      {"/v1/signaling/ws?sessionId=s1", 400},
      {"/v1/signaling/ws?sessionId=s1&sessionId=s1&role=host", 400},
  };
  for (const auto& [t, status] : cases) {
    Client c(server, t);
    EXPECT_EQ(c.status(), status) << t;
  }
  // The first host is undisturbed: it still gets its peer's SESSION_READY.
  Client controller(server, target("s1", "controller"));
  EXPECT_EQ(first.receive(), ready("host", "controller"));
}

TEST(SignalingWs, PlainRequestsGetTheirUpgradeRefusals) {
  SignalingRequest req{http::verb::post, target("s", "host"), 11};
  EXPECT_EQ(check_upgrade_request(req)->result(), http::status::method_not_allowed);
  req.method(http::verb::get);
  EXPECT_EQ(check_upgrade_request(req)->body(), "Connection header did not include 'upgrade'");
  req.set(http::field::connection, "keep-alive, Upgrade");
  EXPECT_EQ(check_upgrade_request(req)->body(), "`Upgrade` header did not include 'websocket'");
  req.set(http::field::upgrade, "WebSocket");
  EXPECT_EQ(check_upgrade_request(req)->body(), "`Sec-WebSocket-Version` header did not include '13'");
  req.set(http::field::sec_websocket_version, "13");
  EXPECT_EQ(check_upgrade_request(req)->body(), "`Sec-WebSocket-Key` header missing");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(check_upgrade_request(req).has_value());

  auto q = extract_signaling_query("/v1/signaling/ws?x=1&sessionId=a%2Bb+c&role=controller");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->session_id, "a+b c");
  EXPECT_EQ(q->role, SignalingRole::Controller);
  EXPECT_TRUE(extract_signaling_query("/v1/signaling/ws?role=host")
                  .error()
                  .starts_with("Failed to deserialize query string: "));
}

TEST(SignalingWs, RateLimitEndsAFloodingConnection) {
  HubServer server;
  Client controller(server, target("s1", "controller"));
  ASSERT_EQ(controller.status(), 101);
  const std::string alone_error = error("INVALID_STATE", "对端尚未加入信令会话");
  for (std::size_t i = 0; i < kMessagesPerWindow; ++i) {
    controller.send(R"({"type":"CLOSE","sessionId":"s1","reason":"r"})");  // refused: no peer, stays open
    ASSERT_EQ(controller.receive(), alone_error) << i;
  }
  controller.send(R"({"type":"CLOSE","sessionId":"s1","reason":"r"})");
  EXPECT_EQ(controller.receive(), error("RATE_LIMITED", "信令消息速率超过连接上限"));
  EXPECT_TRUE(controller.ended());
}

TEST(SignalingWs, OversizedMessagesAreRefusedAndFramesOverTheLimitClose) {
  HubServer server;
  constexpr std::size_t kMiB = 1024 * 1024;
  // Read past the hub's limit and dropped: the connection stays and answers the next message.
  // The limits only guard against a hang: a loaded sanitizer build reads these slowly.
  const std::pair<std::size_t, std::size_t> refused[] = {
      {262'145, 262'145},      // one frame, one byte over
      {20 * kMiB, 1 * kMiB},   // more than a frame's limit, in frames within it
      {16 * kMiB, 16 * kMiB},  // one frame of exactly the frame limit
  };
  Client host(server, target("s1", "host"));
  ASSERT_EQ(host.status(), 101);
  for (const auto& [size, frame] : refused) {
    ASSERT_TRUE(host.send_blank(size, frame)) << size;
    EXPECT_EQ(host.receive(120s), error("MESSAGE_TOO_LARGE", "信令消息超过大小上限")) << size << " in " << frame;
  }
  host.send(R"({"type":"OFFER","sessionId":"s1"})");
  EXPECT_EQ(host.receive(120s), error("INVALID_MESSAGE", "信令消息格式无效"));

  // A single frame over 16 MiB, or a message over 64 MiB, ends the connection without an ERROR,
  // at the header of the frame that passes the limit: that frame's payload is never sent.
  struct Closing {
    std::size_t size, frame, sent;
  };
  const Closing closing[] = {
      {16 * kMiB + 1, 16 * kMiB + 1, 64 * 1024},
      {64 * kMiB + 1, 8 * kMiB, 64 * kMiB},
  };
  int session = 1;
  for (const auto& [size, frame, sent] : closing) {
    Client c(server, target("s" + std::to_string(++session), "host"));
    ASSERT_EQ(c.status(), 101);
    (void)c.send_blank(size, frame, sent);
    EXPECT_TRUE(c.ended(120s)) << size << " in " << frame;
  }
}

TEST(SignalingWs, APeerThatStopsReadingIsEndedAtItsQueueCap) {
  HubServer server;
  Client host(server, target("s1", "host"), false);
  ASSERT_EQ(host.status(), 101);
  Client controller(server, target("s1", "controller"));
  EXPECT_EQ(controller.receive(60s), ready("controller", "host"));
  // Offers of nearly the size limit, well under the rate limit in number: the host's socket
  // buffers fill, then its queue, and the relay that passes the cap finds the peer gone. Each
  // offer is followed by a malformed message, whose answer comes after the offer's own answer
  // if it has one: so each refusal is matched to its offer, however slowly the server runs.
  const std::string offer =
      R"({"type":"OFFER","sessionId":"s1","sdp":")" + std::string(250'000, 'v') + R"(","sentAtMs":1})";
  const std::string malformed = error("INVALID_MESSAGE", "信令消息格式无效");
  std::optional<std::string> refusal;
  std::size_t sent = 0;
  while (!refusal && sent < kMessagesPerWindow / 2 - 5) {
    controller.send(offer);
    controller.send("{}");
    ++sent;
    auto answer = controller.receive(60s);
    ASSERT_TRUE(answer) << "no answer after offer " << sent;
    if (*answer == malformed) continue;
    refusal = answer;
    EXPECT_EQ(controller.receive(60s), malformed);
  }
  ASSERT_TRUE(refusal) << "no refusal after " << sent << " offers";
  EXPECT_EQ(*refusal, error("INVALID_STATE", "对端尚未加入信令会话"));
  EXPECT_GT(sent, 16u);  // the cap is not reached before 4 MiB were queued
  // The controller's connection goes on; the host's was ended and its slot is free again.
  host.start_reading();
  EXPECT_TRUE(host.ends_after_backlog());
  Client again(server, target("s1", "host"));
  ASSERT_EQ(again.status(), 101);
  EXPECT_EQ(again.receive(60s), ready("host", "controller"));
  EXPECT_EQ(controller.receive(60s), ready("controller", "host"));
}

// A role whose connection ends without a CLOSE can join again; the peer left behind is told at
// once that it went (a host waiting for a controller's offer would otherwise wait out its limit).
TEST(SignalingWs, ARoleThatLeftCanJoinAgain) {
  HubServer server;
  Client controller(server, target("s1", "controller"));
  {
    Client host(server, target("s1", "host"));
    EXPECT_EQ(host.receive(), ready("host", "controller"));
  }
  EXPECT_EQ(controller.receive(), ready("controller", "host"));
  EXPECT_EQ(controller.receive(),
            R"({"type":"ERROR","sessionId":"s1","code":"PEER_LEFT","message":"对端已断开信令连接"})");
  for (int i = 0; i < 200; ++i) {
    Client again(server, target("s1", "host"));
    if (again.status() == 101) {
      EXPECT_EQ(again.receive(), ready("host", "controller"));
      EXPECT_EQ(controller.receive(), ready("controller", "host"));
      return;
    }
    std::this_thread::sleep_for(10ms);  // the old connection's end is still being noticed
  }
  FAIL() << "the host slot was never released";
}

TEST(SignalingWs, AConnectionThroughWhichNothingMovesIsClosedAtTheIdleLimit) {
  HubServer server(SignalingConnectionLimits{400ms, 50ms});
  Client host(server, target("s1", "host"));
  ASSERT_EQ(host.status(), 101);
  Client controller(server, target("s1", "controller"));
  ASSERT_EQ(controller.status(), 101);
  EXPECT_EQ(controller.receive(), ready("controller", "host"));
  EXPECT_EQ(host.receive(), ready("host", "controller"));
  // Heartbeats keep both open well past the limit: the host's side only receives them.
  for (int i = 1; i <= 10; ++i) {
    controller.send(R"({"type":"HEARTBEAT","sessionId":"s1","sequence":)" + std::to_string(i) + R"(,"sentAtMs":1})");
    ASSERT_TRUE(host.receive()) << i;
    std::this_thread::sleep_for(100ms);
  }
  // Then nothing moves: both are closed (the one closed second may first hear that the other went).
  EXPECT_TRUE(host.ends_after_backlog());
  EXPECT_TRUE(controller.ends_after_backlog());
  eventually([&] { return server.hub().session_count() == 0; }, 1s);
  EXPECT_EQ(server.hub().session_count(), 0u);
}

}  // namespace
}  // namespace velmar::rendezvous_server
