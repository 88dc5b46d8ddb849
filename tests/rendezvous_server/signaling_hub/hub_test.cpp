#include "rendezvous_server/signaling_hub/hub.hpp"

#include <gtest/gtest.h>

namespace velmar::rendezvous_server {
namespace {

using namespace remote_control;

std::optional<SignalingOutbound> next_outbound(ConnectionQueue& q) {
  auto item = q.try_receive();
  if (!item) return std::nullopt;
  if (auto* o = std::get_if<SignalingOutbound>(&*item)) return std::move(*o);
  return std::nullopt;
}

TEST(SignalingHub, PairsTwoRolesAndAnnouncesReadyToBoth) {
  support::Runtime rt(1);
  SignalingHub hub(rt.executor());
  auto host = hub.join_session("s", SignalingRole::Host).value();
  EXPECT_FALSE(next_outbound(*host.queue));
  EXPECT_EQ(hub.relay_to_peer("s", SignalingRole::Host, host.connection_id, AnswerMessage{"s", "a", 1}).error(),
            SignalingHubError::PeerNotJoined);
  auto controller = hub.join_session("s", SignalingRole::Controller).value();
  EXPECT_NE(host.connection_id, controller.connection_id);
  EXPECT_EQ(next_outbound(*controller.queue),
            SignalingOutbound(SessionReadyMessage{"s", SignalingRole::Controller, SignalingRole::Host}));
  EXPECT_EQ(next_outbound(*host.queue),
            SignalingOutbound(SessionReadyMessage{"s", SignalingRole::Host, SignalingRole::Controller}));

  EXPECT_EQ(hub.join_session("s", SignalingRole::Controller).error(), SignalingHubError::RoleAlreadyConnected);
  EXPECT_EQ(hub.join_session(" \t", SignalingRole::Host).error(), SignalingHubError::BlankSessionId);
  EXPECT_FALSE(next_outbound(*controller.queue));  // the connected controller is not disturbed

  ASSERT_TRUE(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, OfferMessage{"s", "o", 2}));
  EXPECT_EQ(next_outbound(*host.queue), SignalingOutbound(OfferMessage{"s", "o", 2}));
  EXPECT_EQ(
      hub.relay_to_peer("other", SignalingRole::Controller, controller.connection_id, OfferMessage{"other", "o", 2})
          .error(),
      SignalingHubError::SessionNotFound);

  hub.broadcast_to_session("s", SessionStateMessage{"s", SignalingSessionState::Connected, TransportPath::Direct});
  EXPECT_TRUE(next_outbound(*controller.queue));
  EXPECT_TRUE(next_outbound(*host.queue));
}

TEST(SignalingHub, LeavingFreesOnlyTheLeaversSlot) {
  support::Runtime rt(1);
  SignalingHub hub(rt.executor());
  auto host = hub.join_session("s", SignalingRole::Host).value();
  auto controller = hub.join_session("s", SignalingRole::Controller).value();
  hub.leave_session("s", SignalingRole::Host, controller.connection_id);  // not the host's id
  EXPECT_EQ(hub.join_session("s", SignalingRole::Host).error(), SignalingHubError::RoleAlreadyConnected);
  hub.leave_session("s", SignalingRole::Host, host.connection_id);
  EXPECT_EQ(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, CloseMessage{"s", "x"}).error(),
            SignalingHubError::PeerNotJoined);
  auto again = hub.join_session("s", SignalingRole::Host).value();
  while (next_outbound(*controller.queue)) {
  }
  hub.leave_session("s", SignalingRole::Host, again.connection_id);
  hub.leave_session("s", SignalingRole::Controller, controller.connection_id);
  EXPECT_EQ(hub.session_count(), 0u);
  // A queue whose reader is gone counts as a peer that is not there.
  auto c2 = hub.join_session("t", SignalingRole::Controller).value();
  { auto gone = hub.join_session("t", SignalingRole::Host).value(); }
  EXPECT_EQ(hub.relay_to_peer("t", SignalingRole::Controller, c2.connection_id, CloseMessage{"t", "x"}).error(),
            SignalingHubError::PeerNotJoined);
}

