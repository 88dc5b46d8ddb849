/*
 * Checks how a host proves its identity to the rendezvous service and how it reads the answer to a
 * listen call. The tests pin the signed byte layout, then the building and serializing of a
 * request, and then run the client against a local HTTP server that plays the service. The signing
 * key and the clock belong to the fixture and are passed on as pointers, so they must outlive the
 * calls that use them. A listen call ends in one of three variant alternatives, told apart by
 * index: 0 ticket, 1 idle, 2 failure.
 */
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "support/json.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/rendezvous_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace testing;
using velmar::testing::http_reply;
using velmar::testing::TestHttpServer;
using velmar::testing::TestReply;

// Writes two upper-case digits per byte, high half first, so the bytes 0x01 and 0x02 give "0102"
// and can be compared with literals as text.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Each string goes in after its length as an 8-byte big-endian number, while the time is a bare
// 8-byte big-endian number. That makes (8+1) + (8+43) + (8+2) + (8+7) + 8 = 93 bytes. The length
// prefixes keep adjacent fields apart, so text cannot move from one field to the next without
// changing the bytes.
TEST(HostListenProof, LayoutOfTheSignedBytes) {
  const std::string key(43, 'K');
  // 258 is 0x0102, whose two low bytes differ, so a wrong byte order in the time would show in the
  // expected text.
  const auto proof = host_listen_proof_payload({"d", key, "PC", "windows", 258});
  ASSERT_EQ(proof.size(), 93u);
  const std::string expected =
      "000000000000000164"
      "000000000000002B" +
      hex(std::vector<std::uint8_t>(43, 'K')) +
      "00000000000000025043"
      "0000000000000007" +
      hex({'w', 'i', 'n', 'd', 'o', 'w', 's'}) + "0000000000000102";
  EXPECT_EQ(hex(proof), expected);
}

// Holds what a context points to. Tests reach the client through context_for() and then block in
// listen(), or call the coroutines themselves when they need the steps in between.
class HostListenTest : public ::testing::Test {
 protected:
  support::Runtime rt{2};
  domain::DeviceSigningKey host = key_from_byte(7);
  // Set by hand, so issuedAt is exactly kNow until a test advances it.
  support::ManualWallClock clock = support::ManualWallClock::at_unix_seconds(static_cast<std::int64_t>(kNow));

  // Borrows the signing key by pointer but carries id and public key as separate values. A test
  // can therefore change one of them alone and make the identity contradict itself.
  HostListenIdentity identity() const {
    return HostListenIdentity{&host, host.device_id(), host.public_key_text(), "办公室电脑", "linux"};
  }

  // The URL must be one the parser accepts, because both results are dereferenced without a check.
  // The same timeout goes to the endpoint and to the HTTP client, and the poll test relies on the
  // default of 25 seconds.
  HostListenContext context_for(const std::string& url, std::uint64_t timeout_seconds = 25) {
    return HostListenContext{RendezvousClient{*domain::parse_rendezvous_endpoint(url, timeout_seconds, 0),
                                              *build_rendezvous_http_client(timeout_seconds, 0)},
                             identity(), &clock};
  }

  // Blocks the calling thread until the coroutine ends, so a test that has to act during the call
  // must spawn it instead.
  HostListenOutcome listen(const HostListenContext& ctx) { return rt.block_on(host_listen_once(ctx)); }
};

TEST_F(HostListenTest, BodyIsSignedVerifiedAndWrittenInFieldOrder) {
  auto body = build_host_listen_request(identity(), clock);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->issued_at, kNow);
  EXPECT_EQ(body->signature.size(), 86u);
  // The proof is rebuilt from the body's own fields, which shows that the signature covers the
  // values that are sent. 86 characters are what a 64-byte signature takes in unpadded base64.
  const auto proof = host_listen_proof_payload(
      {body->host_device_id, body->host_public_key, body->host_display_name, body->host_platform, body->issued_at});
  EXPECT_TRUE(verify_device_signature(host.device_public_key(), domain::DeviceSignaturePurpose::IdentityProof, proof,
                                      body->signature));

  // Compared as text and not as parsed JSON, because the order of the members is part of what is
  // tested. protocolVersion is sent but is not among the five signed values.
  const auto json = host_listen_request_json(*body);
  EXPECT_EQ(json, R"({"hostDeviceId":")" + host.device_id() + R"(","hostPublicKey":")" + host.public_key_text() +
                      R"(","hostDisplayName":"办公室电脑","hostPlatform":"linux","issuedAt":)" + std::to_string(kNow) +
                      R"(,"signature":")" + body->signature + R"(","protocolVersion":1})");

  // One second changes only issuedAt, yet the signature must differ, since the time is part of the
  // signed bytes.
  clock.advance(1s);
  auto later = build_host_listen_request(identity(), clock);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->issued_at, kNow + 1);
  EXPECT_NE(later->signature, body->signature);

  support::HttpRequest typed;
  // The request already has a content type under a lower-case name. Serializing must not add a
  // second header next to it, so the count stays at 1.
  typed.headers = {{"content-type", "application/json; charset=utf-8"}};
  serialize_host_listen_request(typed, *body);
  EXPECT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.body, json);
}

