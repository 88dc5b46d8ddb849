/*
 * Checks the three steps that turn a ticket's JSON into a session setup: strict reading,
 * validation of its fields against a given time, and completion, which matches capabilities,
 * decodes the nonce and builds the transport configuration. The first test runs them in that
 * order; the later ones take one step at a time, mostly by changing a valid ticket and expecting a
 * particular error. Completion consumes its ticket, so tests hand over one they no longer need.
 * The last test covers the diagnostic text, which must not reveal secrets.
 */
#include "remote_control/rendezvous/rendezvous_ticket.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "testing/rendezvous_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace testing;
using E = domain::RendezvousTicketError;
using Caps = std::vector<domain::RemoteCapability>;

// Views the string without copying it, so the string must stay alive and unchanged while the span
// is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class RendezvousTicketTest : public ::testing::Test {
 protected:
  // Made from a fixed byte, so the device id and public key are the same in each test. Tickets
  // built from it carry an id and key that fit together, as validation demands.
  domain::DeviceSigningKey host = key_from_byte(7);
};

TEST_F(RendezvousTicketTest, WrittenTicketPassesEveryStep) {
  auto written = valid_ticket(host, domain::RemoteMode::RequestControl,
                              domain::default_capabilities(domain::RemoteMode::RequestControl, true));
  // Both user name and credential are given because a TURN entry without them would be refused at
  // completion.
  written.ice_servers.emplace_back(std::vector<std::string>{"turn:127.0.0.1:3478"}, "user", "secret");
  const auto json = serialize_rendezvous_ticket(written);
  EXPECT_TRUE(json.starts_with(R"({"protocolVersion":1,"ticketId":"tkt_abc","sessionId":"ses_abc",)")) << json;
  // The closing brace in the searched text pins the ICE list as the last member of the ticket.
  EXPECT_NE(json.find(R"("iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":"user","credential":"secret"}]})"),
            std::string::npos);

  auto read = deserialize_rendezvous_ticket(as_bytes(json));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(validate_rendezvous_ticket(*read, kNow).has_value());
  // Moves the ticket out, so read must not be used after this. The capabilities passed here are
  // what this side expects, and the ticket's own list is compared with them.
  auto done = convert_ticket_ice_servers(std::move(*read),
                                         domain::default_capabilities(domain::RemoteMode::RequestControl, true));
  ASSERT_TRUE(done.has_value()) << display_message(done.error());
  EXPECT_EQ(done->session_id, "ses_abc");
  EXPECT_EQ(done->host_device_id, host.device_id());
  EXPECT_EQ(done->bearer_token, kBearerToken);
  EXPECT_EQ(done->signaling_endpoint, "ws://127.0.0.1:9000/v1/signaling/ws");
  EXPECT_EQ(done->mode, domain::RemoteMode::RequestControl);
  // The nonce arrives as text and leaves as 16 decoded bytes, so index 15 is the last one.
  ASSERT_EQ(done->nonce.size(), 16u);
  EXPECT_EQ(done->nonce.bytes()[15], 0x0f);
}

