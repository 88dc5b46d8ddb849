/*
 * Exercises the host side of the rendezvous service at three depths: the signature check alone,
 * the body reader alone, and the listen, heartbeat and resolve routes of a running server. Two
 * pieces of server state explain most of the expected answers: presence, which says a device was
 * heard from, and listeners, which hold a host request still waiting for a controller. Since
 * listening blocks, tests that need both sides run one on a second thread and poll the server
 * state before acting on the other.
 */
#include "rendezvous_server/host_listen.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "testing/eventually.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using testing::kTestNow;
using testing::TestHost;
using testing::TestServer;
using velmar::testing::HttpClient;
using velmar::testing::HttpReply;
using verb = velmar::testing::http::verb;

// Gives an empty text when the body is not a JSON object or has no code, so a wrong kind of answer
// shows up as a failed comparison.
std::string code_of(const HttpReply& r) {
  auto j = support::parse_json_strict(r.body);
  return j && j->is_object() && j->contains("code") ? (*j)["code"].get<std::string>() : "";
}

using velmar::testing::eventually;

// Opens a connection of its own for each call, so a listen that is still waiting cannot hold up a
// resolve sent from another thread.
HttpReply post(unsigned short port, const std::string& target, const std::string& body) {
  HttpClient client(port);
  return client.send(verb::post, target, body);
}

// The host's and the controller's answers carry one ticket, each with its own role's token.
void expect_one_ticket_with_two_tokens(const std::string& host_body, const std::string& controller_body) {
  auto host = support::parse_json_strict(host_body).value();
  auto controller = support::parse_json_strict(controller_body).value();
  // The tokens are compared first and then removed, so that plain equality covers every remaining
  // field, including ones added later.
  EXPECT_NE(host["signaling"]["bearerToken"], controller["signaling"]["bearerToken"]);
  host["signaling"].erase("bearerToken");
  controller["signaling"].erase("bearerToken");
  EXPECT_EQ(host, controller);
}

TEST(HostProof, ClockWindowVersionAndSignature) {
  const TestHost host(1);
  const TestHost other(2);
  auto clock = support::ManualWallClock::at_unix_seconds(kTestNow);
  // Signed first and changed afterwards, so the signature is genuine but belongs to a different
  // text.
  auto tampered = host.signed_request(kTestNow);
  tampered.host_display_name = "另一个名字";
  auto foreign_key = host.signed_request(kTestNow);
  // A well-formed key, but not the one behind the device id or the signature.
  foreign_key.host_public_key = other.public_key();
  auto bad_name = host.signed_request(kTestNow);
  bad_name.host_display_name = " 主机";
  // The signature is unusable as well. Getting PROTOCOL_MISMATCH instead of a proof error shows
  // that the version is looked at first.
  auto version2 = host.signed_request(kTestNow);
  version2.protocol_version = 2;
  version2.signature = "garbage";
  auto not_base64 = host.signed_request(kTestNow);
  not_base64.signature = std::string(86, '=');
  struct Case {
    const char* name;
    HostListenRequestPayload request;
    int status;  // 0: passes
    const char* code;
  };
  // The window is 60 s to either side and includes its ends: kTestNow - 60 and kTestNow + 60 pass,
  // one second further out on either side is expired.
  const Case cases[] = {
      {"now", host.signed_request(kTestNow), 0, ""},
      {"60 s early", host.signed_request(kTestNow - 60), 0, ""},
      {"60 s late", host.signed_request(kTestNow + 60), 0, ""},
      {"61 s early", host.signed_request(kTestNow - 61), 401, "HOST_PROOF_EXPIRED"},
      {"61 s late", host.signed_request(kTestNow + 61), 401, "HOST_PROOF_EXPIRED"},
      {"version 2 before anything else", version2, 400, "PROTOCOL_MISMATCH"},
      {"signed text changed", tampered, 401, "INVALID_HOST_PROOF"},
      {"key of another device", foreign_key, 401, "INVALID_HOST_PROOF"},
      {"display name with a leading blank", bad_name, 401, "INVALID_HOST_PROOF"},
      {"signature not base64", not_base64, 401, "INVALID_HOST_PROOF"},
  };
  for (const auto& c : cases) {
    auto r = verify_host_proof(c.request, clock);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.name;
      // The device code is not part of the request; the check derives it and returns it along with
      // the unchanged request.
      EXPECT_EQ(r->device_code, host.device_code());
      EXPECT_EQ(r->request, c.request);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().result_int(), static_cast<unsigned>(c.status)) << c.name;
    EXPECT_NE(r.error().body().find(c.code), std::string::npos) << c.name << ": " << r.error().body();
  }
  // A clock before the epoch is the server's own trouble, so the host gets a 503 and not a 401
  // that would blame its proof.
  support::ManualWallClock before_epoch(std::chrono::system_clock::time_point(-5s));
  auto r = verify_host_proof(host.signed_request(kTestNow), before_epoch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().result_int(), 503u);
  EXPECT_NE(r.error().body().find("CLOCK_UNAVAILABLE"), std::string::npos);
}

