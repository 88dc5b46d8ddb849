#pragma once
// The host's brake on guessed passwords. Every wrong access proof, of either password (the host
// cannot tell which one a proof was meant for), counts host-wide, whoever sent it: device ids
// and addresses cost an attacker nothing. Five wrong proofs pause the host for new devices for
// 30 s; after that every further wrong proof pauses it again, each pause twice as long as the
// one before, up to 15 min. A start that ends before any proof was judged (a ticket never used,
// a controller that never sends its proof, a handshake left to time out, a card left to run out)
// counts half: such requests would otherwise cost their sender nothing. A good password from a
// device never let in before ends the count (a partner's visit does not); so does a failure that
// comes a day after the one before it (the next five start afresh).
// A pause keeps out only the devices the host has not let in before (the host's door reads the
// id from the controller's signed proof): a remembered partner still reaches it, so outsiders
// cannot lock out the person's partners, and their own guesses stay as few as before.
// The count lives in app.db, so a restart neither forgets a pause nor hands out fresh tries; a
// pause runs on the monotonic clock, and one read back from app.db lasts no longer than the
// longest pause from then on, so no step of the wall clock makes it last for good.
// The person at the host is told: a notification at each pause, and the home page's host card
// shows how many wrong passwords and unfinished starts there were (event
// "remote-access://failed-proofs").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/proof_failures.hpp"
#include "services/shell_operations.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace velmar::services {

// Weights in halves.
inline constexpr std::uint64_t kWrongProofWeight = 2;
inline constexpr std::uint64_t kUnfinishedStartWeight = 1;
inline constexpr std::uint64_t kFirstPauseWeight = 5 * kWrongProofWeight;
inline constexpr std::uint64_t kNextPauseWeight = kWrongProofWeight;
inline constexpr std::chrono::seconds kFirstPause{30};
inline constexpr std::chrono::seconds kLongestPause{15 * 60};
inline constexpr std::chrono::seconds kFailureMemory{24 * 60 * 60};
inline constexpr std::string_view kFailedProofsEvent = "remote-access://failed-proofs";
inline constexpr std::string_view kFailedProofsNotificationTitle = "Corvane 安全提醒";

enum class ProofFailure : std::uint8_t {
  WrongProof,
  UnfinishedStart,  // a start that ended before its proof was judged
};

// What one failure at `now` (Unix seconds) does: the record after it, and the pause it starts
// (also in the record's paused_until), if it starts one.
struct ProofFailureStep {
  database::ProofFailureRecord record;
  std::optional<std::chrono::seconds> pause;
};
ProofFailureStep after_proof_failure(database::ProofFailureRecord record, ProofFailure failure, std::uint64_t now);
// The n-th pause since the count started (n from 1): 30 s doubled n - 1 times, at most 15 min.
std::chrono::seconds pause_length(std::uint64_t pauses);
// "30 秒", "2 分钟".
std::string pause_text(std::chrono::seconds pause);
std::string failed_proofs_notification_body(std::uint64_t wrong_proofs, std::uint64_t unfinished_starts,
                                            std::chrono::seconds pause);

// What the host card shows.
struct FailedProofStatus {
  std::uint64_t failed_attempts = 0;
  std::uint64_t unfinished_starts = 0;
  std::optional<std::uint64_t> paused_until;        // while a pause lasts (Unix seconds)
  std::optional<std::uint64_t> renewed_generation;  // the code that replaced one voided by wrong tries
};
// {"failedAttempts":3,"unfinishedStarts":2,"pausedUntil":1700000300|null,"renewedGeneration":4|null}
support::Json failed_proof_status_json(const FailedProofStatus& status);

class ProofFailureGuard {
 public:
  using SteadyNow = std::function<support::SteadyClock::time_point()>;
  // Without `db` the count lives in memory only; without `shell` nobody is told. Both, and the
  // clock, outlive the guard. `steady` times the pauses (tests put their own clock in).
  ProofFailureGuard(database::SharedDatabase db, const support::WallClock& clock, ShellOperations* shell,
                    SteadyNow steady = &support::SteadyClock::now);

  void record(ProofFailure failure);
  void good_proof();
  // The one-time code was voided by wrong tries and `generation` shown in its place.
  void one_time_password_renewed(std::uint64_t generation);

  // What is left of a pause, in whole seconds rounded up; at most the longest pause.
  std::optional<std::chrono::seconds> pause_left() const;
  // When the pause ends, on the monotonic clock.
  std::optional<support::SteadyClock::time_point> pause_end() const;
  FailedProofStatus status() const;

 private:
  std::uint64_t now() const;
  FailedProofStatus status_locked(std::uint64_t now, support::SteadyClock::time_point steady_now) const;
  std::optional<support::SteadyClock::duration> left_locked(support::SteadyClock::time_point steady_now) const;
  void store_locked();
  void tell(const FailedProofStatus& status, std::optional<std::chrono::seconds> pause);

  database::SharedDatabase db_;
  const support::WallClock* clock_;
  ShellOperations* shell_;
  SteadyNow steady_;
  mutable std::mutex mutex_;
  database::ProofFailureRecord record_;
  std::optional<support::SteadyClock::time_point> pause_end_;
  std::optional<std::uint64_t> renewed_generation_;
};
using SharedProofFailureGuard = std::shared_ptr<ProofFailureGuard>;

}  // namespace velmar::services
