#include "remote_control/signaling/transport_signaling.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using State = SignalingSessionState;
using Event = SignalingEvent;
using K = SignalingSessionError::Kind;
constexpr std::uint64_t kNow = 1'700'000'000'000;

SignalingSession session_in(State state, SignalingRole role, std::optional<TransportPath> path = std::nullopt) {
  auto s = new_signaling_session("sess-1", role, kNow).value();
  s.state = state;
  s.path = path;
  return s;
}

TEST(TransportSignaling, TransitionTableForBothRoles) {
  struct Case {
    State from;
    SignalingRole role;
    std::optional<TransportPath> path;
    Event event;
    std::optional<State> to;  // nothing = refused
    std::optional<TransportPath> path_after;
  };
  const auto C = SignalingRole::Controller;
  const auto H = SignalingRole::Host;
  const auto D = TransportPath::Direct;
  const auto R = TransportPath::Relay;
  const Case cases[] = {
      {State::New, C, {}, Event::SendOffer, State::OfferSent, {}},
      {State::New, H, {}, Event::SendOffer, {}, {}},
      {State::New, H, {}, Event::ReceiveOffer, State::OfferReceived, {}},
      {State::New, C, {}, Event::ReceiveOffer, {}, {}},
      {State::New, C, {}, Event::IceCandidate, {}, {}},
      {State::OfferSent, C, {}, Event::ReceiveAnswer, State::AnswerReceived, {}},
      {State::OfferSent, H, {}, Event::ReceiveAnswer, {}, {}},
      {State::OfferSent, C, {}, Event::IceCandidate, State::OfferSent, {}},
      {State::OfferSent, C, {}, Event::DirectConnected, State::Connected, D},
      {State::OfferSent, C, {}, Event::DirectFailed, State::RelayPending, {}},
      {State::OfferReceived, H, {}, Event::SendAnswer, State::AnswerSent, {}},
      {State::OfferReceived, H, {}, Event::DirectConnected, {}, {}},
      {State::OfferReceived, H, {}, Event::DirectFailed, {}, {}},
      {State::AnswerSent, H, {}, Event::DirectConnected, State::Connected, D},
      {State::AnswerReceived, C, {}, Event::DirectFailed, State::RelayPending, {}},
      {State::AnswerReceived, C, {}, Event::RelayConnected, {}, {}},
      {State::RelayPending, C, {}, Event::SendOffer, State::OfferSent, {}},
      {State::RelayPending, H, {}, Event::ReceiveOffer, State::OfferReceived, {}},
      {State::RelayPending, C, {}, Event::RelayConnected, State::Connected, R},
      {State::RelayPending, C, {}, Event::DirectConnected, {}, {}},
      {State::Connected, C, D, Event::DirectConnected, State::Connected, D},
      {State::Connected, C, R, Event::DirectConnected, {}, {}},
      {State::Connected, C, D, Event::RelayConnected, {}, {}},
      {State::Connected, C, R, Event::RelayConnected, State::Connected, R},
      {State::Connected, C, {}, Event::RelayConnected, {}, {}},
      {State::Connected, H, D, Event::DirectFailed, State::RelayPending, {}},
      {State::Connected, H, D, Event::IceCandidate, State::Connected, D},
      {State::Connected, C, D, Event::SendOffer, {}, {}},
  };
  for (const auto& c : cases) {
    auto s = session_in(c.from, c.role, c.path);
    const auto before = s;
    auto r = signaling_state_transition(s, kNow + 10, c.event);
    const std::string label = std::string(display_name(c.from)) + " " + std::string(event_name(c.event));
    if (c.to) {
      ASSERT_TRUE(r.has_value()) << label;
      EXPECT_EQ(std::get<Transitioned>(*r).state, *c.to) << label;
      EXPECT_EQ(s.path, c.path_after) << label;
      EXPECT_EQ(s.last_heartbeat_ms, kNow + 10) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().kind(), K::InvalidTransition) << label;
      EXPECT_EQ(display_message(r.error()), "信令状态不允许处理事件: " + label.substr(0, label.find(' ')) + " -> " +
                                                std::string(event_name(c.event)));
      EXPECT_EQ(s, before) << label;
    }
  }
}