TEST_F(HostListenTest, BuildRefusesAnIdentityItCannotProve) {
  auto other = key_from_byte(9);
  // An empty text means that the build must succeed; otherwise the whole error text has to match.
  struct Case {
    const char* name;
    std::function<void(HostListenIdentity&)> change;
    std::string text;
  };
  // The sizes mark the limits: 256 bytes of name pass and 257 do not. A name of 20000 bytes breaks
  // the same limit but reports the proof error, so the proof is made before the metadata is
  // judged.
  const Case cases[] = {
      {"name of 256 bytes", [](auto& id) { id.display_name = std::string(256, 'n'); }, ""},
      {"name of 257 bytes", [](auto& id) { id.display_name = std::string(257, 'n'); },
       "rendezvous 票据的设备元数据无效"},
      {"name with a leading space", [](auto& id) { id.display_name = " PC"; }, "rendezvous 票据的设备元数据无效"},
      {"platform of 65 bytes", [](auto& id) { id.platform = std::string(65, 'p'); }, "rendezvous 票据的设备元数据无效"},
      {"name too long to sign", [](auto& id) { id.display_name = std::string(20000, 'n'); }, "Host 身份签名证明无效"},
      {"key of another device", [&](auto& id) { id.public_key_text = other.public_key_text(); },
       "rendezvous 票据绑定的被控端公钥无效"},
      {"id with a space", [](auto& id) { id.device_id = "ed25519 x"; }, "rendezvous 票据绑定的被控端无效"},
      // The key signs, but the body names another device's id and key: the self-check catches it.
      {"signed by another key", [&](auto& id) { id.signing_key = &other; }, "Host 身份签名证明无效"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid identity, so changes do not add up from one row to the
    // next.
    auto id = identity();
    c.change(id);
    auto r = build_host_listen_request(id, clock);
    if (c.text.empty()) {
      // Reading error() here is harmless on success, because GoogleTest evaluates the streamed
      // values only when the expectation fails.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
  }
  // One second before the epoch there is no unsigned Unix time to sign, so the build has to fail
  // and not wrap to a huge number.
  support::ManualWallClock before_1970(std::chrono::system_clock::time_point(-1s));
  EXPECT_EQ(build_host_listen_request(identity(), before_1970).error(), "启动远程会话失败: 系统时间无效");
}

TEST_F(HostListenTest, OutcomesOfOneListenCall) {
  // With true the set also holds the two clipboard capabilities, five in all, which the capability
  // cases below take apart.
  const auto control_caps = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  // Applies one change to a valid ticket and wraps the result in a 200 reply, so a refusal can be
  // traced to that change.
  auto ticket_with = [&](auto change) {
    auto t = valid_ticket(host, domain::RemoteMode::RequestControl, control_caps);
    change(t);
    return http_reply(200, serialize_rendezvous_ticket(t));
  };
  struct Case {
    const char* name;
    std::string raw;
    // Compared directly with the variant's index, so reordering the alternatives of
    // HostListenOutcome would break these numbers.
    int outcome;       // 0 ticket, 1 idle, 2 failure
    std::string text;  // a part of the failure text
  };
  // A 409 counts as idle only with the exact code HOST_ALREADY_LISTENING. The lower-case spelling
  // is not taken as a code at all and gives the same plain status text as an empty body. The last
  // reply declares 70000 bytes, above 64 KiB = 65536, but carries none of them, so the refusal
  // rests on the declared length.
  const Case cases[] = {
      {"ticket", ticket_with([](auto&) {}), 0, ""},
      {"view ticket with its two capabilities", http_reply(200, serialize_rendezvous_ticket(valid_ticket(host))), 0,
       ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", 1, ""},
      {"409 already listening", http_reply(409, R"({"code":"HOST_ALREADY_LISTENING","message":"已在监听"})"), 1, ""},
      {"409 lower-case code", http_reply(409, R"({"code":"host_already_listening","message":"已在监听"})"), 2,
       "rendezvous 服务返回 HTTP 409"},
      {"409 empty", http_reply(409, ""), 2, "rendezvous 服务返回 HTTP 409"},
      {"409 other code", http_reply(409, R"({"code":"CONFLICT","message":"冲突"})"), 2,
       "冲突（rendezvous: CONFLICT, HTTP 409）"},
      {"400 refused", http_reply(400, R"({"code":"INVALID_PROOF","message":"签名无效"})"), 2,
       "签名无效（rendezvous: INVALID_PROOF, HTTP 400）"},
      {"another host id", ticket_with([](auto& t) {
         // Id and key change together so that they still belong to one device. The refusal is then
         // about which host the ticket names and not about a key that does not fit its id.
         auto other = key_from_byte(3);
         t.host_device_id = other.device_id();
         t.host_public_key = other.public_key_text();
       }),
       2, "rendezvous 票据校验失败: rendezvous 票据绑定的被控端无效"},
      {"another display name", ticket_with([](auto& t) { t.host_display_name = "别的电脑"; }), 2,
       "rendezvous 票据校验失败: rendezvous 票据的设备元数据无效"},
      {"another platform", ticket_with([](auto& t) { t.host_platform = "windows"; }), 2,
       "rendezvous 票据的设备元数据无效"},
      {"a repeated capability",
       ticket_with([](auto& t) { t.requested_capabilities.push_back(domain::RemoteCapability::ViewScreen); }), 2,
       "rendezvous 票据能力与请求不匹配"},
      {"display_select missing", ticket_with([](auto& t) {
         // Four capabilities including both clipboard ones, but without DisplaySelect: having the
         // clipboard pair does not make up for a missing basic capability.
         t.requested_capabilities = {domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse,
                                     domain::RemoteCapability::ClipboardRead, domain::RemoteCapability::ClipboardWrite};
       }),
       2, "rendezvous 票据能力与请求不匹配"},
      {"only one clipboard capability", ticket_with([](auto& t) { t.requested_capabilities.pop_back(); }), 2,
       "rendezvous 票据能力与请求不匹配"},
      {"not a ticket", http_reply(200, "{}"), 2, "rendezvous 响应不是有效的票据 JSON"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", 2, "rendezvous 响应超过 64 KiB"},
  };
  for (const auto& c : cases) {
    // A new server per case starts with an empty request list, which the count of one below
    // depends on.
    TestHttpServer server(std::nullopt, [&](const auto&) {
      return TestReply{c.raw, c.raw.find("70000") != std::string::npos};
    });
    auto ctx = context_for(server.url("/v1/rendezvous/host/listen"));
    auto outcome = listen(ctx);
    // Must stop the test on a mismatch, since std::get<2> below throws when the outcome holds
    // another alternative. The message checks the index for the same reason.
    ASSERT_EQ(static_cast<int>(outcome.index()), c.outcome)
        << c.name << (outcome.index() == 2 ? ": " + std::get<2>(outcome) : "");
    if (c.outcome == 2) {
      EXPECT_NE(std::get<2>(outcome).find(c.text), std::string::npos) << c.name << ": " << std::get<2>(outcome);
    }

    // Whatever the answer, the request carried a proof that the service can check.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/rendezvous/host/listen");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    auto json = support::parse_json_strict(seen[0].body);
    ASSERT_TRUE(json.has_value());
    const auto proof = host_listen_proof_payload(
        {(*json)["hostDeviceId"].get<std::string>(), (*json)["hostPublicKey"].get<std::string>(),
         (*json)["hostDisplayName"].get<std::string>(), (*json)["hostPlatform"].get<std::string>(),
         (*json)["issuedAt"].get<std::uint64_t>()});
    EXPECT_TRUE(verify_device_signature(host.device_public_key(), domain::DeviceSignaturePurpose::IdentityProof, proof,
                                        (*json)["signature"].get<std::string>()));
  }
}

// The attempt keeps the client's error itself, which the checker's host prints in its
// diagnostic form; the listener's call gives that error's text.
TEST_F(HostListenTest, AFailedAttemptKeepsTheClientsError) {
  // This ticket is well formed in itself; only its display name differs from the listener's own,
  // which is enough for InvalidHostMetadata.
  auto ticket = valid_ticket(host, domain::RemoteMode::RequestControl,
                             domain::default_capabilities(domain::RemoteMode::RequestControl, true));
  ticket.host_display_name = "别的电脑";
  // Pairs a raw reply with the diagnostic form of its error. A body with a code gives
  // ServiceRejected with its details, while an empty 500 leaves only the status.
  const std::pair<std::string, std::string> cases[] = {
      {http_reply(409, R"({"code":"DEVICE_CODE_COLLISION","message":"设备码冲突"})"),
       R"(ServiceRejected { status: 409, code: "DEVICE_CODE_COLLISION", message: "设备码冲突" })"},
      {http_reply(200, serialize_rendezvous_ticket(ticket)), "InvalidTicket(InvalidHostMetadata)"},
      {http_reply(500, ""), "UnexpectedStatus(500)"},
  };
  for (const auto& [raw, form] : cases) {
    TestHttpServer server(std::nullopt, [&](const auto&) { return TestReply{raw}; });
    auto ctx = context_for(server.url("/v1/rendezvous/host/listen"));
    auto attempt = rt.block_on(host_listen_attempt(ctx));
    ASSERT_EQ(attempt.index(), 2u) << form;
    const auto& error = std::get<domain::RendezvousClientError>(attempt);
    EXPECT_EQ(diagnostic_form(error), form);
    // A second request to the same server gets the same reply, so the text can be compared with
    // the error kept from the attempt.
    auto outcome = listen(ctx);
    ASSERT_EQ(outcome.index(), 2u) << form;
    EXPECT_EQ(std::get<std::string>(outcome), display_message(error));
  }
}

TEST_F(HostListenTest, PollOutlastingTheClientLimitIsIdleButARefusedConnectionIsNot) {
  {
    support::VirtualTime vt;
    TestHttpServer server(std::nullopt, [](const auto&) { return TestReply{"", true}; });
    auto ctx = context_for(server.url("/v1/rendezvous/host/listen"));
    // Spawned and not run through listen(), because this thread has to stay free to move the clock
    // while the call is pending.
    auto task = support::spawn(rt.executor(), host_listen_once(ctx));
    // Wait for the request to arrive before moving time, so that the limit runs out during the
    // wait for an answer. The 26 seconds then pass the 25-second limit, which must read as idle.
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    vt.advance(26s);
    auto outcome = rt.block_on(task.join());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->index(), 1u);
  }
  // Outlives the server in the next block. Once that is destroyed nothing listens at the address,
  // so the call fails to connect, and this must be a failure and not idle.
  std::string url;
  {
    TestHttpServer gone(std::nullopt, [](const auto&) { return TestReply{}; });
    url = gone.url("/v1/rendezvous/host/listen");
  }
  auto outcome = listen(context_for(url));
  ASSERT_EQ(outcome.index(), 2u);
  EXPECT_TRUE(std::get<2>(outcome).starts_with("rendezvous 请求失败: ")) << std::get<2>(outcome);
}

TEST_F(HostListenTest, HeartbeatGoesToTheHeartbeatRoute) {
  TestHttpServer server(std::nullopt, [](const auto&) { return TestReply{http_reply(200, R"({"ok":true})")}; });
  auto ctx = context_for(server.url("/v1/rendezvous/host/listen"));
  // Derived from the listen URL by swapping the last path segment. A URL with another ending, such
  // as the resolve route below, yields nothing.
  auto heartbeat = heartbeat_url_from_listen_url(ctx.client.endpoint);
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ(heartbeat->path, "/v1/rendezvous/host/heartbeat");
  // The context still names the listen route, so the recorded target proves that the URL passed
  // separately decides where the heartbeat goes.
  auto r = rt.block_on(host_heartbeat_once(ctx, *heartbeat));
  EXPECT_TRUE(r.has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/rendezvous/host/heartbeat");
  EXPECT_FALSE(
      heartbeat_url_from_listen_url(*support::parse_url("https://r.example/v1/rendezvous/resolve")).has_value());
}

}  // namespace
}  // namespace velmar::remote_control
