#pragma once
// The host's brake on guessed passwords. Every wrong access proof, of either password (the host
// cannot tell which one a proof was meant for), counts host-wide, whoever sent it: device ids
// and addresses cost an attacker nothing. Five wrong proofs pause the host's listening for 30 s;
// after that every further wrong proof pauses it again, each pause twice as long as the one
// before, up to 15 min. A handshake left to time out counts half. A good proof ends the count;
// so does a failure that comes a day after the one before it (the next five start afresh).
// The count lives in app.db, so a restart neither forgets a pause nor hands out fresh tries.
// The person at the host is told: a notification at each pause, and the home page's host card
// shows how many wrong passwords were tried (event "remote-access://failed-proofs").

#include <chrono>
#include <cstdint>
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
inline constexpr std::uint64_t kTimedOutHandshakeWeight = 1;
inline constexpr std::uint64_t kFirstPauseWeight = 5 * kWrongProofWeight;
inline constexpr std::uint64_t kNextPauseWeight = kWrongProofWeight;
inline constexpr std::chrono::seconds kFirstPause{30};
inline constexpr std::chrono::seconds kLongestPause{15 * 60};
inline constexpr std::chrono::seconds kFailureMemory{24 * 60 * 60};
inline constexpr std::string_view kFailedProofsEvent = "remote-access://failed-proofs";
inline constexpr std::string_view kFailedProofsNotificationTitle = "Corvane 安全提醒";

enum class ProofFailure : std::uint8_t { WrongProof, TimedOutHandshake };

// The record after one failure at `now` (Unix seconds); a pause it starts shows in paused_until.
database::ProofFailureRecord after_proof_failure(database::ProofFailureRecord record, ProofFailure failure,
                                                 std::uint64_t now);
// The n-th pause since the count started (n from 1): 30 s doubled n - 1 times, at most 15 min.
std::chrono::seconds pause_length(std::uint64_t pauses);
// "30 秒", "2 分钟".
std::string pause_text(std::chrono::seconds pause);
std::string failed_proofs_notification_body(std::uint64_t wrong_proofs, std::chrono::seconds pause);

// What the host card shows.
struct FailedProofStatus {
  std::uint64_t failed_attempts = 0;
  std::optional<std::uint64_t> paused_until;        // while a pause lasts
  std::optional<std::uint64_t> renewed_generation;  // the code that replaced one voided by wrong tries
};
// {"failedAttempts":3,"pausedUntil":1700000300|null,"renewedGeneration":4|null}
support::Json failed_proof_status_json(const FailedProofStatus& status);

class ProofFailureGuard {
 public:
  // Without `db` the count lives in memory only; without `shell` nobody is told. Both, and the
  // clock, outlive the guard.
  ProofFailureGuard(database::SharedDatabase db, const support::WallClock& clock, ShellOperations* shell);

  void record(ProofFailure failure);
  void good_proof();
  // The one-time code was voided by wrong tries and `generation` shown in its place.
  void one_time_password_renewed(std::uint64_t generation);

  // What is left of a pause (at most the longest pause, should the clock have gone back).
  std::optional<std::chrono::seconds> pause_left() const;
  FailedProofStatus status() const;

 private:
  std::uint64_t now() const;
  FailedProofStatus status_locked(std::uint64_t now) const;
  void store_locked();
  void tell(const FailedProofStatus& status, std::optional<std::chrono::seconds> pause);

  database::SharedDatabase db_;
  const support::WallClock* clock_;
  ShellOperations* shell_;
  mutable std::mutex mutex_;
  database::ProofFailureRecord record_;
  std::optional<std::uint64_t> renewed_generation_;
};
using SharedProofFailureGuard = std::shared_ptr<ProofFailureGuard>;

}  // namespace velmar::services
