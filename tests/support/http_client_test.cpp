/*
 * Runs the HTTP client against servers on the loopback address to pin down what it accepts and
 * which error kind each failure gets. Tests on real time go through a helper that blocks until the
 * answer is there. Tests of the time limit create the virtual clock first, spawn the request as a
 * task, wait for a sign that it has got far enough, and only then advance the clock and join.
 * Joining gives two layers: the outer result belongs to the task, the inner one to the HTTP
 * exchange.
 */
#include "support/http_client.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/http_server.hpp"

namespace velmar::support {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;
using testing::TestReply;
using velmar::testing::eventually;

HttpClient client_trusting(const testing::TestPki& pki, std::chrono::nanoseconds timeout = 5s) {
  HttpClientSettings settings;
  settings.timeout = timeout;
  settings.trust_anchors_pem = pki.ca_cert_pem;
  return *HttpClient::build(settings);
}

// Blocks the calling thread until the send finishes, so a test that must advance virtual time
// meanwhile spawns the request instead.
std::expected<HttpResponse, HttpError> post(Runtime& rt, const HttpClient& client, const std::string& url,
                                            std::string body = "{}") {
  HttpRequest request;
  request.url = *parse_url(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return rt.block_on(client.send(std::move(request)));
}

std::string body_text(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// GoogleTest builds a new fixture for each test, so no runtime or test authority is shared between
// tests.
class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  testing::TestPki pki = testing::make_test_pki();
};

TEST_F(HttpClientTest, PostsOverVerifiedTls) {
  TestHttpServer server(pki, [](const auto&) { return TestReply{testing::http_reply(200, R"({"ok":true})")}; });
  auto client = client_trusting(pki);
  for (const auto& url : {server.url("/v1/ping"), "https://localhost:" + std::to_string(server.port()) + "/v1/ping"}) {
    auto r = post(rt, client, url, R"({"a":1})");
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(body_text(*r), R"({"ok":true})");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/ping");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The Host header carries the port because it is not the default one for HTTPS.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, RefusesCertificatesTheTrustStoreDoesNotKnow) {
  auto other_ca = testing::make_test_pki();
  auto wrong_name = testing::make_test_pki("DNS:elsewhere.example,IP:127.0.0.2");
  struct Case {
    const testing::TestPki& server;
    const testing::TestPki& trusted;
  };
  // An authority the client does not trust; a trusted authority but a name that is not the host.
  for (const auto& c : {Case{other_ca, pki}, Case{wrong_name, wrong_name}}) {
    TestHttpServer server(c.server, [](const auto&) { return TestReply{testing::http_reply(200, "{}")}; });
    auto r = post(rt, client_trusting(c.trusted), server.url("/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls);
    EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
    // The handshake fails before any HTTP is sent, so the request and its body never reach the
    // server.
    EXPECT_TRUE(server.requests().empty());
  }
  // The system store does not know the test authority either.
  TestHttpServer server(pki, [](const auto&) { return TestReply{testing::http_reply(200, "{}")}; });
  auto system_client = *HttpClient::build(HttpClientSettings{});
  auto r = post(rt, system_client, server.url("/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Tls);
}

TEST_F(HttpClientTest, BodiesAreCappedWhetherAnnouncedOrChunked) {
  // Exactly the largest body the client accepts; the refused cases go over it by a single byte.
  const std::string full(65536, 'x');
  struct Case {
    const char* name;
    std::string raw;
    bool hang;
    bool ok;
  };
  // The hanging case sends only headers, so the refusal must come from Content-Length alone; a
  // client waiting for the body would not report BodyTooLarge. In the refused chunked case the
  // chunks are 30000 and 35537 bytes: each is below the limit, and only their running total,
  // 65537, exceeds it. The case that reads until close has no announced length at all, and the 500
  // reply shows that error answers are capped too.
  const Case cases[] = {
      {"announced 65536", testing::http_reply(200, full), false, true},
      {"announced 65537, nothing sent", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", true, false},
      {"error status 65537", testing::http_reply(500, full + "y"), false, false},
      {"chunked 65536", testing::chunked_reply(200, {full.substr(0, 30000), full.substr(30000)}), false, true},
      {"chunked 65537", testing::chunked_reply(200, {full.substr(0, 30000), full.substr(30000) + "y"}), false, false},
      {"until close 65537", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full + "y", false, false},
  };
  for (const auto& c : cases) {
    TestHttpServer server(pki, [&](const auto&) { return TestReply{c.raw, c.hang}; });
    auto r = post(rt, client_trusting(pki), server.url("/"));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->body.size(), 65536u) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, HttpErrorKind::BodyTooLarge) << c.name << ": " << r.error().message;
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  // The redirect target would answer 200, so a client that followed it would show a different
  // status and a second recorded request.
  TestHttpServer server(pki, [](const testing::RecordedRequest& req) {
    if (req.target == "/next") return TestReply{testing::http_reply(200, "{}")};
    return TestReply{testing::http_reply(302, {}, {}, {"Location: /next"})};
  });
  auto r = post(rt, client_trusting(pki), server.url("/start"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, HeaderSizeIsBounded) {
  // The body is only two bytes, so the 20000-byte header alone causes the failure, which is
  // reported as Transfer and not as BodyTooLarge.
  const std::string big = "X-Filler: " + std::string(20000, 'a');
  TestHttpServer server(
      pki, [&](const auto&) { return TestReply{testing::http_reply(200, "{}", "application/json", {big})}; });
  auto r = post(rt, client_trusting(pki), server.url("/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Transfer);
}

TEST_F(HttpClientTest, TimeLimitCoversTheWaitForTheAnswer) {
  VirtualTime vt;
  TestHttpServer server(pki, [](const auto&) { return TestReply{"", true}; });
  auto client = client_trusting(pki, 5s);
  HttpRequest request;
  request.url = *parse_url(server.url("/"));
  auto task = spawn(rt.executor(), client.send(std::move(request)));
  // Once the server has recorded the request, connection and handshake are over. Advancing the
  // clock earlier could end the request while still connecting, which gives Connect instead of
  // Timeout.
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  EXPECT_FALSE(task.finished());
  vt.advance(6s);
  auto r = rt.block_on(task.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, TimeLimitInTheTlsHandshakeIsAConnectFailure) {
  VirtualTime vt;
  // Listening but never accepting: TCP completes in the kernel's backlog, TLS never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below for the URL.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = client_trusting(pki, 5s);
  HttpRequest request;
  request.url = *parse_url("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  auto task = spawn(rt.executor(), client.send(std::move(request)));
  // Real time for the TCP connection to complete; this peer records nothing that the test could
  // wait for.
  std::this_thread::sleep_for(20ms);
  // Virtual time runs until the handshake's limit ends the request.
  ASSERT_TRUE(eventually([&] {
    // Small repeated steps still reach the limit if the handshake's timer is set only after the
    // first of them, where one big jump could come too early.
    vt.advance(1s);
    return task.finished();
  }));
  auto r = rt.block_on(task.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // A limit that passes before the connection is usable counts as Connect; Timeout is for the wait
  // after the request was sent.
  EXPECT_EQ(r->error().kind, HttpErrorKind::Connect) << r->error().message;
}

// A resolver in place of the system's: names it answers for lead to its addresses, and one that
// never answers is left behind when the time limit passes.
class TestResolver {
 public:
  NameLookup lookup() {
    // The closure holds its own reference to the state, so a lookup still blocked when the
    // resolver is destroyed keeps a valid mutex and condition variable.
    return [state = state_](const std::string& host) -> std::expected<std::vector<asio::ip::address>, std::string> {
      // Set before the possible wait, so a test can tell that the lookup has begun even though it
      // does not return.
      state->asked = true;
      if (host == "rendezvous.test") return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
      std::unique_lock lock(state->mutex);
      state->released.wait(lock, [&] { return state->release; });
      return std::unexpected(std::string("released"));
    };
  }
  bool asked() const { return state_->asked; }
  // Lets an unanswered lookup return, so that its thread is free again after the test.
  ~TestResolver() {
    // Changing the flag under the mutex keeps the wakeup from falling between a waiter's check of
    // the flag and its sleep.
    std::lock_guard lock(state_->mutex);
    state_->release = true;
    state_->released.notify_all();
  }

 private:
  struct State {
    // Atomic because the test thread polls it without taking the mutex.
    std::atomic<bool> asked{false};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(HttpClientTest, NamesAreLookedUpThroughTheClientsResolver) {
  auto named = testing::make_test_pki("DNS:rendezvous.test");
  TestHttpServer server(named, [](const auto&) { return TestReply{testing::http_reply(200, "{}")}; });
  TestResolver resolver;
  HttpClientSettings settings;
  settings.trust_anchors_pem = named.ca_cert_pem;
  settings.name_lookup = resolver.lookup();
  auto client = *HttpClient::build(settings);
  auto r = post(rt, client, "https://rendezvous.test:" + std::to_string(server.port()) + "/v1/ping");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "rendezvous.test:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, TimeLimitCoversANameLookupThatNeverAnswers) {
  VirtualTime vt;
  // As a local it is destroyed before the fixture's runtime, so the blocked lookup is released
  // first.
  TestResolver resolver;
  HttpClientSettings settings;
  settings.timeout = 10s;
  settings.name_lookup = resolver.lookup();
  auto client = *HttpClient::build(settings);
  HttpRequest request;
  request.url = *parse_url("https://silent.test/v1/ping");
  auto task = spawn(rt.executor(), client.send(std::move(request)));
  ASSERT_TRUE(eventually([&] { return resolver.asked(); }));
  vt.advance(9s);
  // Nine of ten seconds have passed; the short real pause gives a request that ends too early the
  // chance to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.finished());
  // Brings the total to 11 seconds, past the limit of 10.
  vt.advance(2s);
  auto r = rt.block_on(task.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, HttpErrorKind::Connect) << r->error().message;
  EXPECT_EQ(r->error().message, "connection timed out");
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    // Leaving the scope destroys the server and frees its port, so the later connection goes to a
    // port where nothing listens.
    TestHttpServer closed(std::nullopt, [](const auto&) { return TestReply{}; });
    port = closed.port();
  }
  auto r = post(rt, client_trusting(pki), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
}

}  // namespace
}  // namespace velmar::support
