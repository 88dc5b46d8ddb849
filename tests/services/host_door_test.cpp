// The host's door over a real app.db, the real session service and the real brake, on clocks the
// test moves: who is let in once proven, what a pause, the rest of cards and a busy host say, what
// counts toward the brake and what does not, and the oldest unproven start let go for a newer one.
#include "services/host_door.hpp"

#include <gtest/gtest.h>

#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "testing/app_db.hpp"
#include "testing/recording_app.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using HK = rc::HostHandshakeErrorKind;
using M = rc::AuthenticationMethod;

constexpr const char* kPartner = "ed25519-sha256:partner-partner-partner-partner-partn";
constexpr const char* kStranger = "ed25519-sha256:stranger-stranger-stranger-strange";
constexpr const char* kOther = "ed25519-sha256:other-other-other-other-other-other-o";

class HostDoorTest : public ::testing::Test {
 protected:
  HostDoorTest() {
    const auto code = domain::derive_device_code(kPartner).value();
    EXPECT_TRUE(database::remember_peer_id(*db_.db, database::PeerRole::Controller, code, kPartner, 0));
  }
  template <typename T>
  T run(support::Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  std::optional<rc::HostRefusal> proven(HostDoorPassage& pass, const char* id, M method = M::Password) {
    pass.reached_controller();
    return run(pass.proven(id, method));
  }
  void pause_the_host() {
    for (int i = 0; i < 5; ++i) guard_->record(ProofFailure::WrongProof);
    ASSERT_TRUE(guard_->pause_left());
  }
  void advance(std::chrono::seconds d) {
    clock_.advance(d);
    *steady_ += d;
  }

  support::Runtime rt_{2};
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'700'000'000);
  std::shared_ptr<support::SteadyClock::time_point> steady_ =
      std::make_shared<support::SteadyClock::time_point>(support::SteadyClock::time_point{} + 1000h);
  velmar::testing::AppDb db_;
  velmar::testing::RecordingApp app_;
  SharedProofFailureGuard guard_ =
      std::make_shared<ProofFailureGuard>(db_.db, clock_, &app_, [steady = steady_] { return *steady; });
  SharedRemoteSessionService service_ =
      RemoteSessionService::create(unconfigured_controller_launcher(), rt_.executor());
  SharedHostDoor door_ =
      std::make_shared<HostDoor>(service_, guard_, db_.db, kApprovalCooldown, [steady = steady_] { return *steady; });
};

// During a pause the door keeps out only devices it never let in, and says for how long and why;
// a partner passes, and its good password leaves the pause, the count and their doubling alone,
// while a new device's good password (once the pause is over) ends the count.
TEST_F(HostDoorTest, APausePassesPartnersAndTheirVisitsLeaveItAlone) {
  pause_the_host();
  {
    auto stranger = door_->enter();
    const auto refusal = proven(*stranger, kStranger, M::ManualApproval);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, HK::HeldBack);
    EXPECT_EQ(refusal->retry_after, 30s);
    EXPECT_EQ(refusal->cause, rc::PauseCause::WrongPasswords);
    EXPECT_FALSE(stranger->counts_as_unfinished());  // the door's verdict
  }
  const auto pause_end = guard_->pause_end();
  {
    auto partner = door_->enter();
    EXPECT_FALSE(proven(*partner, kPartner));
    partner->proof_judged();
    EXPECT_FALSE(run(partner->admit(M::Password)));
    EXPECT_TRUE(partner->claim());
    EXPECT_EQ(run(service_->state_kind()), ServiceStateKind::Starting);
  }
  EXPECT_EQ(guard_->pause_end(), pause_end);
  EXPECT_EQ(guard_->status().failed_attempts, 5u);
  run(service_->cancel_start());
  // The count goes on where it was: the next wrong proof after the pause doubles it.
  advance(31s);
  guard_->record(ProofFailure::WrongProof);
  EXPECT_EQ(guard_->pause_left(), 60s);
  // A new device's good password, once the pause is over, ends the count.
  advance(61s);
  auto newcomer = door_->enter();
  EXPECT_FALSE(proven(*newcomer, kStranger));
  newcomer->proof_judged();
  EXPECT_FALSE(run(newcomer->admit(M::Password)));
  EXPECT_EQ(guard_->status().failed_attempts, 0u);
}

