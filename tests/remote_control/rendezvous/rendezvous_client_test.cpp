/*
 * Tests the rendezvous client from its pure rules up to real exchanges with a local TLS server.
 * The network tests start a server whose handler returns a scripted raw reply, build a client from
 * its URL and a trusted test authority, and block on the resolve call. They then check the error
 * kind and the requests the server recorded. Ticket, device code and clock come from the same host
 * key and the same moment, so a ticket is valid until a test changes one field.
 */
#include "remote_control/rendezvous/rendezvous_client.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/device_code.hpp"
#include "support/json.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/rendezvous_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace testing;
using K = domain::RendezvousClientError::Kind;
using E = domain::RendezvousTicketError;
using velmar::testing::http_reply;
using velmar::testing::TestHttpServer;
using velmar::testing::TestReply;

// Views the text without copying it, so the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RendezvousEndpoint, Rules) {
  // An empty error means the endpoint is accepted. Seconds and nanoseconds are separate so that a
  // timeout just past a limit can be written: 30 s passes, 30 s and 1 ns does not, and half a
  // second is below the minimum of 1 s.
  struct Case {
    std::string endpoint;
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::optional<K> error;
  };
  const Case cases[] = {
      {"https://rendezvous.example/v1/rendezvous/resolve", 10, 0, std::nullopt},
      {"http://localhost:8080/v1/rendezvous/resolve", 10, 0, std::nullopt},
      {"http://127.0.0.1/v1", 10, 0, std::nullopt},
      {"http://127.255.0.9/v1", 10, 0, std::nullopt},
      {"http://[::1]:80/v1", 10, 0, std::nullopt},
      {"HTTP://LOCALHOST/v1", 10, 0, std::nullopt},
      {"http://127.1/v1", 10, 0, std::nullopt},
      {"http://10.0.0.1/v1", 10, 0, K::InsecureEndpoint},
      {"http://128.0.0.1/v1", 10, 0, K::InsecureEndpoint},
      {"http://localhost.example/v1", 10, 0, K::InsecureEndpoint},
      {"ftp://127.0.0.1/v1", 10, 0, K::UnsupportedScheme},
      {"wss://s.example/v1", 10, 0, K::UnsupportedScheme},
      {"", 10, 0, K::InvalidEndpoint},
      {"   ", 10, 0, K::InvalidEndpoint},
      {" https://r.example/v1", 10, 0, K::InvalidEndpoint},
      {"https://r.example/v1?x=1", 10, 0, K::InvalidEndpoint},
      {"https://r.example/v1#top", 10, 0, K::InvalidEndpoint},
      {"https://user:pw@r.example/v1", 10, 0, K::InvalidEndpoint},
      {"mailto:someone", 10, 0, K::InvalidEndpoint},
      {"r.example/v1", 10, 0, K::InvalidEndpoint},
      {"https://r.example/" + std::string(2048 - 18, 'a'), 10, 0, std::nullopt},
      {"https://r.example/" + std::string(2049 - 18, 'a'), 10, 0, K::InvalidEndpoint},
      {"https://r.example/v1", 30, 0, std::nullopt},
      {"https://r.example/v1", 1, 0, std::nullopt},
      {"https://r.example/v1", 30, 1, K::InvalidTimeout},
      {"https://r.example/v1", 0, 500'000'000, K::InvalidTimeout},
      {"https://r.example/v1", 31, 0, K::InvalidTimeout},
  };
  for (const auto& c : cases) {
    auto r = domain::parse_rendezvous_endpoint(c.endpoint, c.seconds, c.nanos);
    if (!c.error) {
      // The message is built only when the check fails, so error() is not read on a success.
      EXPECT_TRUE(r.has_value()) << c.endpoint << ": " << display_message(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().kind(), *c.error) << c.endpoint;
    }
  }
}