// A message that crossed the peer's CLOSE (sent before the sender read it) meets a peer that
// closed, not one that never joined; a peer gone without a CLOSE, or one that joined again, is
// met as before, and so is the sender on a connection it joined after the CLOSE went to its
// last one (which it never read there).
TEST(SignalingHub, AMessageThatCrossedThePeersCloseMeetsAClosedPeer) {
  support::Runtime rt(1);
  SignalingHub hub(rt.executor());
  auto host = hub.join_session("s", SignalingRole::Host).value();
  auto controller = hub.join_session("s", SignalingRole::Controller).value();
  ASSERT_TRUE(hub.relay_to_peer("s", SignalingRole::Host, host.connection_id, CloseMessage{"s", "host_paused"}));
  hub.leave_session("s", SignalingRole::Host, host.connection_id);
  const IceCandidateMessage candidate{"s", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0};
  EXPECT_EQ(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, candidate).error(),
            SignalingHubError::PeerClosed);

  auto again = hub.join_session("s", SignalingRole::Host).value();
  EXPECT_TRUE(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, candidate));
  hub.leave_session("s", SignalingRole::Host, again.connection_id);
  EXPECT_EQ(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, candidate).error(),
            SignalingHubError::PeerNotJoined);
  hub.leave_session("s", SignalingRole::Controller, controller.connection_id);
  EXPECT_EQ(hub.session_count(), 0u);

  auto closing_host = hub.join_session("u", SignalingRole::Host).value();
  auto dropped = hub.join_session("u", SignalingRole::Controller).value();
  const IceCandidateMessage later{"u", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0};
  ASSERT_TRUE(hub.relay_to_peer("u", SignalingRole::Host, closing_host.connection_id, CloseMessage{"u", "gone"}));
  hub.leave_session("u", SignalingRole::Controller, dropped.connection_id);
  auto rejoined = hub.join_session("u", SignalingRole::Controller).value();
  while (next_outbound(*rejoined.queue)) {
  }
  hub.leave_session("u", SignalingRole::Host, closing_host.connection_id);
  EXPECT_EQ(hub.relay_to_peer("u", SignalingRole::Controller, rejoined.connection_id, later).error(),
            SignalingHubError::PeerNotJoined);
  // Nor did that CLOSE tell the new connection anything: the host's going is told to it.
  EXPECT_EQ(next_outbound(*rejoined.queue),
            SignalingOutbound(ServerErrorMessage{"u", std::string(remote_control::kPeerLeftCode),
                                                 std::string(remote_control::kPeerLeftMessage)}));
}

TEST(SignalingHub, AQueuePastItsByteCapEndsItsConnectionAndFreesTheSlot) {
  support::Runtime rt(1);
  SignalingHub hub(rt.executor());
  auto host = hub.join_session("s", SignalingRole::Host).value();
  auto controller = hub.join_session("s", SignalingRole::Controller).value();
  int overflows = 0;
  host.queue->on_overflow([&] { ++overflows; });
  // The host never takes anything off its queue.
  const OfferMessage offer{"s", std::string(256 * 1024, 'v'), 1};
  std::size_t relayed = 0;
  while (hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, offer)) ++relayed;
  const std::size_t ready =
      queued_size(SignalingOutbound(SessionReadyMessage{"s", SignalingRole::Host, SignalingRole::Controller}));
  EXPECT_EQ(relayed, (kConnectionQueueBytes - ready) / queued_size(SignalingOutbound(offer)));
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(host.queue->overflowed());
  EXPECT_FALSE(host.queue->try_receive());  // its backlog is dropped
  EXPECT_EQ(host.queue->queued_bytes(), 0u);
  // The peer meets the state of a peer that left, and the role can join again.
  EXPECT_EQ(hub.relay_to_peer("s", SignalingRole::Controller, controller.connection_id, offer).error(),
            SignalingHubError::PeerNotJoined);
  hub.leave_session("s", SignalingRole::Host, host.connection_id);  // the ended task's own leave changes nothing
  auto again = hub.join_session("s", SignalingRole::Host);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(overflows, 1);

  // Taking items off gives their room back.
  const SocketText text{std::string(300, 'x')};
  ConnectionQueue q(rt.executor(), 2 * queued_size(text));
  ASSERT_TRUE(q.try_send(text));
  ASSERT_TRUE(q.try_send(text));
  EXPECT_TRUE(q.try_receive());
  EXPECT_TRUE(q.try_send(text));
  EXPECT_FALSE(q.overflowed());
  EXPECT_EQ(q.queued_bytes(), 2 * queued_size(text));
}

}  // namespace
}  // namespace velmar::rendezvous_server