// One host session at a time: the first start let in takes it, a proof that passes while it is
// held is told the host is busy, and a card waiting meanwhile is taken down.
TEST_F(HostDoorTest, TheFirstStartLetInTakesTheHostAndTheOthersAreToldItIsBusy) {
  auto card = door_->enter();
  EXPECT_FALSE(proven(*card, kStranger, M::ManualApproval));
  auto waiting = support::spawn(rt_.executor(), card->taken_by_another());

  auto first = door_->enter();
  auto second = door_->enter();
  EXPECT_FALSE(proven(*first, kOther));
  EXPECT_FALSE(proven(*second, kPartner));
  EXPECT_FALSE(run(first->admit(M::Password)));
  EXPECT_TRUE(rt_.block_on(support::with_timeout(10s, waiting.join())).has_value()) << "the card stayed up";
  const auto busy = run(second->admit(M::Password));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, HK::HostBusy);
  // And once the host is held, a new request hears it at once, before any card.
  auto late = door_->enter();
  const auto refused = proven(*late, kOther, M::ManualApproval);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, HK::ApprovalHostBusy);
  EXPECT_FALSE(late->counts_as_unfinished());
}

// A device's requests rest a minute after its own card ended unapproved, and another device's do
// not; a partner's never do. What is left unfinished counts toward the brake only for devices
// never let in.
TEST_F(HostDoorTest, CardsRestPerDeviceAndOnlyStrangersCountTowardTheBrake) {
  const auto ask = [&](const char* id) {
    auto pass = door_->enter();
    return std::pair{pass, proven(*pass, id, M::ManualApproval)};
  };
  {
    auto [pass, refusal] = ask(kStranger);
    ASSERT_FALSE(refusal);
    pass->card_ended(rc::CardEnd::TimedOut);
    EXPECT_TRUE(pass->counts_as_unfinished()) << "a card left to run out";
  }
  {
    auto [pass, refusal] = ask(kStranger);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, HK::ApprovalHeldBack);
    EXPECT_EQ(refusal->retry_after, 60s);
    EXPECT_TRUE(pass->counts_as_unfinished()) << "a request the rest holds back";
  }
  EXPECT_FALSE(ask(kOther).second) << "another device's card is shown";
  {
    auto [pass, refusal] = ask(kPartner);
    ASSERT_FALSE(refusal);
    pass->card_ended(rc::CardEnd::ControllerLeft);
    EXPECT_FALSE(pass->counts_as_unfinished()) << "a partner's own cancel";
    EXPECT_FALSE(ask(kPartner).second) << "a partner never rests";
  }
  {
    auto [pass, refusal] = ask(kOther);
    ASSERT_FALSE(refusal);
    pass->card_ended(rc::CardEnd::Refused);
    EXPECT_FALSE(pass->counts_as_unfinished()) << "the person's own no";
    EXPECT_TRUE(ask(kOther).second) << "but its next request rests";
  }
  advance(60s);
  EXPECT_FALSE(ask(kStranger).second) << "the rest is over";
  // Unproven starts: one that never proves counts; one never reached (it failed on its own side)
  // does not.
  auto silent = door_->enter();
  silent->reached_controller();
  EXPECT_TRUE(silent->counts_as_unfinished());
  EXPECT_FALSE(door_->enter()->counts_as_unfinished());
}

// At most eight starts wait for their proof: a ninth lets the oldest of them go; a start that has
// proven its controller is never let go for a newer ticket.
TEST_F(HostDoorTest, TheOldestUnprovenStartGivesWayToANewerOne) {
  auto proven_one = door_->enter();
  EXPECT_FALSE(proven(*proven_one, kPartner, M::ManualApproval));
  std::vector<std::shared_ptr<HostDoorPassage>> unproven;
  for (std::size_t i = 0; i < kMaxUnprovenStarts; ++i) unproven.push_back(door_->enter());
  EXPECT_EQ(door_->unproven(), kMaxUnprovenStarts);
  for (const auto& p : unproven) EXPECT_FALSE(p->was_evicted());
  auto newest = door_->enter();
  EXPECT_TRUE(unproven.front()->was_evicted());
  for (std::size_t i = 1; i < unproven.size(); ++i) EXPECT_FALSE(unproven[i]->was_evicted()) << i;
  EXPECT_FALSE(newest->was_evicted());
  EXPECT_FALSE(proven_one->was_evicted());
  EXPECT_EQ(door_->unproven(), kMaxUnprovenStarts);
}

}  // namespace
}  // namespace velmar::services