TEST(RendezvousAnswers, ErrorBodiesMapToServiceRejectedOnlyWhenWellFormed) {
  const std::string message = "目标设备当前不在线";
  struct Case {
    std::string body;
    bool rejected;
  };
  // The fields may come in either order, with extra keys, or as a two-element array. The code must
  // be upper case and at most 64 characters. The message needs 1 to 512 characters, with no space
  // at its end and no line break. A repeated key spoils the body. In the raw strings, \n is a JSON
  // escape that becomes a real line break when parsed.
  const Case cases[] = {
      {R"({"code":"HOST_OFFLINE","message":")" + message + R"("})", true},
      {R"({"message":")" + message + R"(","extra":1,"code":"HOST_OFFLINE"})", true},
      {R"(["HOST_OFFLINE",")" + message + R"("])", true},
      {R"({"code":"host_offline","message":")" + message + R"("})", false},
      {R"({"code":")" + std::string(65, 'A') + R"(","message":"m"})", false},
      {R"({"code":")" + std::string(64, 'A') + R"(","message":"m"})", true},
      {R"({"code":"HOST_OFFLINE","message":""})", false},
      {R"({"code":"HOST_OFFLINE","message":"ends in a space "})", false},
      {R"({"code":"HOST_OFFLINE","message":"line\nbreak"})", false},
      {R"({"code":"HOST_OFFLINE","message":")" + std::string(513, 'm') + R"("})", false},
      {R"({"code":"HOST_OFFLINE","message":")" + std::string(512, 'm') + R"("})", true},
      {R"({"code":"HOST_OFFLINE"})", false},
      {R"({"code":"A","code":"B","message":"m"})", false},
      {"<html>Bad Gateway</html>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The status is the same for each body, so the body alone decides the kind. A body that is not
    // understood still keeps its status.
    auto e = parse_api_error(404, as_bytes(c.body));
    EXPECT_EQ(e.kind(), c.rejected ? K::ServiceRejected : K::UnexpectedStatus) << c.body;
    EXPECT_EQ(e.status(), 404);
  }
  auto e = parse_api_error(404, as_bytes(cases[0].body));
  EXPECT_EQ(display_message(e), message + "（rendezvous: HOST_OFFLINE, HTTP 404）");
  // The text of an unrecognised body is left out of the message, which names just the status.
  EXPECT_EQ(display_message(parse_api_error(503, as_bytes("oops"))), "rendezvous 服务返回 HTTP 503");
}

// A resolve endpoint of our own on 127.0.0.1 with a test certificate authority.
class RendezvousResolveTest : public ::testing::Test {
 protected:
  support::Runtime rt{2};
  velmar::testing::TestPki pki = velmar::testing::make_test_pki();
  // Both the valid ticket and the device code in request() are made from this key, which is what
  // makes them belong together.
  domain::DeviceSigningKey host = key_from_byte(7);
  // Set to the moment the test tickets are built around, so their expiry does not depend on the
  // real date.
  support::ManualWallClock clock = support::ManualWallClock::at_unix_seconds(static_cast<std::int64_t>(kNow));

  // Passing another set of certificates makes the client trust that authority instead of the
  // fixture's. Both results are dereferenced directly, so the server URL has to satisfy the
  // endpoint rules and the certificate text has to parse.
  RendezvousClient client_for(const TestHttpServer& server, const velmar::testing::TestPki* trusted = nullptr) {
    auto http = build_rendezvous_http_client(10, 0, (trusted ? trusted : &pki)->ca_cert_pem);
    return RendezvousClient{*domain::parse_rendezvous_endpoint(server.url("/v1/rendezvous/resolve"), 10, 0),
                            std::move(*http)};
  }

  RendezvousResolveRequest request(domain::RemoteMode mode = domain::RemoteMode::View) {
    return RendezvousResolveRequest{*domain::derive_device_code(host.device_id()), kControllerId,
                                    domain::default_capabilities(mode, false), 1, mode};
  }

  std::expected<ValidatedRendezvousTicket, domain::RendezvousClientError> resolve(const RendezvousClient& client,
                                                                                  const RendezvousResolveRequest& req) {
    // Blocks until the exchange is over, so the caller's client and request stay alive for the
    // whole of it.
    return rt.block_on(resolve_rendezvous_ticket(client, req, clock));
  }
};

TEST_F(RendezvousResolveTest, ValidTicketIsValidatedAndBound) {
  // The handler captures this by reference, so it is declared before the server and outlives it.
  const auto ticket = serialize_rendezvous_ticket(valid_ticket(host));
  TestHttpServer server(pki, [&](const auto&) { return TestReply{http_reply(200, ticket)}; });
  auto r = resolve(client_for(server), request());
  ASSERT_TRUE(r.has_value()) << display_message(r.error());
  EXPECT_EQ(r->session_id, "ses_abc");
  EXPECT_EQ(r->controller_device_id, kControllerId);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/rendezvous/resolve");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared as exact text, so key names, key order and the lack of white space are all part of
  // the check.
  EXPECT_EQ(seen[0].body,
            R"({"deviceCode":")" + request().device_code + R"(","controllerDeviceId":")" + kControllerId +
                R"(","mode":"view","requestedCapabilities":["view_screen","display_select"],"protocolVersion":1})");
}