TEST_F(RendezvousTicketTest, ReaderIsStrict) {
  const auto good = serialize_rendezvous_ticket(valid_ticket(host));
  // Edits a copy of the good text, at the first match only. If the text to replace is absent, the
  // expectation reports it, so a case cannot pass by testing the unchanged ticket.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  // Unknown members are skipped, but a known one may not appear twice. A null user name reads as
  // absent, whereas iceServers may be left out but not be null. Collaboration is readable although
  // validation refuses it later: the reader judges form, not policy. In the same way version 70000
  // already fails here, while a version of 2 is left to validation.
  const Case cases[] = {
      {"unknown members anywhere", replace(R"("ticketId")", R"("extra":{"x":[1]},"ticketId")"), true},
      {"unknown signaling member", replace(R"("bearerToken")", R"("x":null,"bearerToken")"), true},
      {"no iceServers", replace(R"(,"iceServers":[])", ""), true},
      {"mode as object", replace(R"("mode":"view")", R"("mode":{"view":null})"), true},
      {"collaboration is read", replace(R"("mode":"view")", R"("mode":"collaboration")"), true},
      {"null user name", replace(R"("iceServers":[])", R"("iceServers":[{"urls":["stun:a"],"username":null}])"), true},
      {"empty body", "", false},
      {"ticketId twice", replace(R"("ticketId":"tkt_abc")", R"("ticketId":"a","ticketId":"b")"), false},
      {"text after the object", good + " x", false},
      {"version 70000", replace(R"("protocolVersion":1)", R"("protocolVersion":70000)"), false},
      {"version fraction", replace(R"("protocolVersion":1)", R"("protocolVersion":1.5)"), false},
      {"negative expiry", replace(R"("expiresAt":)", R"("expiresAt":-)"), false},
      {"unknown mode", replace(R"("mode":"view")", R"("mode":"watch")"), false},
      {"unknown capability", replace(R"("view_screen")", R"("look")"), false},
      {"missing nonce", replace(R"("nonce":")" + kNonce + R"(",)", ""), false},
      {"null ticket id", replace(R"("ticketId":"tkt_abc")", R"("ticketId":null)"), false},
      {"null iceServers", replace(R"("iceServers":[])", R"("iceServers":null)"), false},
      {"token as number", replace(R"(")" + kBearerToken + R"(")", "5"), false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_rendezvous_ticket(as_bytes(c.body));
    EXPECT_EQ(r.has_value(), c.readable) << c.name;
    // The error is read only if there is one, so a case that was wrongly accepted fails above
    // without touching a missing error. All unreadable bodies share this one error.
    if (!c.readable && !r) {
      EXPECT_EQ(r.error(), E::InvalidPayload) << c.name;
    }
  }

  // The array form of every object, values in table order, the ICE list left out.
  const std::string array_form =
      "[1,\"t\",\"s\",\"" + kControllerId + "\",\"" + host.device_id() + "\",\"" + host.public_key_text() +
      "\",\"PC\",\"linux\",\"view\",[\"view_screen\",\"display_select\"],\"" + kNonce + "\"," +
      std::to_string(kNow + 60) + ",[\"wss://s.example/ws\",\"" + kBearerToken + "\"]]";
  auto arr = deserialize_rendezvous_ticket(as_bytes(array_form));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->signaling.endpoint, "wss://s.example/ws");
  EXPECT_TRUE(arr->ice_servers.empty());
  // Validation passes too, which shows that the values landed in their proper fields: a shifted
  // id, key or expiry would be refused.
  EXPECT_TRUE(validate_rendezvous_ticket(*arr, kNow).has_value());
}

