/*
 * Pins down the JSON text form of the signaling messages in both directions. The encoder is
 * compared with exact strings, and those strings are read back to show that no value is lost. Two
 * readers are covered, one for what the hub receives and one for what a client receives; they
 * share the field rules but accept different message kinds. The last test follows a message along
 * the hub's path: parsed as inbound, narrowed to a kind that may be passed on, turned into a
 * server message and encoded again.
 */
#include "remote_control/signaling/signaling_message.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

// Exact string comparison fixes key order, spacing and the explicit null for absent optionals. The
// expected texts are raw literals, so \r\n there is a JSON escape, while the message holds the
// real control characters. UINT64_MAX must come out as 18446744073709551615, which a detour
// through double would round.
TEST(SignalingMessage, WritesCompactJsonInKeyOrderWithNullForAbsentValues) {
  const std::pair<SignalingServerMessage, std::string> cases[] = {
      {OfferMessage{"s1", "v=0\r\n", 5}, R"({"type":"OFFER","sessionId":"s1","sdp":"v=0\r\n","sentAtMs":5})"},
      {IceCandidateMessage{"s1", "candidate:1", std::nullopt, std::nullopt},
       R"({"type":"ICE_CANDIDATE","sessionId":"s1","candidate":"candidate:1","sdpMid":null,"sdpMlineIndex":null})"},
      {IceCandidateMessage{"s1", "c", "0", 65535},
       R"({"type":"ICE_CANDIDATE","sessionId":"s1","candidate":"c","sdpMid":"0","sdpMlineIndex":65535})"},
      {HeartbeatMessage{"s1", UINT64_MAX, 0},
       R"({"type":"HEARTBEAT","sessionId":"s1","sequence":18446744073709551615,"sentAtMs":0})"},
      {CloseMessage{"s1", "e2e_complete"}, R"({"type":"CLOSE","sessionId":"s1","reason":"e2e_complete"})"},
      {SessionReadyMessage{"s1", SignalingRole::Host, SignalingRole::Controller},
       R"({"type":"SESSION_READY","sessionId":"s1","role":"host","peerRole":"controller"})"},
      {SessionStateMessage{"s1", SignalingSessionState::RelayPending, std::nullopt},
       R"({"type":"SESSION_STATE","sessionId":"s1","state":"relay_pending","path":null})"},
      {ServerErrorMessage{"s1", "RATE_LIMITED", "信令消息速率超过连接上限"},
       R"({"type":"ERROR","sessionId":"s1","code":"RATE_LIMITED","message":"信令消息速率超过连接上限"})"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(encode_signaling(message), text);
    // Reading the text back must give an equal message, so nulls return as empty optionals and the
    // non-ASCII error text survives unchanged.
    EXPECT_EQ(parse_signaling_server_message(text).value(), message) << text;
  }
  // These two are only encoded: they are held in other message types than the table's, and the
  // client reader refuses DIRECT_FAILED.
  EXPECT_EQ(encode_signaling(TransportStatusMessage{DirectFailedMessage{"s1"}}),
            R"({"type":"DIRECT_FAILED","sessionId":"s1"})");
  EXPECT_EQ(encode_signaling(SignalingMessage{AnswerMessage{"s", "a", 1}}),
            R"({"type":"ANSWER","sessionId":"s","sdp":"a","sentAtMs":1})");
}

TEST(SignalingMessage, BothReadersApplyTheSameRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Key order is free and unknown keys are skipped with their nested values, but a repeated known
  // key is refused. Key names are case-sensitive: sdpMLineIndex is unknown, so 70000 passes, while
  // sdpMlineIndex must fit 0 to 65535 and 65536 fails. Counters must be plain unsigned 64-bit
  // integers, so 1.0, 1e3, "1" and 18446744073709551616 all fail. After the object only whitespace
  // may follow.
  const Case cases[] = {
      {R"({"sessionId":"s","sdp":"x","sentAtMs":1,"type":"OFFER"})", true},                        // type last
      {R"({"type":"OFFER","sessionId":"s","sdp":"x"})", false},                                    // missing sentAtMs
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":1,"candidate":{"a":[1]}})", true},  // skipped
      {R"({"type":"OFFER","sessionId":"s","sdp":"x","sdp":"y","sentAtMs":1})", false},
      {R"({"type":"OFFER","type":"OFFER","sessionId":"s","sdp":"x","sentAtMs":1})", false},
      {R"({"type":"offer","sessionId":"s","sdp":"x","sentAtMs":1})", false},
      {R"({"type":1,"sessionId":"s"})", false},
      {R"({"sessionId":"s"})", false},
      {R"({"type":"CLOSE","sessionId":"s"})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sentAtMs":1})", false},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c"})", true},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMLineIndex":70000})", true},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMlineIndex":65536})", false},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMlineIndex":-1})", false},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":null})", false},
      {R"({"type":"ICE_CANDIDATE","sessionId":"s","candidate":"c","sdpMid":5})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":1.0,"sentAtMs":1})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":1e3,"sentAtMs":1})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":"1","sentAtMs":1})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":18446744073709551616,"sentAtMs":1})", false},
      {R"({"type":"HEARTBEAT","sessionId":"s","sequence":0,"sentAtMs":18446744073709551615})", true},
      {"{\"type\":\"CLOSE\",\"sessionId\":\"s\",\"reason\":\"r\"} \n\t", true},
      {R"({"type":"CLOSE","sessionId":"s","reason":"r"}x)", false},
      {R"({"type":"CLOSE","sessionId":"s","reason":"r"}{})", false},
      {"[]", false},
      {"null", false},
      {"\"OFFER\"", false},
  };
  // One expected value serves both readers, so a rule changed in just one of them fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signaling_inbound(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(parse_signaling_server_message(c.text).has_value(), c.ok) << c.text;
  }
}

