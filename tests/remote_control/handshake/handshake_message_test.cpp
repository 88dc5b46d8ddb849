/*
 * Pins the JSON text of the session handshake messages in both directions. Exact strings fix the
 * writer's member names and order, a round trip sends its output through the reader and back, and
 * hand-written JSON marks what the reader accepts and refuses. The tests share no state, and no
 * channel or key is involved.
 */
#include "remote_control/handshake/handshake_message.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;

// Copies the characters out, so the result stays valid after the temporary buffer returned by the
// serializer is gone.
std::string text(const support::SecretBuffer& b) { return std::string(b.view()); }

TEST(HandshakeMessage, WritesTypeFirstAndFieldsInOrder) {
  // An approval without a reason still writes the member, as `"reasonCode":null`.
  Decision d{"s1", 3, true, {C::ViewScreen, C::DisplaySelect}, 2, 60, std::nullopt, "sig"};
  EXPECT_EQ(text(serialize_handshake_message(d).value()),
            R"({"type":"DECISION","sessionId":"s1","seq":3,"approved":true,)"
            R"("grantedCapabilities":["view_screen","display_select"],"grantVersion":2,)"
            R"("expiresInSeconds":60,"reasonCode":null,"signature":"sig"})");
  // `seq` is never set here, yet 2 is expected in the output.
  Prove p;
  p.session_id = "s1";
  std::string secret = "c2VjcmV0";
  p.one_time_secret = support::SecretBuffer::take_string(secret);
  p.authentication = AuthenticationMethod::ManualApproval;
  p.requested_mode = domain::RemoteMode::RequestControl;
  p.requested_capabilities = {C::KeyboardMouse, C::ViewScreen};
  p.controller_public_key = "k";
  p.controller_fingerprint = "f";
  p.signature = "g";
  EXPECT_EQ(text(serialize_handshake_message(SessionHandshakeMessage(std::move(p))).value()),
            R"({"type":"PROVE","sessionId":"s1","seq":2,"oneTimeSecret":"c2VjcmV0","authentication":"manual_approval",)"
            R"("requestedMode":"request_control","requestedCapabilities":["keyboard_mouse","view_screen"],)"
            R"("controllerPublicKey":"k","controllerFingerprint":"f","signature":"g"})");
}

// The exact strings are needed besides the round trip: a member name misspelt alike in writer and
// reader would still survive the trip.
TEST(HandshakeMessage, EveryKindRoundTrips) {
  std::string secret = "AAAAAAAAAAAAAAAAAAAAAA";
  Prove p;
  p.session_id = "s";
  p.one_time_secret = support::SecretBuffer::take_string(secret);
  // The repeat is deliberate: a reader that dropped duplicates would shorten a list the writer had
  // written in full, and the text comparison would fail.
  p.requested_capabilities = {C::ViewScreen, C::ViewScreen};
  // Positions matter: the checks below take the two `Reject` values as `all[3]` and `all[4]`, and
  // `ApprovalPending` as the last element.
  std::vector<SessionHandshakeMessage> all;
  all.emplace_back(Hello{1, "s", 1, "n", "f"});
  all.emplace_back(std::move(p));
  all.emplace_back(Challenge{"s", 1, "n", "k", "f", "g"});
  all.emplace_back(Reject{"s", 1, "host_rejected", std::nullopt});
  all.emplace_back(Reject{"s", 1, "approval_cooldown", 42});
  // Takes the branches the approval above leaves out: refused, no capabilities, zero lifetime and
  // a reason that is present.
  all.emplace_back(Decision{"s", 9, false, {}, 4, 0, std::string("x"), "g"});
  all.emplace_back(ApprovalPending{"s"});
  EXPECT_EQ(text(serialize_handshake_message(all.back()).value()), R"({"type":"APPROVAL_PENDING","sessionId":"s"})");
  for (const auto& m : all) {
    auto bytes = serialize_handshake_message(m).value();
    auto back = parse_session_handshake_message(bytes.view());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The index shows that the same alternative came back; comparing the rewritten text then
    // covers the members.
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(text(serialize_handshake_message(*back).value()), text(bytes));
  }
  // A refusal without a wait is written as every peer knows it; the wait is a member of its own.
  EXPECT_EQ(text(serialize_handshake_message(all[3]).value()),
            R"({"type":"REJECT","sessionId":"s","seq":1,"reasonCode":"host_rejected"})");
  EXPECT_EQ(text(serialize_handshake_message(all[4]).value()),
            R"({"type":"REJECT","sessionId":"s","seq":1,"reasonCode":"approval_cooldown","retryAfterSeconds":42})");
}

TEST(HandshakeMessage, ReaderToleratesOrderAndExtrasButNothingElse) {
  // `type` comes last, behind an unknown member holding an array, so the reader cannot rely on
  // meeting the kind first.
  auto hello = parse_session_handshake_message(
      R"({"protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f","foo":[1],"type":"HELLO"})");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::get<Hello>(*hello).device_fingerprint, "f");
  // `reasonCode` is absent here rather than null, and must also read as no value.
  auto grant = parse_session_handshake_message(
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":["view_screen"],)"
      R"("grantVersion":1,"expiresInSeconds":5,"signature":"g"})");
  ASSERT_TRUE(grant.has_value());
  EXPECT_FALSE(std::get<Decision>(*grant).reason_code.has_value());

  // Among the flaws are a version one past the 16-bit maximum (65535), a missing member, a
  // repeated `type`, a negative `seq` and text after the closing brace.
  const char* bad[] = {
      R"({"type":"HELLO","protocolVersion":65536,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"})",
      R"({"type":"HELLO","protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n"})",
      R"({"type":"HELLO","type":"HELLO","protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"})",
      R"({"type":"HELLO","protocolVersion":1,"sessionId":"s","seq":-1,"nonce":"n","deviceFingerprint":"f"})",
      R"({"type":"HELLO","protocolVersion":1,"sessionId":"s","seq":1,"nonce":"n","deviceFingerprint":"f"} x)",
      R"({"type":"GOODBYE"})",
      R"({"sessionId":"s"})",
      R"(["HELLO"])",
      R"({"type":"REJECT","sessionId":"s","seq":1,"reasonCode":7})",
      R"({"type":"PROVE","sessionId":"s","seq":2,"oneTimeSecret":"x","authentication":"password",)"
      R"("requestedMode":"View","requestedCapabilities":[],"controllerPublicKey":"k","controllerFingerprint":"f","signature":"g"})",
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":["everything"],)"
      R"("grantVersion":1,"expiresInSeconds":5,"reasonCode":null,"signature":"g"})",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_session_handshake_message(b).has_value()) << b;
  auto unknown = parse_session_handshake_message(R"({"type":"GOODBYE"})");
  // Matches only part of the message, so the wording around the list of kinds may change, but
  // their order and backticks may not.
  EXPECT_NE(unknown.error().message.find("`HELLO`, `PROVE`, `CHALLENGE`, `REJECT`, `DECISION`"), std::string::npos);
}

}  // namespace
}  // namespace velmar::remote_control