TEST(HostListenBody, StrictReading) {
  const TestHost host(1);
  const auto good = support::parse_json_strict(testing::listen_json(host.signed_request(kTestNow))).value();
  // Copies the valid body and sets one key, which adds the key when it is new. Each case thus
  // differs from a readable body in one place.
  auto with = [&](const char* key, support::Json value) {
    auto j = good;
    j[key] = std::move(value);
    return j.dump();
  };
  auto without = [&](const char* key) {
    auto j = good;
    j.erase(key);
    return j.dump();
  };
  // The same values without their names. Position alone identifies a field here, so the order of
  // this list matters.
  support::Json as_array = support::Json::array();
  for (const char* k :
       {"hostDeviceId", "hostPublicKey", "hostDisplayName", "hostPlatform", "issuedAt", "signature", "protocolVersion"})
    as_array.push_back(good[k]);
  auto short_array = as_array;
  // Drops the protocol version, leaving six of the seven values.
  short_array.erase(short_array.size() - 1);

  struct Case {
    std::string body;
    int status;  // 0: read
    const char* detail;
  };
  // Text that is not exactly one JSON document gives 400; valid JSON of the wrong shape gives 422
  // and, for a bad field, its name. Unknown keys and trailing white space are ignored, but a
  // repeated key is refused instead of letting the last one win. The version has a range as well
  // as a type: 70000, too big for 16 bits, and -1 are both refused.
  const Case cases[] = {
      {good.dump(), 0, ""},
      {with("somethingElse", support::Json::object({{"a", support::Json::array({1, 2})}})), 0, ""},
      {as_array.dump(), 0, ""},
      {good.dump() + " \n", 0, ""},
      {without("signature"), 422, "`signature`"},
      {with("hostPlatform", nullptr), 422, "`hostPlatform`"},
      {with("issuedAt", 1.5), 422, "`issuedAt`"},
      {with("issuedAt", -1), 422, "`issuedAt`"},
      {with("protocolVersion", 70000), 422, "`protocolVersion`"},
      {with("protocolVersion", -1), 422, "`protocolVersion`"},
      {with("protocolVersion", "1"), 422, "`protocolVersion`"},
      {R"({"signature":"a","signature":"b"})", 422, "`signature`"},
      {short_array.dump(), 422, "array"},
      {"\"text\"", 422, "object"},
      {good.dump() + " x", 400, "Failed to parse the request body as JSON: "},
      {"{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = extract_host_listen_request(c.body);
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(static_cast<int>(r.error().status), c.status) << c.body;
    if (c.status == 422) {
      EXPECT_TRUE(r.error().text.starts_with("Failed to deserialize the JSON body into the target type: "));
    }
    EXPECT_NE(r.error().text.find(c.detail), std::string::npos) << r.error().text;
  }
}

// Nobody resolves here, so both waits run out. The second round would get 409 if the first had
// left its listener behind.
TEST(HostListen, WaitEndsWith204AndTheHostCanListenAgainAtOnce) {
  TestServer server;
  const TestHost host(3);
  HttpClient client(server.port());
  for (int round = 0; round < 2; ++round) {
    auto r = client.send(verb::post, "/v1/rendezvous/host/listen", host.listen_body());
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(server.state().listeners().contains(host.device_code()));
  }
  // Presence outlasts the listener, so between two listens the host does not count as offline.
  EXPECT_TRUE(server.state().presence().present(host.device_code()));
}

TEST(HostListen, ResolveHandsBothSidesOneTicketWithTheirOwnTokensAndASecondListenerIsRefused) {
  testing::TestServerOptions options;
  // Keeps the first listen waiting while the second listen and the resolve are sent.
  options.listen_wait = 10s;
  TestServer server(options);
  const TestHost host(4, "办公室电脑", "linux");
  auto waiting = std::async(std::launch::async,
                            [&] { return post(server.port(), "/v1/rendezvous/host/listen", host.listen_body()); });
  // Without this check the second request could arrive first and become the listener itself.
  ASSERT_TRUE(eventually([&] { return server.state().listeners().contains(host.device_code()); }));

  // Signed for a different second, so it is a new request and not a repeat; the refusal comes from
  // the device code already having a listener.
  auto second = post(server.port(), "/v1/rendezvous/host/listen", host.listen_body(kTestNow + 1));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"code":"HOST_ALREADY_LISTENING","message":"Host 已存在活动监听"})");

  // Sends the code the way people write it, for example 123456789 as "123 456-789". The server has
  // to drop the separators before looking it up.
  auto resolved = post(server.port(), "/v1/rendezvous/resolve",
                       testing::resolve_body(host.device_code().substr(0, 3) + " " + host.device_code().substr(3, 3) +
                                             "-" + host.device_code().substr(6)));
  // The resolve has already answered, so the waiting listen ends now and not after its 10 s.
  auto delivered = waiting.get();
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  expect_one_ticket_with_two_tokens(delivered.body, resolved.body);
  EXPECT_EQ(resolved.content_type, "application/json");

  auto ticket = support::parse_json_strict(resolved.body).value();
  EXPECT_EQ(ticket["hostDeviceId"], host.device_id());
  EXPECT_EQ(ticket["hostPublicKey"], host.public_key());
  EXPECT_EQ(ticket["hostDisplayName"], "办公室电脑");
  // The lifetime counts from the server's test clock: issue time plus 120 s.
  EXPECT_EQ(ticket["expiresAt"], kTestNow + 120);
  EXPECT_EQ(ticket["signaling"]["endpoint"], "ws://127.0.0.1:9/v1/signaling/ws");
  // The listener was consumed: the host has to listen again for the next session.
  EXPECT_FALSE(server.state().listeners().contains(host.device_code()));
}