// The transport status kinds travel only towards the hub; session and error kinds travel only
// towards a client. Each text is given to both readers, so a refusal is shown to come from the
// direction and not from a malformed message.
TEST(SignalingMessage, EachReaderRefusesTheOtherDirectionsKinds) {
  const std::string to_hub[] = {R"({"type":"DIRECT_CONNECTED","sessionId":"s"})",
                                R"({"type":"DIRECT_FAILED","sessionId":"s"})",
                                R"({"type":"RELAY_CONNECTED","sessionId":"s"})"};
  for (const auto& t : to_hub) {
    EXPECT_TRUE(parse_signaling_inbound(t).has_value()) << t;
    EXPECT_FALSE(parse_signaling_server_message(t).has_value()) << t;
  }
  const std::string to_client[] = {R"({"type":"SESSION_READY","sessionId":"s","role":"host","peerRole":"controller"})",
                                   R"({"type":"SESSION_STATE","sessionId":"s","state":"connected"})",
                                   R"({"type":"ERROR","sessionId":"s","code":"C","message":"m"})"};
  for (const auto& t : to_client) {
    EXPECT_FALSE(parse_signaling_inbound(t).has_value()) << t;
    EXPECT_TRUE(parse_signaling_server_message(t).has_value()) << t;
  }
}

TEST(SignalingMessage, ClientReaderChecksEnumeratedValues) {
  // The first is a valid state in the wrong case, the second a word outside the accepted set;
  // neither may fall back to a default state.
  for (const char* state : {"CONNECTED", "reconnecting"}) {
    EXPECT_FALSE(parse_signaling_server_message(std::string(R"({"type":"SESSION_STATE","sessionId":"s","state":")") +
                                                state + "\"}")
                     .has_value());
  }
  auto no_path = parse_signaling_server_message(R"({"type":"SESSION_STATE","sessionId":"s","state":"connected"})");
  auto null_path =
      parse_signaling_server_message(R"({"type":"SESSION_STATE","sessionId":"s","state":"connected","path":null})");
  // A missing path and a null path mean the same, although the encoder always writes the null.
  EXPECT_EQ(no_path.value(), null_path.value());
  EXPECT_FALSE(
      parse_signaling_server_message(R"({"type":"SESSION_STATE","sessionId":"s","state":"connected","path":"tcp"})")
          .has_value());
  EXPECT_FALSE(parse_signaling_server_message(
                   R"({"type":"SESSION_READY","sessionId":"s","role":"Host","peerRole":"controller"})")
                   .has_value());
}

TEST(SignalingMessage, HubNestingLimitIs127Levels) {
  // The arrays sit under the unknown key x, so the limit also holds for values that are skipped.
  // For example, nested(3) yields x:[[]], two arrays inside the object.
  auto nested = [](int levels) {
    // The outer object is level 1; each array adds one.
    return R"({"type":"CLOSE","sessionId":"s","reason":"r","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // 126 arrays plus the object make 127 levels and still pass; one more array is refused.
  EXPECT_TRUE(parse_signaling_inbound(nested(127)).has_value());
  EXPECT_FALSE(parse_signaling_inbound(nested(128)).has_value());
}

TEST(SignalingMessage, PassingOnNormalisesButKeepsValues) {
  // Starts with an extra key and shuffled order, so the output below shows both being cleaned up:
  // extra is gone and the keys are back in the encoder's order, with 42 and 7 intact.
  auto in = parse_signaling_inbound(R"({"extra":1,"sentAtMs":7,"sequence":42,"type":"HEARTBEAT","sessionId":"s"})");
  ASSERT_TRUE(in.has_value());
  auto passed = as_signaling_message(*in);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(encode_signaling(to_server_message(*passed)),
            R"({"type":"HEARTBEAT","sessionId":"s","sequence":42,"sentAtMs":7})");
  // A transport status is accepted from a client but has no form to pass on, so a caller must
  // check for the empty result before using it.
  EXPECT_FALSE(as_signaling_message(SignalingInbound{RelayConnectedMessage{"s"}}).has_value());
}

}  // namespace
}  // namespace velmar::remote_control
