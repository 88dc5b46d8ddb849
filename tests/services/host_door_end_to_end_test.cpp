// The host's door end to end: the host listener against the local rendezvous server and signaling
// hub on 127.0.0.1, controllers made of the real controller pieces over real WebRTC pinned to
// loopback, and outsiders that speak the rendezvous protocol and the signaling themselves. What a
// stranger asks, leaves unused or claims never keeps the person's partner out.

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "database/peer_identities.hpp"
#include "remote_control/signaling/signaling_socket.hpp"
#include "services/connection_approval.hpp"
#include "services/host_listener.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_app.hpp"
#include "testing/session_host.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using namespace velmar::testing;

constexpr std::uint8_t kStrangerSeed = 0x71;
constexpr std::uint8_t kSecondStrangerSeed = 0x72;

// A host with a real approval queue; the person at it is the test.
struct DoorHost {
  DoorHost() {
    auto in = h.inputs();
    in.approval = approvals;
    listener.emplace(h.rt.executor(), std::move(in));
  }
  ~DoorHost() { EXPECT_TRUE(h.rt.block_on(listener->stop(10s))); }
  std::vector<ConnectionApprovalRequest> cards() { return approvals->pending_requests().value(); }
  // A controller's whole session (or its failure), on a runtime of its own, in the background.
  std::future<ControllerOutcome> controller(Access access, std::uint8_t seed) {
    return std::async(std::launch::async, [this, access, seed] {
      support::Runtime rt{2};
      return rt.block_on(run_controller(rt, h.server->port(), h.device_code(), h.server->clock(), access,
                                        domain::RemoteMode::RequestControl, false, seed));
    });
  }
  void remember(std::uint8_t seed) {
    const std::string id = controller_key(seed).device_id();
    ASSERT_TRUE(database::remember_peer_id(*h.app.db, database::PeerRole::Controller,
                                           domain::derive_device_code(id).value(), id, 0));
  }
  std::string logs() { return h.capture.sink().lines(spdlog::level::info); }
  // For the reader of the run, never judged: how long the partner took from its resolve to
  // the host's acceptance and to its first picture, with what the outsiders had in flight.
  static void tell_reach(const char* beside, const ControllerOutcome& partner) {
    std::printf("the partner accepted %lld ms and its first picture %lld ms after it asked, %s\n",
                static_cast<long long>(partner.accepted_after.count()),
                static_cast<long long>(partner.first_picture_after.count()), beside);
  }

  Hosting h;
  RecordingApp shell;
  std::shared_ptr<ConnectionApprovalService> approvals =
      std::make_shared<ConnectionApprovalService>(shell, &h.rt.blocking_pool());
  std::optional<HostListenerTask> listener;
};

// Two controllers ask at once, each for a card: the person at the host sees both. A third comes
// with the password while the cards are up and gets its session; the cards come down and their
// controllers read that the host is busy with another session.
TEST(HostDoorEndToEnd, APasswordHolderGetsInWhileStrangersCardsAreUp) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  DoorHost d;
  auto first = d.controller(Access::Manual, kStrangerSeed);
  auto second = d.controller(Access::Manual, kSecondStrangerSeed);
  ASSERT_TRUE(eventually([&] { return d.cards().size() == 2; }, 60s)) << d.logs();
  auto partner = d.controller(Access::OneTime, kControllerKeySeed).get();
  DoorHost::tell_reach("two strangers' cards up", partner);
  EXPECT_EQ(partner.failure, "") << d.logs();
  EXPECT_GE(partner.presented_frames, 1u);
  for (auto* stranger : {&first, &second}) {
    const auto outcome = stranger->get();
    EXPECT_NE(outcome.failure.find("被控端正在进行其他远程会话"), std::string::npos) << outcome.failure;
  }
  EXPECT_TRUE(d.cards().empty());
}