TEST(HostListen, HeartbeatKeepsPresenceWithoutAListener) {
  TestServer server;
  const TestHost host(5);
  const TestHost stranger(6);
  auto hb = post(server.port(), "/v1/rendezvous/host/heartbeat", host.listen_body());
  EXPECT_EQ(hb.status, 204);
  EXPECT_EQ(hb.body, "");
  EXPECT_FALSE(server.state().listeners().contains(host.device_code()));

  // Present but not listening: the resolve waits its grace second, then 503.
  auto r = post(server.port(), "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code_of(r), "HOST_LISTENER_UNAVAILABLE");

  // A badly signed heartbeat changes nothing.
  auto forged = stranger.signed_request(kTestNow);
  // The signature is a real one, made by another device's key over another request.
  forged.signature = host.signed_request(kTestNow).signature;
  auto bad = post(server.port(), "/v1/rendezvous/host/heartbeat", testing::listen_json(forged));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(code_of(bad), "INVALID_HOST_PROOF");
  // If the forged request had been recorded, the resolve below would answer 503 for a device that
  // is present, not 404.
  EXPECT_FALSE(server.state().presence().present(stranger.device_code()));
  auto offline = post(server.port(), "/v1/rendezvous/resolve", testing::resolve_body(stranger.device_code()));
  EXPECT_EQ(offline.status, 404);
  EXPECT_EQ(offline.body, R"({"code":"HOST_OFFLINE","message":"目标设备当前不在线"})");
}

// The resolve is sent first and has to wait for the listener; the heartbeat is needed because a
// device that is not present is refused at once.
TEST(HostListen, ResolveWithinTheGraceWindowFindsAHostThatListensLate) {
  TestServer server;
  const TestHost host(7);
  ASSERT_EQ(post(server.port(), "/v1/rendezvous/host/heartbeat", host.listen_body()).status, 204);
  auto resolving = std::async(std::launch::async, [&] {
    return post(server.port(), "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  });
  // Long enough for the resolve to be waiting already, and well inside its one-second grace.
  std::this_thread::sleep_for(200ms);
  auto listened = post(server.port(), "/v1/rendezvous/host/listen", host.listen_body());
  auto resolved = resolving.get();
  EXPECT_EQ(listened.status, 200);
  EXPECT_EQ(resolved.status, 200);
  expect_one_ticket_with_two_tokens(listened.body, resolved.body);
}

TEST(HostListen, ADeviceCodeHeldByAnotherDeviceIsACollision) {
  TestServer server;
  const TestHost host(8);
  auto other = TestHost(9).signed_request(kTestNow);
  // Puts another device under this host's code directly in the server state, since finding two
  // keys that derive the same code is not practical in a test.
  ASSERT_TRUE(server.state().presence().register_presence(host.device_code(), other));
  for (const char* route : {"/v1/rendezvous/host/listen", "/v1/rendezvous/host/heartbeat"}) {
    auto r = post(server.port(), route, host.listen_body());
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.body, R"({"code":"DEVICE_CODE_COLLISION","message":"设备代码冲突，请重新生成设备身份"})");
  }
}

TEST(HostListen, AClientThatHangsUpWhileWaitingLeavesNoListener) {
  testing::TestServerOptions options;
  // Far longer than the client's 300 ms, so the wait has not run out when the client hangs up.
  options.listen_wait = 20s;
  TestServer server(options);
  const TestHost host(10);
  const auto body = host.listen_body();
  // The content length matches the body, so the server sees a complete request and starts to wait;
  // the connection breaks during the wait and not while the request is being read.
  std::thread hang_up([&] {
    velmar::testing::stalled_exchange(server.port(),
                                      "POST /v1/rendezvous/host/listen HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                      "application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                                      300ms);
  });
  hang_up.join();  // the client's read limit passed and it closed the socket
  // Polled because the server notices the closed socket in its own time.
  EXPECT_TRUE(eventually([&] { return !server.state().listeners().contains(host.device_code()); }));
  auto r = post(server.port(), "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  // This answer rules out two other outcomes. A leftover listener would have taken the ticket, and
  // a listen that never reached the server would have left the device offline.
  EXPECT_EQ(code_of(r), "HOST_LISTENER_UNAVAILABLE");
}

TEST(HostListen, TicketBuildFailureClosesTheWaitingListener) {
  testing::TestServerOptions options;
  options.listen_wait = 10s;
  TestServer server(options);
  const TestHost host(11);
  auto waiting = std::async(std::launch::async,
                            [&] { return post(server.port(), "/v1/rendezvous/host/listen", host.listen_body()); });
  ASSERT_TRUE(eventually([&] { return server.state().listeners().contains(host.device_code()); }));
  // Moved only once the host is waiting, because the listen request itself needs a usable clock
  // for its proof. From here on no expiry can be computed and the ticket cannot be built.
  server.clock().set(std::chrono::system_clock::time_point(-1s));
  auto r = post(server.port(), "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code_of(r), "TICKET_UNAVAILABLE");
  // The failed resolve has taken the listener, so the host is told at once with a 503. A 204 would
  // look like an ordinary wait that ran out.
  auto listened = waiting.get();
  EXPECT_EQ(listened.status, 503);
  EXPECT_EQ(listened.body, R"({"code":"HOST_LISTENER_CLOSED","message":"Host 监听已关闭"})");
  // No token stays registered for a ticket that neither side received.
  EXPECT_EQ(server.state().signaling_tickets().size(), 0u);
}

TEST(HostListen, TheThirtyFirstHostRequestInTenSecondsIsRateLimited) {
  TestServer server;
  const TestHost host(12);
  HttpClient client(server.port());
  // A body the server cannot read is refused before the limiter and is not counted.
  EXPECT_EQ(client.send(verb::post, "/v1/rendezvous/host/heartbeat", "{}").status, 422);
  // Uses up the whole budget. Had the unreadable body above been counted, the last of these would
  // already be refused.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(client.send(verb::post, "/v1/rendezvous/host/heartbeat", host.listen_body()).status, 204) << i;
  // Heartbeats spent the budget and a listen is refused, so both host routes draw on the same one.
  auto limited = client.send(verb::post, "/v1/rendezvous/host/listen", host.listen_body());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"code":"RATE_LIMITED","message":"请求过于频繁，请稍后重试"})");
  // Resolves have their own budget.
  EXPECT_EQ(code_of(client.send(verb::post, "/v1/rendezvous/resolve", testing::resolve_body("000000000"))),
            "HOST_OFFLINE");
}

}  // namespace
}  // namespace velmar::rendezvous_server