// Covers validation alone, at the fixed time kNow. Where a case breaks two rules, the expected
// error also fixes the order of checks: a host id of "a b" no longer fits the key either, yet
// InvalidHostDevice has to be reported, so the id is checked before the key.
TEST_F(RendezvousTicketTest, EveryCheckHasItsRefusal) {
  auto other = key_from_byte(9);
  struct Case {
    const char* name;
    // Changes a ticket that is otherwise valid, so the error can be put down to this edit.
    std::function<void(RendezvousTicketPayload&)> change;
    std::optional<E> expected;  // nothing: still valid
  };
  // Expiry must lie after now and at most 300 seconds ahead: kNow is refused, kNow + 300 passes
  // and kNow + 301 is too long. Plain ws is accepted for loopback only, whether as a name in
  // either case, another 127 address, the short form 127.1 or [::1]; a private address or a name
  // that merely begins with localhost needs wss. The long endpoint has 16 characters before the
  // padding, so 16 + 2033 = 2049 bytes. Tokens start to be accepted at 32 bytes.
  const Case cases[] = {
      {"version 2", [](auto& t) { t.protocol_version = 2; }, E::ProtocolVersionMismatch},
      {"ticket id 128", [](auto& t) { t.ticket_id = std::string(128, 'x'); }, std::nullopt},
      {"ticket id 129", [](auto& t) { t.ticket_id = std::string(129, 'x'); }, E::InvalidTicketId},
      {"ticket id with space", [](auto& t) { t.ticket_id = "a b"; }, E::InvalidTicketId},
      {"empty session id", [](auto& t) { t.session_id = ""; }, E::InvalidSessionId},
      {"session id with tab", [](auto& t) { t.session_id = "a\tb"; }, E::InvalidSessionId},
      {"controller id empty", [](auto& t) { t.controller_device_id = ""; }, E::InvalidControllerDeviceId},
      {"controller id 257", [](auto& t) { t.controller_device_id = std::string(257, 'c'); },
       E::InvalidControllerDeviceId},
      {"host id with space", [](auto& t) { t.host_device_id = "a b"; }, E::InvalidHostDevice},
      {"host id equals controller", [](auto& t) { t.controller_device_id = t.host_device_id; }, E::InvalidHostDevice},
      {"key of another device", [&](auto& t) { t.host_public_key = other.public_key_text(); }, E::InvalidHostPublicKey},
      {"key not canonical", [](auto& t) { t.host_public_key += "A"; }, E::InvalidHostPublicKey},
      {"name with leading space", [](auto& t) { t.host_display_name = " PC"; }, E::InvalidHostMetadata},
      {"name with tab inside", [](auto& t) { t.host_display_name = "P\tC"; }, E::InvalidHostMetadata},
      {"name 257 bytes", [](auto& t) { t.host_display_name = std::string(257, 'n'); }, E::InvalidHostMetadata},
      {"platform 65 bytes", [](auto& t) { t.host_platform = std::string(65, 'p'); }, E::InvalidHostMetadata},
      {"collaboration", [](auto& t) { t.mode = domain::RemoteMode::Collaboration; }, E::UnsupportedMode},
      {"full control", [](auto& t) { t.mode = domain::RemoteMode::FullControl; }, E::UnsupportedMode},
      {"expires now", [](auto& t) { t.expires_at = kNow; }, E::Expired},
      {"expires in 300 s", [](auto& t) { t.expires_at = kNow + 300; }, std::nullopt},
      {"expires in 301 s", [](auto& t) { t.expires_at = kNow + 301; }, E::LifetimeTooLong},
      {"ws to localhost with port", [](auto& t) { t.signaling.endpoint = "ws://LOCALHOST:8/ws"; }, std::nullopt},
      {"ws to 127.0.0.5", [](auto& t) { t.signaling.endpoint = "ws://127.0.0.5/ws"; }, std::nullopt},
      {"ws to [::1]", [](auto& t) { t.signaling.endpoint = "ws://[::1]:9/ws"; }, std::nullopt},
      {"ws to 127.1", [](auto& t) { t.signaling.endpoint = "ws://127.1/ws"; }, std::nullopt},
      {"wss anywhere", [](auto& t) { t.signaling.endpoint = "wss://signal.example/v1/signaling/ws"; }, std::nullopt},
      {"ws to a private address", [](auto& t) { t.signaling.endpoint = "ws://192.168.1.2/ws"; },
       E::InsecureSignalingEndpoint},
      {"ws to localhost.example", [](auto& t) { t.signaling.endpoint = "ws://localhost.example/ws"; },
       E::InsecureSignalingEndpoint},
      {"wss with a query", [](auto& t) { t.signaling.endpoint = "wss://s.example/ws?a=1"; },
       E::InvalidSignalingEndpoint},
      {"wss with a fragment", [](auto& t) { t.signaling.endpoint = "wss://s.example/ws#x"; },
       E::InvalidSignalingEndpoint},
      {"wss with a user name", [](auto& t) { t.signaling.endpoint = "wss://u@s.example/ws"; },
       E::InvalidSignalingEndpoint},
      {"https scheme", [](auto& t) { t.signaling.endpoint = "https://s.example/ws"; }, E::InvalidSignalingEndpoint},
      {"surrounding space", [](auto& t) { t.signaling.endpoint = " wss://s.example/ws"; }, E::InvalidSignalingEndpoint},
      {"not a URL", [](auto& t) { t.signaling.endpoint = "signal.example"; }, E::InvalidSignalingEndpoint},
      {"2049 bytes", [](auto& t) { t.signaling.endpoint = "wss://s.example/" + std::string(2033, 'a'); },
       E::InvalidSignalingEndpoint},
      {"token 31 bytes", [](auto& t) { t.signaling.bearer_token = std::string(31, 't'); }, E::InvalidBearerToken},
      {"token 32 bytes", [](auto& t) { t.signaling.bearer_token = std::string(32, 't'); }, std::nullopt},
      {"token with space",
       [](auto& t) { t.signaling.bearer_token = std::string(20, 't') + " " + std::string(20, 't'); },
       E::InvalidBearerToken},
      {"token 8193 bytes", [](auto& t) { t.signaling.bearer_token = std::string(8193, 't'); }, E::InvalidBearerToken},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because change() edits it in place.
    auto t = valid_ticket(host);
    c.change(t);
    auto r = validate_rendezvous_ticket(t, kNow);
    if (!c.expected) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    } else {
      // Has to end the test when the ticket was accepted, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name << ": " << variant_name(r.error());
    }
  }
}

