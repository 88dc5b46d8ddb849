/*
 * Carries a start from its ticket to the host's one session, or to a refusal. `enter` hands out a
 * passage and queues a weak reference to it; `proven` then identifies the controller, takes the
 * passage off that queue and applies the pause, the rest and the busy check; `admit` claims the
 * session. `proven` has to come before `taken_by_another` and `card_ended`, which rely on the
 * claim version and controller id it stores. The passage's flags record how the start ended, and
 * `counts_as_unfinished` is worked out from them.
 */
#include "services/host_door.hpp"

#include <algorithm>

#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;
using HK = rc::HostHandshakeErrorKind;

namespace {

auto log() { return support::logger("velmar_lib::services::host_listener"); }

bool manual(rc::AuthenticationMethod method) { return method == rc::AuthenticationMethod::ManualApproval; }

// Both counts can be zero, in which case the cause is given as unknown instead of blaming
// passwords or unfinished requests.
rc::PauseCause cause_of(const FailedProofStatus& s) {
  if (s.failed_attempts > 0 && s.unfinished_starts > 0) return rc::PauseCause::Both;
  if (s.failed_attempts > 0) return rc::PauseCause::WrongPasswords;
  if (s.unfinished_starts > 0) return rc::PauseCause::UnfinishedRequests;
  return rc::PauseCause::Unknown;
}

rc::HostRefusal busy(rc::AuthenticationMethod method) {
  return rc::HostRefusal{manual(method) ? HK::ApprovalHostBusy : HK::HostBusy, {}, rc::PauseCause::Unknown};
}

}  // namespace

bool is_remembered_controller(const database::SharedDatabase& db, std::string_view controller_device_id) {
  if (!db) return false;
  auto code = domain::derive_device_code(controller_device_id);
  if (!code) return false;
  auto seen = database::remembered_peer_id(*db, database::PeerRole::Controller, *code);
  if (!seen) {
    // Not knowing is knowing nobody: the device is treated as new.
    log()->warn("读取控制端设备身份记录失败: {}", display_message(seen.error()));
    return false;
  }
  // The lookup goes by the device code derived from the id, so the stored id is compared in full:
  // another id that leads to the same code is not taken for the partner.
  return *seen && **seen == controller_device_id;
}

HostDoorPassage::HostDoorPassage(std::shared_ptr<HostDoor> door) : door_(std::move(door)) {}

HostDoorPassage::~HostDoorPassage() = default;

Awaitable<std::optional<rc::HostRefusal>> HostDoorPassage::proven(std::string controller_id,
                                                                  rc::AuthenticationMethod method) {
  HostDoor& door = *door_;
  // Read before the host's state: an admission between the two is one this start hears of.
  seen_claims_ = door.claims_.version();
  controller_id_ = std::move(controller_id);
  remembered_ = is_remembered_controller(door.db_, controller_id_);
  proven_ = true;
  // From here the start no longer fills a waiting place, so `enter` cannot pick it to make room
  // for a newer one.
  door.proven(this);
  if (!remembered_) {
    if (door.guard_) {
      if (auto left = door.guard_->pause_left()) {
        // Being held back by the pause is a verdict, so this start does not also count as
        // unfinished; the rest of cards below sets `counts_anyway_` and does count.
        judged_ = true;
        co_return rc::HostRefusal{HK::HeldBack, *left, cause_of(door.guard_->status())};
      }
    }
    if (manual(method)) {
      if (auto left = door.rests_.left(controller_id_)) {
        judged_ = true;
        counts_anyway_ = true;
        log()->info("Host 连接申请暂缓: 该设备上次的申请未获接收，还需 {} 秒", left->count());
        co_return rc::HostRefusal{HK::ApprovalHeldBack, *left, rc::PauseCause::Unknown};
      }
    }
  }
  // A host whose session runs, or that another start has taken, cannot take this one: said at
  // once rather than after a card the person could not accept.
  auto reading = door.service_->state_kind();
  // This only looks at the state and reserves nothing. Another start may still take the host while
  // a card is up, so `admit` has to claim the session itself and can still answer busy.
  if (co_await std::move(reading) != ServiceStateKind::Idle) {
    judged_ = true;
    co_return busy(method);
  }
  co_return std::nullopt;
}

