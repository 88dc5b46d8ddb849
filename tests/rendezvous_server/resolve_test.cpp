/*
 * Checks the resolve route over real HTTP, and the table of signaling tokens that a resolve fills.
 * The HTTP tests start a TestServer, put a listener straight into its registry with add_listener,
 * post a resolve body, and compare the reply with what the listener's receiver was handed and with
 * what the signaling ticket table then admits. A listener is good for one delivered ticket, so a
 * test that wants a second ticket adds a second listener. The table tests call
 * SignalingTicketTable directly and pass the time as plain seconds, so expiry needs no waiting.
 */
#include "rendezvous_server/resolve.hpp"

#include <future>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using testing::kTestNow;
using testing::TestHost;
using testing::TestServer;
using velmar::testing::HttpClient;
using verb = velmar::testing::http::verb;

// No host is registered here, so a body that passes the request checks ends in 404 HOST_OFFLINE;
// that answer marks the accepted cases. The first case is wrong twice, an eight-digit code and
// protocol version 2, and must report the version, which fixes that check as the earlier one.
TEST(Resolve, RequestChecksInTheirOrder) {
  TestServer server;
  HttpClient client(server.port());
  const std::vector<std::string> view = {"view_screen", "display_select"};
  struct Case {
    std::string body;
    int status;
    std::string code;  // empty: a framework refusal
  };
  // The capability list is compared in order: for "view" the swapped pair, a repeated entry and
  // clipboard_read without clipboard_write are refused, while the pair alone or with both
  // clipboard entries passes. Two accepted bodies use other spellings, a variant written as
  // {"view":null} and the whole request as an array of five values. An array of four, an unknown
  // variant or a version written 1.0 fails while the body is being read into its type, hence 422
  // and not 400.
  const Case cases[] = {
      {testing::resolve_body("12345678", "view", view, "c", 2), 400, "PROTOCOL_MISMATCH"},
      {testing::resolve_body("12345678"), 400, "INVALID_REQUEST"},
      {testing::resolve_body("１２３４５６７８９"), 400, "INVALID_REQUEST"},
      {testing::resolve_body("123456789", "view", view, "has space"), 400, "INVALID_REQUEST"},
      {testing::resolve_body("123456789", "view", view, std::string(257, 'c')), 400, "INVALID_REQUEST"},
      {testing::resolve_body("123456789", "collaboration", view), 400, "INVALID_REQUEST"},
      {testing::resolve_body("123456789", "view", {"display_select", "view_screen"}), 400, "CAPABILITY_MISMATCH"},
      {testing::resolve_body("123456789", "view", {"view_screen", "display_select", "clipboard_read"}), 400,
       "CAPABILITY_MISMATCH"},
      {testing::resolve_body("123456789", "request_control",
                             {"view_screen", "display_select", "clipboard_read", "clipboard_write", "keyboard_mouse"}),
       400, "CAPABILITY_MISMATCH"},
      {testing::resolve_body("123456789", "view", {"view_screen", "display_select", "view_screen"}), 400,
       "CAPABILITY_MISMATCH"},
      {testing::resolve_body("123456789", "request_control",
                             {"view_screen", "display_select", "keyboard_mouse", "clipboard_read", "clipboard_write"}),
       404, "HOST_OFFLINE"},
      {testing::resolve_body("123456789", "view",
                             {"view_screen", "display_select", "clipboard_read", "clipboard_write"}),
       404, "HOST_OFFLINE"},
      {R"({"deviceCode":"123456789","controllerDeviceId":"c","mode":{"view":null},)"
       R"("requestedCapabilities":["view_screen",{"display_select":null}],"protocolVersion":1,"extra":[1]})",
       404, "HOST_OFFLINE"},
      {R"(["123456789","c","view",["view_screen","display_select"],1])", 404, "HOST_OFFLINE"},
      {testing::resolve_body("123456789", "watch", view), 422, ""},
      {testing::resolve_body("123456789", "view", {"view_screen", "everything"}), 422, ""},
      {R"({"deviceCode":"123456789","controllerDeviceId":"c","mode":"view","requestedCapabilities":[],"protocolVersion":1.0})",
       422, ""},
      {R"(["123456789","c","view",["view_screen","display_select"]])", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = client.send(verb::post, "/v1/rendezvous/resolve", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // The 422 answers are checked by status alone; only the service's own refusals carry a JSON
    // code.
    if (!c.code.empty()) {
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(support::parse_json_strict(r.body).value()["code"], c.code) << c.body;
    }
  }
}

// A listener placed in the registry by the test stands in for a host's listen request.
struct DirectListener {
  TicketHandoff::Receiver receiver;
};
// Does by hand what a listen request would leave behind: presence for the device code, and a
// registry entry owning the sending end of a handoff. The receiving end goes to the test, which
// thereby decides when the listener stops.
DirectListener add_listener(TestServer& server, const TestHost& host) {
  auto [sender, receiver] = TicketHandoff::make(server.runtime().executor());
  auto request = host.signed_request(kTestNow);
  server.state().presence().register_presence(host.device_code(), request);
  server.state().listeners().insert(host.device_code(),
                                    HostListenerEntry{request, server.state().next_listener_id(), std::move(sender)});
  return DirectListener{std::move(receiver)};
}

TEST(Resolve, IssuesFreshTicketsAndRegistersTheirSignalingToken) {
  TestServer server;
  const TestHost host(21);
  HttpClient client(server.port());
  std::vector<support::Json> tickets;
  std::vector<std::string> host_tokens;
  for (int i = 0; i < 2; ++i) {
    // The previous round's resolve used up its listener, so each round needs a new one for the
    // same host.
    auto listener = add_listener(server, host);
    auto r = client.send(verb::post, "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
    ASSERT_EQ(r.status, 200) << r.body;
    // The HTTP reply has already arrived, so the ticket must be in the handoff by now; close()
    // returns it without waiting.
    auto handed = listener.receiver.close();
    ASSERT_TRUE(handed.has_value());
    // The host's ticket is the controller's but for the token, which is its own.
    auto controllers = support::parse_json_strict(r.body).value();
    host_tokens.push_back(handed->signaling.bearer_token);
    EXPECT_NE(host_tokens.back(), controllers["signaling"]["bearerToken"].get<std::string>());
    EXPECT_EQ(host_tokens.back().size(), 43u);
    // With the controller's token put in, one comparison of the serialized text covers all other
    // fields and their order. The host's own token is overwritten here, so it has to be saved
    // before this line.
    handed->signaling.bearer_token = controllers["signaling"]["bearerToken"].get<std::string>();
    EXPECT_EQ(remote_control::serialize_rendezvous_ticket(*handed), r.body);
    tickets.push_back(std::move(controllers));
  }
  const auto& t = tickets[0];
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  // Iteration follows the order of the fields in the reply, so this fixes the order on the wire as
  // well as the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "ticketId", "sessionId", "controllerDeviceId",
                                            "hostDeviceId", "hostPublicKey", "hostDisplayName", "hostPlatform", "mode",
                                            "requestedCapabilities", "nonce", "expiresAt", "signaling", "iceServers"}));
  // The prefix counts towards the length: 29 is 7 for "ticket-" plus 22, and the session's 40 is 8
  // for "session-" plus 32.
  EXPECT_EQ(t["ticketId"].get<std::string>().size(), 29u);
  EXPECT_TRUE(t["ticketId"].get<std::string>().starts_with("ticket-"));
  EXPECT_EQ(t["sessionId"].get<std::string>().size(), 40u);
  EXPECT_TRUE(t["sessionId"].get<std::string>().starts_with("session-"));
  EXPECT_EQ(t["nonce"].get<std::string>().size(), 22u);
  EXPECT_EQ(t["signaling"]["bearerToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(t["iceServers"], support::Json::array());
  EXPECT_EQ(t["requestedCapabilities"], support::Json::array({"view_screen", "display_select"}));
  for (const char* key : {"ticketId", "sessionId", "nonce"}) EXPECT_NE(tickets[0][key], tickets[1][key]) << key;
  EXPECT_NE(tickets[0]["signaling"]["bearerToken"], tickets[1]["signaling"]["bearerToken"]);

  auto& table = server.state().signaling_tickets();
  const auto session = t["sessionId"].get<std::string>();
  using remote_control::SignalingRole;
  EXPECT_EQ(table.admits(session, t["signaling"]["bearerToken"].get<std::string>(), kTestNow),
            SignalingRole::Controller);
  EXPECT_EQ(table.admits(session, host_tokens[0], kTestNow), SignalingRole::Host);
  // The second ticket's tokens are valid at this moment, but for another session, so neither opens
  // the first.
  EXPECT_FALSE(table.admits(session, tickets[1]["signaling"]["bearerToken"].get<std::string>(), kTestNow));
  EXPECT_FALSE(table.admits(session, host_tokens[1], kTestNow));
}

TEST(Resolve, AListenerThatEndedBeforeDeliveryGets409AndItsTokenIsWithdrawn) {
  TestServer server;
  const TestHost host(22);
  auto listener = add_listener(server, host);
  // The entry stays in the registry while its receiver is closed, so the resolve finds a listener
  // and fails only on delivery. That gives 409, where a host that was never registered gives 404.
  listener.receiver.close();
  HttpClient client(server.port());
  auto r = client.send(verb::post, "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"code":"HOST_OFFLINE","message":"目标设备监听已失效，请重试"})");
  EXPECT_EQ(server.state().signaling_tickets().size(), 0u);
}

TEST(Resolve, TwoResolvesForOneListenerDeliverExactlyOneTicket) {
  TestServer server;
  const TestHost host(23);
  auto listener = add_listener(server, host);
  auto one = std::async(std::launch::async, [&] {
    return HttpClient(server.port())
        .send(verb::post, "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  });
  auto two = std::async(std::launch::async, [&] {
    return HttpClient(server.port())
        .send(verb::post, "/v1/rendezvous/resolve", testing::resolve_body(host.device_code()));
  });
  // Either request may win, so the statuses are compared without order. The listener stays in
  // scope until both are done, which keeps its receiver open for the winner.
  std::multiset<int> statuses = {one.get().status, two.get().status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 503}));
}

TEST(SignalingTicketTable, InsertPurgesExpiredEntriesAndAdmissionHonoursTheExpirySecond) {
  SignalingTicketTable table;
  const std::string token(43, 't');
  const std::string other(43, 'o');
  auto tokens = [&] { return SignalingTokens(token, other); };
  // The last two arguments are the expiry second and the current second.
  table.insert("session-a", tokens(), 100, 50);
  table.insert("session-b", tokens(), 200, 150);  // a has expired by 150: purged
  EXPECT_EQ(table.size(), 1u);
  // The expiry second itself still counts: an entry expiring at 200 is admitted at 200 and refused
  // at 201.
  EXPECT_TRUE(table.admits("session-b", token, 200));
  EXPECT_TRUE(table.admits("session-b", token, 200));  // not consumed
  EXPECT_FALSE(table.admits("session-b", token.substr(1), 200));
  EXPECT_FALSE(table.admits("session-b", token, 201));
  EXPECT_EQ(table.size(), 0u);
  // The table is swept once per second; admission still looks at each entry's own second.
  table.insert("session-c", tokens(), 300, 300);
  // The insert before this one already swept at second 300, so this one does not sweep again, and
  // only the entry's own expiry, 299, keeps the token out. The call at 301 sweeps once more and
  // empties the table.
  table.insert("session-d", tokens(), 299, 300);  // expired on arrival: refused, gone at the next sweep
  EXPECT_FALSE(table.admits("session-d", token, 300));
  EXPECT_TRUE(table.admits("session-c", token, 300));
  EXPECT_FALSE(table.admits("session-c", token, 301));
  EXPECT_EQ(table.size(), 0u);
}

TEST(SignalingTicketTable, ATokenOpensItsOwnRoleOnly) {
  using remote_control::SignalingRole;
  using Refusal = SignalingTicketTable::Refusal;
  SignalingTicketTable table;
  const std::string host(43, 'h'), controller(43, 'c');
  table.insert("s", SignalingTokens(host, controller), 100, 50);
  struct Case {
    const std::string* token;
    // Empty when the request names no role; the token then decides which role is opened.
    std::optional<SignalingRole> named;
    std::optional<SignalingRole> opened;
  };
  const Case cases[] = {
      {&host, SignalingRole::Host, SignalingRole::Host},
      {&controller, SignalingRole::Controller, SignalingRole::Controller},
      {&host, SignalingRole::Controller, std::nullopt},
      {&controller, SignalingRole::Host, std::nullopt},
      {&controller, std::nullopt, SignalingRole::Controller},
  };
  for (const auto& c : cases) {
    auto opened = table.open_connection("s", *c.token, c.named, 60);
    if (!c.opened) {
      EXPECT_EQ(opened.error(), Refusal::Unauthorized);
      // A refused open takes no place, so there is nothing to close; the zero counts after the
      // loop depend on that.
      continue;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->role, *c.opened);
    EXPECT_EQ(opened->expires_at, 100u);
    table.close_connection("s", opened->role);
  }
  EXPECT_EQ(table.open_connections("s", SignalingRole::Host), 0u);
  EXPECT_EQ(table.open_connections("s", SignalingRole::Controller), 0u);
}

}  // namespace
}  // namespace velmar::rendezvous_server