TEST(TransportSignaling, ExpiryQuietTimeAndCloseComeBeforeTheTable) {
  auto s = session_in(State::OfferSent, SignalingRole::Controller);
  s.expires_at_ms = kNow;
  s.last_heartbeat_ms = kNow;
  auto copy = s;
  EXPECT_EQ(signaling_state_transition(copy, kNow, Event::IceCandidate).error().kind(), K::Expired);
  copy = s;
  EXPECT_TRUE(signaling_state_transition(copy, kNow - 1, Event::IceCandidate).has_value());

  s = session_in(State::OfferSent, SignalingRole::Controller);
  copy = s;
  EXPECT_EQ(signaling_state_transition(copy, kNow + 30'000, Event::IceCandidate).error().kind(), K::HeartbeatTimeout);
  EXPECT_EQ(copy.state, State::Closed);  // the stepped copy is marked closed; callers drop it
  copy = s;
  EXPECT_TRUE(signaling_state_transition(copy, kNow + 29'999, Event::KeepAlive).has_value());
  EXPECT_EQ(copy.last_heartbeat_ms, kNow + 29'999);
  copy = s;
  EXPECT_TRUE(signaling_state_transition(copy, kNow - 5'000, Event::IceCandidate).has_value());  // clock went back

  auto closed = session_in(State::Closed, SignalingRole::Host);
  EXPECT_EQ(signaling_state_transition(closed, kNow, Event::IceCandidate).error().kind(), K::Closed);
  closed.expires_at_ms = 0;
  EXPECT_EQ(std::get<Transitioned>(signaling_state_transition(closed, kNow, Event::Close).value()).state,
            State::Closed);
}

TEST(TransportSignaling, HeartbeatsMustRise) {
  auto s = session_in(State::Connected, SignalingRole::Controller, TransportPath::Direct);
  EXPECT_EQ(signaling_state_transition(s, kNow, Event::Heartbeat, 0).error().kind(), K::StaleHeartbeat);
  EXPECT_EQ(std::get<HeartbeatAccepted>(signaling_state_transition(s, kNow, Event::Heartbeat, 1).value()).sequence, 1u);
  EXPECT_TRUE(signaling_state_transition(s, kNow, Event::Heartbeat, 2).has_value());
  EXPECT_EQ(signaling_state_transition(s, kNow, Event::Heartbeat, 2).error().kind(), K::StaleHeartbeat);
  EXPECT_TRUE(signaling_state_transition(s, kNow, Event::Heartbeat, 5).has_value());
  EXPECT_EQ(signaling_state_transition(s, kNow, Event::Heartbeat, 3).error().kind(), K::StaleHeartbeat);
}

TEST(TransportSignaling, HeartbeatsKeepAHandedOverSessionAlivePastFiveMinutes) {
  auto s = session_in(State::Connected, SignalingRole::Controller, TransportPath::Direct);
  // Before the hand-over the expiry stays put.
  for (std::uint64_t i = 1; i <= 14; ++i)
    ASSERT_TRUE(signaling_state_transition(s, kNow + i * 20'000, Event::Heartbeat, i));
  EXPECT_EQ(s.expires_at_ms, kNow + kSignalingSessionLifetimeMs);
  auto unextended = s;
  EXPECT_EQ(signaling_state_transition(unextended, kNow + 300'000, Event::Heartbeat, 15).error().kind(), K::Expired);

  s.channels_handed_over = true;
  std::uint64_t seq = 15;
  for (std::uint64_t t = kNow + 290'000; t < kNow + 1'200'000; t += 20'000) {
    ASSERT_TRUE(signaling_state_transition(s, t, Event::Heartbeat, seq++).has_value()) << t - kNow;
  }
  EXPECT_EQ(s.state, State::Connected);
}

TEST(TransportSignaling, ObservedMessagesMapOntoEvents) {
  auto s = session_in(State::OfferSent, SignalingRole::Controller);
  EXPECT_EQ(observe_signaling_message(s, kNow, SignalingMessage{AnswerMessage{"sess-1 ", "sdp", 1}}).error().kind(),
            K::WrongSession);
  EXPECT_EQ(std::get<Transitioned>(
                observe_signaling_message(s, kNow, SignalingMessage{AnswerMessage{"sess-1", "sdp", 1}}).value())
                .state,
            State::AnswerReceived);
  EXPECT_TRUE(std::holds_alternative<HeartbeatAccepted>(
      observe_signaling_message(s, kNow, SignalingMessage{HeartbeatMessage{"sess-1", 1, 0}}).value()));
  auto closed = observe_signaling_message(s, kNow, SignalingMessage{CloseMessage{"sess-1", "bye"}});
  EXPECT_EQ(state_change_actions(s.path, s.state, closed.value()),
            (std::vector<SignalingAction>{StateChangedAction{std::nullopt, State::Closed}}));
  EXPECT_TRUE(state_change_actions(std::nullopt, State::Connected, Unchanged{}).empty());
}

TEST(TransportSignaling, CreationChecks) {
  EXPECT_EQ(new_signaling_session(" \u3000", SignalingRole::Host, kNow).error().kind(), K::EmptySessionId);
  EXPECT_EQ(new_signaling_session("s", SignalingRole::Host, UINT64_MAX - 299'999).error().kind(), K::InvalidExpiry);
  auto s = new_signaling_session(" s ", SignalingRole::Host, kNow).value();
  EXPECT_EQ(s.session_id, " s ");
  EXPECT_EQ(s.expires_at_ms, kNow + 300'000);
  EXPECT_EQ(diagnostic_form(SignalingSessionError::invalid_transition(State::New, "send_offer")),
            R"(InvalidTransition { state: New, event: "send_offer" })");
}

}  // namespace
}  // namespace velmar::remote_control