TEST_F(RendezvousResolveTest, AnswersThatAreRefused) {
  auto other_host = key_from_byte(8);
  // Starts from a valid ticket and applies one change, so a refusal can have no other cause.
  auto ticket_with = [&](auto change) {
    auto t = valid_ticket(host);
    change(t);
    return serialize_rendezvous_ticket(t);
  };
  struct Case {
    const char* name;
    std::string raw;
    K kind;
    // Filled in for the InvalidTicket cases alone; the other kinds fail before or without a ticket
    // check.
    std::optional<E> ticket_error = std::nullopt;
  };
  // One byte over the limit of 65,536. The chunked case splits it into 40,000 and 25,537 bytes,
  // each under the limit, so the client has to add the chunks up.
  const std::string big(65537, ' ');
  // A ticket that expires exactly at the current second already counts as expired. The redirect
  // must be reported and not followed, and the size limit holds for error replies as well as for
  // tickets.
  const Case cases[] = {
      {"empty 200", http_reply(200, ""), K::InvalidTicket, E::InvalidPayload},
      {"expired", http_reply(200, ticket_with([](auto& t) { t.expires_at = kNow; })), K::InvalidTicket, E::Expired},
      {"another controller",
       http_reply(200, ticket_with([](auto& t) { t.controller_device_id = "ed25519-sha256:someone-else"; })),
       K::InvalidTicket, E::ControllerBindingMismatch},
      // A well-formed ticket for another host than the device code names.
      {"another host", http_reply(200, ticket_with([&](auto& t) {
                                    t.host_device_id = other_host.device_id();
                                    t.host_public_key = other_host.public_key_text();
                                  })),
       K::InvalidTicket, E::InvalidHostDevice},
      {"request_control ticket for a view request",
       http_reply(200, ticket_with([](auto& t) { t.mode = domain::RemoteMode::RequestControl; })), K::InvalidTicket,
       E::ModeMismatch},
      {"other capabilities",
       http_reply(200, ticket_with([](auto& t) { t.requested_capabilities = {domain::RemoteCapability::ViewScreen}; })),
       K::InvalidTicket, E::CapabilityMismatch},
      {"404 HOST_OFFLINE", http_reply(404, R"({"code":"HOST_OFFLINE","message":"目标设备当前不在线"})"),
       K::ServiceRejected},
      {"502 html", http_reply(502, "<html></html>", "text/html"), K::UnexpectedStatus},
      {"302 redirect", http_reply(302, "", "", {"Location: https://elsewhere.example/"}), K::UnexpectedStatus},
      {"199", "HTTP/1.1 199 Odd\r\nContent-Length: 0\r\n\r\n", K::UnexpectedStatus},
      {"announced 65537", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", K::ResponseTooLarge},
      {"chunked 65537", velmar::testing::chunked_reply(200, {big.substr(0, 40000), big.substr(40000)}),
       K::ResponseTooLarge},
      {"error body 65537", http_reply(404, big), K::ResponseTooLarge},
      {"not HTTP", "garbage\r\n\r\n", K::Request},
  };
  for (const auto& c : cases) {
    // The flag is chosen by searching the raw reply, not the case name, so the announced-length
    // case matches through its Content-Length header.
    TestHttpServer server(pki, [&](const auto&) { return TestReply{c.raw, c.raw.find("65537") != std::string::npos}; });
    auto r = resolve(client_for(server), request());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << display_message(r.error());
    if (c.ticket_error) {
      EXPECT_EQ(r.error().ticket_error(), *c.ticket_error) << c.name;
    }
    // One recorded request shows that a refused answer is not asked for again by this call.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(RendezvousResolveTest, BodyOfExactly64KiBIsRead) {
  // 65,536 bytes of a valid ticket padded with white space: read whole, then validated.
  auto ticket = serialize_rendezvous_ticket(valid_ticket(host));
  // White space after a JSON value is allowed, so the ticket stays valid. The subtraction is
  // unsigned and relies on the ticket being shorter than 65,536 bytes. Together with the
  // 65,537-byte cases this pins the limit from both sides.
  ticket.append(65536 - ticket.size(), ' ');
  TestHttpServer server(pki, [&](const auto&) { return TestReply{velmar::testing::chunked_reply(200, {ticket})}; });
  auto r = resolve(client_for(server), request());
  ASSERT_TRUE(r.has_value()) << display_message(r.error());
}

TEST_F(RendezvousResolveTest, UnknownCertificateAuthorityIsRefused) {
  // A second, unrelated authority signs the server's certificate while the client trusts the
  // fixture's. The TLS handshake fails before any HTTP is sent, which is why the server records no
  // request.
  auto stranger = velmar::testing::make_test_pki();
  TestHttpServer server(stranger, [&](const auto&) { return TestReply{http_reply(200, "{}")}; });
  auto r = resolve(client_for(server, &pki), request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::Request);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RendezvousResolveTest, RetriesWhileTheHostIsNotReady) {
  // Must exist before the task starts, so that the pauses between attempts pass in virtual time.
  support::VirtualTime vt;
  const auto ticket = serialize_rendezvous_ticket(valid_ticket(host));
  const std::string not_ready = R"({"code":"TICKET_UNAVAILABLE","message":"票据暂不可用"})";
  struct Case {
    const char* name;
    std::size_t not_ready_answers;  // before a ticket
    std::string other;              // answer after them when not empty
    std::size_t requests;
    bool ok;
  };
  // Seven refusals and then a ticket take eight requests. Eight refusals also stop at eight, so
  // there is no ninth attempt. A rate limit answer is not retried at all and ends after one
  // request.
  const Case cases[] = {
      {"ticket after seven", 7, "", 8, true},
      {"eight refusals", 8, "", 8, false},
      {"rate limited at once", 0, R"({"code":"RATE_LIMITED","message":"请求过于频繁，请稍后重试"})", 1, false},
  };
  for (const auto& c : cases) {
    // Atomic because the handler does not run on the test's thread, and declared before the server
    // so that it outlives the handler.
    std::atomic<std::size_t> served{0};
    TestHttpServer server(pki, [&](const auto&) {
      // The old value is the request's index from zero: with seven refusals, requests 0 to 6 get
      // the 503 and request 7 gets the ticket.
      const auto n = served++;
      if (n < c.not_ready_answers) return TestReply{http_reply(503, not_ready)};
      if (!c.other.empty()) return TestReply{http_reply(429, c.other)};
      return TestReply{http_reply(200, ticket)};
    });
    // Client and request are named variables because the spawned task uses them after this
    // statement has ended.
    auto client = client_for(server);
    const auto req = request();
    auto task = support::spawn(rt.executor(), resolve_rendezvous_ticket_with_retry(client, req, clock));
    // The HTTP exchanges take real time while the pauses wait for virtual time, so time is moved
    // in small steps and the task is looked at after each one.
    ASSERT_TRUE(eventually([&] {
      vt.advance(50ms);
      return task.finished();
    })) << c.name;
    auto r = rt.block_on(task.join());
    // The outer result says whether the task could be joined; the ticket or its error is inside.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r->error().kind(), K::ServiceRejected) << c.name;
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    // Pause i - 1 lies between requests i - 1 and i, so eight requests check seven pauses. Only
    // the lower bound is tested, and with one request the loop does nothing.
    for (std::size_t i = 1; i < seen.size(); ++i)
      EXPECT_GE(seen[i].received_at - seen[i - 1].received_at, kResolveRetryPauses[i - 1]) << c.name << " pause " << i;
  }
}

}  // namespace
}  // namespace velmar::remote_control

namespace velmar::remote_control {
namespace {

// Set-up must be repeatable, since a provider that is already installed still has to count as
// success. A certificate text that cannot be parsed must fail when the client is built and not at
// its first connection.
TEST(RendezvousClientSetUp, ProviderAndClientBuild) {
  EXPECT_TRUE(ensure_tls_crypto_provider().has_value());
  EXPECT_TRUE(ensure_tls_crypto_provider().has_value());
  EXPECT_TRUE(build_rendezvous_http_client(10, 0).has_value());
  auto bad = build_rendezvous_http_client(10, 0, std::string("not a certificate"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), domain::RendezvousClientError::Kind::ClientBuild);
  // Just the fixed beginning is compared; the detail after it is left open.
  EXPECT_TRUE(display_message(bad.error()).starts_with("无法创建 rendezvous HTTP 客户端: "))
      << display_message(bad.error());
}

}  // namespace
}  // namespace velmar::remote_control