Awaitable<std::optional<rc::HostRefusal>> HostDoorPassage::admit(rc::AuthenticationMethod method) {
  HostDoor& door = *door_;
  // Set before the first suspension, so a start that loses the race for the session is not counted
  // as unfinished.
  judged_ = true;
  auto beginning = door.service_->begin_session_start();
  auto attempt = co_await std::move(beginning);
  if (!attempt) co_return busy(method);
  // The attempt is published before the other cards are told, so `claim()` already has a value
  // when they wake.
  claim_.set(*attempt);
  door.claimed();
  // A good password from a device never let in ends the count; a partner's visit leaves it, and
  // any pause, to the devices it was for.
  if (!manual(method) && !remembered_ && door.guard_) door.guard_->good_proof();
  co_return std::nullopt;
}

// Waits from the version read in `proven`, so an admission that happened between that reading and
// this call is not missed.
Awaitable<void> HostDoorPassage::taken_by_another() { (void)co_await door_->claims_.changed_quietly(seen_claims_); }

// For a device not remembered, a withdrawn card starts no rest and counts nothing. When the
// controller left, the rest starts and `judged_` stays as it was, so the start can count as
// unfinished. A card that timed out is judged, counts anyway and starts the rest; other endings
// are judged and start the rest only.
void HostDoorPassage::card_ended(rc::CardEnd how) {
  if (how == rc::CardEnd::Withdrawn) {
    judged_ = true;
    return;
  }
  if (how != rc::CardEnd::ControllerLeft) judged_ = true;
  if (remembered_) return;
  // A card left to run out is no verdict of the person's: it counts like an unfinished start.
  if (how == rc::CardEnd::TimedOut) counts_anyway_ = true;
  door_->rests_.start(controller_id_);
}

std::optional<std::uint64_t> HostDoorPassage::claim() const {
  const auto attempt = claim_.get();
  if (attempt == 0) return std::nullopt;
  return attempt;
}

Awaitable<std::uint64_t> HostDoorPassage::claimed() {
  co_return co_await claim_.wait_for([](std::uint64_t a) { return a != 0; });
}

Awaitable<void> HostDoorPassage::evicted() {
  (void)co_await evicted_.wait_for([](bool e) { return e; });
}

HostDoor::HostDoor(SharedRemoteSessionService service, SharedProofFailureGuard guard, database::SharedDatabase db,
                   std::chrono::seconds rest, ApprovalCooldown::SteadyNow steady)
    : service_(std::move(service)), guard_(std::move(guard)), db_(std::move(db)), rests_(rest, std::move(steady)) {}

std::shared_ptr<HostDoorPassage> HostDoor::enter() {
  auto pass = std::make_shared<HostDoorPassage>(shared_from_this());
  // Strong references to the evicted passages are collected under the lock and signalled after it
  // is released, so whatever their waiters do cannot run into this mutex.
  std::vector<std::shared_ptr<HostDoorPassage>> let_go;
  {
    std::lock_guard lock(mutex_);
    // Ended and proven starts are dropped before counting, so they cannot push out one that is
    // still waiting.
    std::erase_if(unproven_, [](const std::weak_ptr<HostDoorPassage>& w) {
      auto p = w.lock();
      return !p || p->proven_;
    });
    unproven_.push_back(pass);
    // With eight starts waiting, the new one makes nine; the front one is popped and eight remain.
    // The new passage sits at the back, so it is not the one let go.
    while (unproven_.size() > kMaxUnprovenStarts) {
      if (auto oldest = unproven_.front().lock()) let_go.push_back(std::move(oldest));
      unproven_.pop_front();
    }
  }
  for (auto& p : let_go) {
    log()->warn("Host 等待验证的连接请求过多，已放弃最早的一个");
    p->evicted_.set(true);
  }
  return pass;
}

std::size_t HostDoor::unproven() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(unproven_, [](const std::weak_ptr<HostDoorPassage>& w) {
    auto p = w.lock();
    // Entries whose passage has ended or proven itself may linger until the next sweep, so they
    // are skipped here rather than counted by the queue's size.
    return p && !p->proven_;
  }));
}

void HostDoor::proven(const HostDoorPassage* pass) {
  std::lock_guard lock(mutex_);
  std::erase_if(unproven_, [pass](const std::weak_ptr<HostDoorPassage>& w) {
    auto p = w.lock();
    return !p || p.get() == pass;
  });
}

void HostDoor::claimed() {
  // The new value moves the watch past the versions that waiting passages noted, which is what
  // completes their `taken_by_another`.
  claims_.update([](std::uint64_t& n) { ++n; });
}

}  // namespace velmar::services