TEST_F(RendezvousTicketTest, CompletionChecksCapabilitiesAndNonce) {
  // Without the clipboard this is a set of three: view, keyboard and mouse, and display selection.
  const Caps expected = domain::default_capabilities(domain::RemoteMode::RequestControl, false);
  struct Case {
    const char* name;
    Caps caps;
    std::string nonce;
    std::optional<E> error;
  };
  // Order does not matter, but a repeat does: view, view, display has the expected length of three
  // and still lacks one capability, so comparing sizes would not be enough. The nonce is unpadded
  // base64 of 16 to 256 bytes. 342 characters carry 2052 bits, which is 256 bytes and 4 spare
  // bits; 343 carry 257 bytes. Spare bits must be zero: 22 characters leave 4 of them, and a final
  // x, value 49 or 110001, leaves 0001 there.
  const Case cases[] = {
      {"same set in another order",
       {domain::RemoteCapability::KeyboardMouse, domain::RemoteCapability::ViewScreen,
        domain::RemoteCapability::DisplaySelect},
       kNonce,
       std::nullopt},
      {"a repeat",
       {domain::RemoteCapability::ViewScreen, domain::RemoteCapability::ViewScreen,
        domain::RemoteCapability::DisplaySelect},
       kNonce,
       E::CapabilityMismatch},
      {"one fewer",
       {domain::RemoteCapability::ViewScreen, domain::RemoteCapability::DisplaySelect},
       kNonce,
       E::CapabilityMismatch},
      {"one more", domain::default_capabilities(domain::RemoteMode::RequestControl, true), kNonce,
       E::CapabilityMismatch},
      {"15 bytes", expected, "AAECAwQFBgcICQoLDA0O", E::InvalidNonce},
      {"padded", expected, kNonce + "==", E::InvalidNonce},
      {"stray low bits", expected, "AAECAwQFBgcICQoLDA0ODx", E::InvalidNonce},
      {"empty", expected, "", E::InvalidNonce},
      {"256 bytes", expected, std::string(341, 'A') + "A", std::nullopt},
      {"257 bytes", expected, std::string(343, 'A'), E::InvalidNonce},
  };
  for (const auto& c : cases) {
    auto t = valid_ticket(host, domain::RemoteMode::RequestControl, c.caps);
    // Set directly and passed on without validation, so the refusals seen here come from
    // completion itself.
    t.nonce = c.nonce;
    auto r = convert_ticket_ice_servers(std::move(t), expected);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
}

TEST_F(RendezvousTicketTest, IceServersBecomeTheTransportConfiguration) {
  using Server = RendezvousIceServerPayload;
  // Builds an entry with one URL and no login, the form in which a STUN server is accepted.
  const auto stun = [](std::string url) { return Server({std::move(url)}, std::nullopt, std::nullopt); };
  // Leaves user name and credential optional so that a case can drop one; a TURN entry needs both.
  const auto turn = [](std::string url, std::optional<std::string> user, std::optional<std::string> pass) {
    return Server({std::move(url)}, std::move(user), std::move(pass));
  };
  struct Case {
    const char* name;
    std::vector<Server> servers;
    bool ok;
  };
  // A ticket may hold up to eight servers, and an entry needs at least one URL but not five. STUN
  // takes no user name, though an empty one counts as none. TURN is recognised in capitals as
  // well, so spelling does not get round the need for a credential. The lengths sit on the limits:
  // 256 for a user name, 4096 for a credential, and "stun:" plus 2044 characters makes a URL of
  // 2049, one of the refused entries.
  const Case cases[] = {
      {"none", {}, true},
      {"eight", std::vector<Server>(8, stun("stun:127.0.0.1:3478")), true},
      {"nine", std::vector<Server>(9, stun("stun:127.0.0.1:3478")), false},
      {"five URLs", {Server({"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"}, std::nullopt, std::nullopt)}, false},
      {"no URL", {Server({}, std::nullopt, std::nullopt)}, false},
      {"STUN with a user name", {Server({"stun:a"}, "user", std::nullopt)}, false},
      {"STUN with an empty user name", {Server({"stun:a"}, "", std::nullopt)}, true},
      {"TURN in capitals without credential", {turn("TURN:127.0.0.1:3478", "user", std::nullopt)}, false},
      {"TURN with both", {turn("turn:127.0.0.1:3478?transport=udp", "user", "pass")}, true},
      {"user name 256", {turn("turn:a", std::string(256, 'u'), "p")}, true},
      {"user name 257", {turn("turn:a", std::string(257, 'u'), "p")}, false},
      {"credential 4096", {turn("turn:a", "u", std::string(4096, 'p'))}, true},
      {"credential 4097", {turn("turn:a", "u", std::string(4097, 'p'))}, false},
      {"blank URL", {stun("   ")}, false},
      {"URL of 2049 bytes", {stun("stun:" + std::string(2044, 'a'))}, false},
      {"a web page", {stun("https://example.com/")}, false},
  };
  for (const auto& c : cases) {
    auto t = valid_ticket(host);
    t.ice_servers = c.servers;
    auto r = convert_ticket_ice_servers(std::move(t), domain::default_capabilities(domain::RemoteMode::View, false));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), E::InvalidIceConfiguration) << c.name;
      // There is no transport to look at after a refusal, so the checks below must be skipped.
      continue;
    }
    // Servers are carried over one for one, with duplicates kept: eight equal entries stay eight.
    EXPECT_EQ(r->transport.ice_servers.size(), c.servers.size()) << c.name;
    EXPECT_EQ(r->transport.ice_policy, IcePolicy::All);
    EXPECT_EQ(r->transport.udp_bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
    EXPECT_EQ(r->transport.gathering_timeout, std::chrono::seconds(10));
  }
  auto t = valid_ticket(host);
  // Empty strings must become absent values in the transport and not an empty login, which is why
  // the optionals themselves are tested below.
  t.ice_servers = {Server({"stun:a"}, "", "")};
  auto r = convert_ticket_ice_servers(std::move(t), domain::default_capabilities(domain::RemoteMode::View, false));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->transport.ice_servers[0].username.has_value());
  EXPECT_FALSE(r->transport.ice_servers[0].credential.has_value());
}