// A stranger's card ends unapproved: its own next requests rest, but the person's partner asking
// at once gets a card of its own and, approved, its session.
TEST(HostDoorEndToEnd, AStrangersCardHoldsNoPartnerBack) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  DoorHost d;
  auto stranger = d.controller(Access::Manual, kStrangerSeed);
  ASSERT_TRUE(eventually([&] { return d.cards().size() == 1; }, 60s)) << d.logs();
  ASSERT_TRUE(d.approvals->respond(d.cards().front().session_id, false));
  EXPECT_NE(stranger.get().failure.find("被控端拒绝了连接申请"), std::string::npos);
  auto again = d.controller(Access::Manual, kStrangerSeed).get();
  EXPECT_NE(again.failure.find("被控端暂不接受新的连接申请，请 "), std::string::npos) << again.failure;

  auto partner = d.controller(Access::Manual, kControllerKeySeed);
  ASSERT_TRUE(eventually([&] { return d.cards().size() == 1; }, 60s)) << d.logs();
  ASSERT_TRUE(d.approvals->respond(d.cards().front().session_id, true));
  const auto outcome = partner.get();
  DoorHost::tell_reach("approved at once, right after a stranger's card and its held-back retry", outcome);
  EXPECT_EQ(outcome.failure, "") << d.logs();
  EXPECT_GE(outcome.presented_frames, 1u);
}

// An outsider resolves tickets under the partner's device id (no secret: every resolve carries
// it) and never uses them; the partner comes and gets in as if they were not there.
TEST(HostDoorEndToEnd, TicketsUnderAPartnersIdNeverUsedHoldNothing) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  DoorHost d;
  d.remember(kControllerKeySeed);
  support::Runtime outsider{1};
  for (int i = 0; i < 3; ++i) {
    auto ticket = outsider.block_on(resolve_as_controller(d.h.server->port(), d.h.device_code(), d.h.server->clock(),
                                                          domain::RemoteMode::RequestControl, kControllerKeySeed));
    ASSERT_TRUE(ticket) << ticket.error();
  }
  auto partner = d.controller(Access::OneTime, kControllerKeySeed).get();
  DoorHost::tell_reach("three unused tickets under its id", partner);
  EXPECT_EQ(partner.failure, "") << d.logs();
  EXPECT_GE(partner.presented_frames, 1u);
}

// A controller that joins signaling and is gone before its offer (killed, its network lost): the
// hub knows its socket closed and tells the host, whose start ends on that word rather than at
// the end of its wait for the data channels.
TEST(HostDoorEndToEnd, AControllerGoneBeforeItsOfferEndsTheHostsStart) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  DoorHost d;
  support::Runtime outsider{1};
  auto ticket = outsider.block_on(resolve_as_controller(d.h.server->port(), d.h.device_code(), d.h.server->clock(),
                                                        domain::RemoteMode::RequestControl, kStrangerSeed));
  ASSERT_TRUE(ticket) << ticket.error();
  auto plan = rc::plan_signaling_request(rc::signaling_connect_options(
      ticket->signaling_endpoint, ticket->session_id, rc::SignalingRole::Controller, ticket->bearer_token, {}));
  ASSERT_TRUE(plan);
  auto strand = support::asio::make_strand(outsider.executor());
  auto socket = outsider.block_on(rc::signaling_socket::SignalingSocket::open(strand, *plan));
  ASSERT_TRUE(socket);
  // Once the host has joined (the hub says the session is ready), the controller goes.
  for (;;) {
    auto item = outsider.block_on(support::with_timeout(20s, (*socket)->read()));
    ASSERT_TRUE(item) << "the host never joined";
    auto* text = std::get_if<rc::signaling_socket::ServerText>(&*item);
    ASSERT_TRUE(text);
    if (text->text.find("SESSION_READY") != std::string::npos) break;
  }
  (*socket)->drop();
  const auto dropped = std::chrono::steady_clock::now();
  const auto ended = [&] { return d.logs().find("Host 远程会话启动失败") != std::string::npos; };
  ASSERT_TRUE(eventually(ended, 30s)) << d.logs();
  std::printf(
      "the host's start ended %lld ms after its controller's socket went\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped).count()));
  const std::string logs = d.logs();
  EXPECT_NE(logs.find("对端已断开信令连接"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("WebRTC DataChannel 就绪 超时"), std::string::npos) << logs;
}

}  // namespace
}  // namespace velmar::services
