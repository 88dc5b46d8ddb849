#pragma once
// The host's door. Every start a ticket begins passes it, and no start that has proven nothing
// keeps another out: starts run side by side up to their verdict (a password checked, or the
// person at the host answering a card), and only a start let in takes the host's one session;
// the cards up at that moment are taken down and their controllers told the host is busy.
// Who is asking is read from the controller's signed PROVE alone, never from the ticket, so that
// before it every start looks alike. A controller the host let in before (a remembered partner)
// passes a pause and the rest of cards, and nothing it does counts toward the brake. A device
// never let in is held to both: during a pause its proof never reaches the verifier; after a card
// of its own ends unapproved its next requests rest a minute; and what it leaves unfinished (a
// ticket never used, a proof never sent, a card left to run out, a request the rest holds back)
// counts half a wrong proof.
// At most kMaxUnprovenStarts starts wait for their controller's proof at once; one more lets the
// oldest of them go, so a stranger's stream of tickets cannot fill the door.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/schema/migrations.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/approval_cooldown.hpp"
#include "services/proof_failure_guard.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"

namespace velmar::services {

inline constexpr std::size_t kMaxUnprovenStarts = 8;

// Whether the host let this controller in before: its device code remembers this very id.
bool is_remembered_controller(const database::SharedDatabase& db, std::string_view controller_device_id);

class HostDoor;

// One start's way through the door.
class HostDoorPassage final : public remote_control::HostDoorPass {
 public:
  explicit HostDoorPassage(std::shared_ptr<HostDoor> door);
  ~HostDoorPassage() override;

  support::Awaitable<std::optional<remote_control::HostRefusal>> proven(
      std::string controller_id, remote_control::AuthenticationMethod method) override;
  void proof_judged() override { judged_ = true; }
  support::Awaitable<std::optional<remote_control::HostRefusal>> admit(
      remote_control::AuthenticationMethod method) override;
  support::Awaitable<void> taken_by_another() override;
  void card_ended(remote_control::CardEnd how) override;

  // The start opened signaling for the ticket's controller: from here on it holds a place.
  void reached_controller() { reached_ = true; }
  // The service's attempt once admitted; absent before.
  std::optional<std::uint64_t> claim() const;
  // Completes once admitted, with the attempt.
  support::Awaitable<std::uint64_t> claimed();
  // Completes once the door let this start go to make room for a newer one.
  support::Awaitable<void> evicted();
  bool was_evicted() const { return evicted_.get(); }
  bool proven() const { return proven_; }
  // What the start leaves unfinished counts toward the brake: it held a place for a controller
  // the host does not know and ended without a verdict (or with one that counts: a card left to
  // run out, a request the rest held back).
  bool counts_as_unfinished() const { return reached_ && !remembered_ && (!judged_ || counts_anyway_); }

 private:
  friend class HostDoor;
  std::shared_ptr<HostDoor> door_;
  std::string controller_id_;
  std::atomic<bool> reached_{false};
  std::atomic<bool> proven_{false};
  std::atomic<bool> remembered_{false};
  std::atomic<bool> judged_{false};
  std::atomic<bool> counts_anyway_{false};
  std::uint64_t seen_claims_ = 0;
  support::Watch<std::uint64_t> claim_{0};  // 0: not admitted
  support::Watch<bool> evicted_{false};
};

class HostDoor : public std::enable_shared_from_this<HostDoor> {
 public:
  // `guard` and `db` may be absent: nobody is paused, nobody remembered. `rest`: how long a
  // device's requests rest after its card ended unapproved (tests shorten it).
  HostDoor(SharedRemoteSessionService service, SharedProofFailureGuard guard, database::SharedDatabase db,
           std::chrono::seconds rest = kApprovalCooldown,
           ApprovalCooldown::SteadyNow steady = &support::SteadyClock::now);

  // A new start; the oldest start still waiting for its proof goes when there are too many.
  std::shared_ptr<HostDoorPassage> enter();
  // Starts that have not proven their controller yet.
  std::size_t unproven() const;

 private:
  friend class HostDoorPassage;
  void proven(const HostDoorPassage* pass);
  void claimed();

  SharedRemoteSessionService service_;
  SharedProofFailureGuard guard_;
  database::SharedDatabase db_;
  ApprovalCooldown rests_;
  mutable std::mutex mutex_;
  std::deque<std::weak_ptr<HostDoorPassage>> unproven_;  // oldest first
  // Every admission raises it: the cards waiting then are taken down.
  support::Watch<std::uint64_t> claims_{0};
};
using SharedHostDoor = std::shared_ptr<HostDoor>;

}  // namespace velmar::services