TEST_F(RendezvousTicketTest, DiagnosticFormsRedactSecrets) {
  auto t = valid_ticket(host);
  // Uses long, distinctive values, so that finding one in the printed form can only mean a leak
  // and not a chance match with other text.
  t.ice_servers.emplace_back(std::vector<std::string>{"turn:127.0.0.1"}, "turn-user-name", "turn-credential");
  const auto payload_form = diagnostic_form(t);
  // A second ticket with the same servers, because completion consumes the one it is given. Both
  // the raw payload and the completed result have a printed form to check.
  auto with_turn = valid_ticket(host);
  with_turn.ice_servers = t.ice_servers;
  auto done =
      convert_ticket_ice_servers(std::move(with_turn), domain::default_capabilities(domain::RemoteMode::View, false));
  ASSERT_TRUE(done.has_value());
  const auto validated_form = diagnostic_form(*done);
  for (const auto& form : {payload_form, validated_form}) {
    // Token, nonce, TURN user name and credential must all be missing from both forms.
    for (const auto& secret : {kBearerToken, kNonce, std::string("turn-user-name"), std::string("turn-credential")})
      EXPECT_EQ(form.find(secret), std::string::npos) << secret << " in " << form;
    // The placeholder shows that hidden fields are still printed as present, and the session id
    // stays readable so that a log line can be matched to its session.
    EXPECT_NE(form.find("\"<redacted>\""), std::string::npos);
    EXPECT_NE(form.find("ses_abc"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmar::remote_control
