/*
 * Turns each failed or unfinished access proof into a new failure record and, once enough weight
 * has gathered, a pause. The arithmetic sits in pure functions that take the time as an argument;
 * the guard around them adds the mutex, the clocks, the database row and the messages to the
 * shell. Changes run in one order: update the record under mutex_, store it, take a status
 * snapshot, then release the lock and tell the shell. The pause is timed on the steady clock,
 * while the record holds its end in wall-clock seconds so that it can be read back after a
 * restart.
 */
#include "services/proof_failure_guard.hpp"

#include <algorithm>
#include <limits>

#include "support/log.hpp"

namespace velmar::services {
namespace {

auto log() { return support::logger("velmar_lib::services::proof_failure_guard"); }

// Stops at the largest value instead of wrapping, so a huge stored count or time cannot turn into
// a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::chrono::seconds pause_length(std::uint64_t pauses) {
  // Doubling ends once the cap is reached, so a very large count neither loops long nor overflows.
  // The sixth pause would be 960 s and is cut to 900.
  std::chrono::seconds pause = kFirstPause;
  for (std::uint64_t n = 1; n < pauses && pause < kLongestPause; ++n) pause *= 2;
  return std::min(pause, kLongestPause);
}

ProofFailureStep after_proof_failure(database::ProofFailureRecord r, ProofFailure failure, std::uint64_t now) {
  // A failure long after the last one starts the count afresh; the page's numbers stay until a
  // good proof.
  if (r.last_failure_at != 0 && now >= saturating_add(r.last_failure_at, kFailureMemory.count())) {
    // Only the weight and the doubling start afresh. A clock that has stepped back fails the test
    // above, so the count then goes on.
    r.weight = 0;
    r.pauses = 0;
  }
  // Zero stands for no failure yet, so a clock reading 0 is stored as 1.
  r.last_failure_at = std::max<std::uint64_t>(now, 1);
  const bool wrong = failure == ProofFailure::WrongProof;
  r.weight = saturating_add(r.weight, wrong ? kWrongProofWeight : kUnfinishedStartWeight);
  if (wrong)
    r.wrong_proofs = saturating_add(r.wrong_proofs, 1);
  else
    r.unfinished_starts = saturating_add(r.unfinished_starts, 1);
  std::optional<std::chrono::seconds> pause;
  // Five wrong proofs give 5 * 2 = 10 and start the first pause, 30 s. The weight then returns to
  // 0 and the threshold drops to 2: one more wrong proof, or two unfinished starts, brings the
  // second pause, 60 s.
  if (r.weight >= (r.pauses == 0 ? kFirstPauseWeight : kNextPauseWeight)) {
    r.pauses = saturating_add(r.pauses, 1);
    pause = pause_length(r.pauses);
    r.paused_until = saturating_add(now, static_cast<std::uint64_t>(pause->count()));
    r.weight = 0;
  }
  return {r, pause};
}

std::string pause_text(std::chrono::seconds pause) {
  // Minutes are cut to whole ones. The lengths pause_length gives lose nothing by it: 30 s, then
  // 1, 2, 4, 8 and 15 minutes.
  if (pause < std::chrono::minutes(1)) return std::to_string(pause.count()) + " 秒";
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(pause).count()) + " 分钟";
}

// Expects at least one count above zero, otherwise the sentence has no cause in it. The advice to
// change the password appears only when wrong passwords were among the causes.
std::string failed_proofs_notification_body(std::uint64_t wrong_proofs, std::uint64_t unfinished_starts,
                                            std::chrono::seconds pause) {
  std::string why;
  if (wrong_proofs > 0) why = std::to_string(wrong_proofs) + " 次错误的访问密码尝试";
  if (unfinished_starts > 0)
    why += (why.empty() ? "" : "、") + std::to_string(unfinished_starts) + " 次未完成验证的连接请求";
  std::string body =
      "已有 " + why + "，本机暂停接受新设备的远程连接 " + pause_text(pause) + "，连接过本机的设备不受影响。";
  if (wrong_proofs > 0) body += "如非本人操作，请尽快修改长期密码。";
  return body;
}

support::Json failed_proof_status_json(const FailedProofStatus& s) {
  support::Json v = support::Json::object();
  v["failedAttempts"] = s.failed_attempts;
  v["unfinishedStarts"] = s.unfinished_starts;
  v["pausedUntil"] = s.paused_until ? support::Json(*s.paused_until) : support::Json(nullptr);
  v["renewedGeneration"] = s.renewed_generation ? support::Json(*s.renewed_generation) : support::Json(nullptr);
  return v;
}

ProofFailureGuard::ProofFailureGuard(database::SharedDatabase db, const support::WallClock& clock,
                                     ShellOperations* shell, SteadyNow steady)
    : db_(std::move(db)), clock_(&clock), shell_(shell), steady_(std::move(steady)) {
  if (!db_) return;
  // An unreadable row tells nothing; the count starts from zero.
  auto stored = database::read_proof_failures(*db_);
  if (!stored) {
    log()->warn("读取访问密码错误计数失败: {}", display_message(stored.error()));
    return;
  }
  record_ = *stored;
  // A pause read back lasts what is left of it, and never longer than the longest pause from
  // now: one stored ahead of the clock (the clock set back, a value put into app.db) would
  // otherwise be waited out again and again.
  const std::uint64_t t = now();
  // A pause already over leaves the weight and the number of pauses as read, so the doubling
  // carries on across a restart.
  if (record_.paused_until <= t) return;
  const auto longest = static_cast<std::uint64_t>(kLongestPause.count());
  const std::uint64_t left = std::min(record_.paused_until - t, longest);
  pause_end_ = steady_() + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(left));
  if (record_.paused_until - t > longest) {
    record_.paused_until = t + left;
    std::lock_guard lock(mutex_);
    store_locked();
  }
}

std::uint64_t ProofFailureGuard::now() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  // A time before 1970 becomes 0; cast directly, it would be an enormous unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Call with mutex_ held, so that rows are written in the order the record changed. A failed write
// is only logged, and the count in memory stays in force.
void ProofFailureGuard::store_locked() {
  if (!db_) return;
  if (auto r = database::write_proof_failures(*db_, record_); !r)
    log()->warn("记录访问密码错误计数失败: {}", display_message(r.error()));
}

std::optional<support::SteadyClock::duration> ProofFailureGuard::left_locked(
    support::SteadyClock::time_point steady_now) const {
  // A pause whose end equals the present moment is already over.
  if (!pause_end_ || *pause_end_ <= steady_now) return std::nullopt;
  return std::min<support::SteadyClock::duration>(*pause_end_ - steady_now, kLongestPause);
}

namespace {
// Rounds up so that a pause with 0.2 s left reads as 1 s, not 0.
std::chrono::seconds whole_seconds_up(support::SteadyClock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d);
}
}  // namespace

FailedProofStatus ProofFailureGuard::status_locked(std::uint64_t now,
                                                   support::SteadyClock::time_point steady_now) const {
  FailedProofStatus s;
  s.failed_attempts = record_.wrong_proofs;
  s.unfinished_starts = record_.unfinished_starts;
  // The page reads the end as a time of day: the one stored, unless the wall clock has stepped
  // since; then what is left, from the wall clock's now.
  if (auto left = left_locked(steady_now)) {
    const std::uint64_t by_clock = saturating_add(now, static_cast<std::uint64_t>(whole_seconds_up(*left).count()));
    const std::uint64_t stored = record_.paused_until;
    // Rounding makes the two ends differ slightly, so up to 2 s either way keeps the stored one
    // and the shown time does not flicker. With 19.4 s left at 1010, by_clock is 1030.
    s.paused_until = saturating_add(stored, 2) >= by_clock && stored <= saturating_add(by_clock, 2) ? stored : by_clock;
  }
  s.renewed_generation = renewed_generation_;
  return s;
}

// Call without mutex_: it is not recursive, so a shell that asked the guard for its status from
// here would deadlock.
void ProofFailureGuard::tell(const FailedProofStatus& status, std::optional<std::chrono::seconds> pause) {
  if (shell_ == nullptr) return;
  (void)shell_->emit_all(kFailedProofsEvent, failed_proof_status_json(status));
  if (pause) {
    shell_->notify(kFailedProofsNotificationTitle,
                   failed_proofs_notification_body(status.failed_attempts, status.unfinished_starts, *pause),
                   [](const std::string& reason) { log()->warn("发送访问密码错误系统通知失败: {}", reason); });
  }
}

void ProofFailureGuard::record(ProofFailure failure) {
  const std::uint64_t t = now();
  FailedProofStatus status;
  std::optional<std::chrono::seconds> pause;
  {
    std::lock_guard lock(mutex_);
    const auto steady_now = steady_();
    auto step = after_proof_failure(record_, failure, t);
    record_ = step.record;
    pause = step.pause;
    // A failure that starts no pause leaves a running one untouched.
    if (pause) pause_end_ = steady_now + *pause;
    store_locked();
    status = status_locked(t, steady_now);
  }
  if (pause) {
    // Named by what brought it: wrong passwords, requests left unfinished, or both.
    const std::string_view cause = status.failed_attempts == 0     ? "未完成验证的连接请求过多"
                                   : status.unfinished_starts == 0 ? "访问密码错误次数过多"
                                                                   : "访问密码错误和未完成验证的连接请求过多";
    log()->warn("{}，暂停接受新设备的远程连接 {}: 已有 {} 次错误, {} 次未完成验证的连接请求", cause, pause_text(*pause),
                status.failed_attempts, status.unfinished_starts);
  }
  tell(status, pause);
}

void ProofFailureGuard::good_proof() {
  FailedProofStatus status;
  {
    std::lock_guard lock(mutex_);
    // With nothing to clear, a good proof costs no database write and sends no event.
    if (record_ == database::ProofFailureRecord{} && !pause_end_) return;
    record_ = {};
    pause_end_.reset();
    store_locked();
    status = status_locked(now(), steady_());
  }
  tell(status, std::nullopt);
}

void ProofFailureGuard::one_time_password_renewed(std::uint64_t generation) {
  FailedProofStatus status;
  {
    std::lock_guard lock(mutex_);
    // Held in memory only, and not reset by a good proof.
    renewed_generation_ = generation;
    status = status_locked(now(), steady_());
  }
  tell(status, std::nullopt);
}

std::optional<std::chrono::seconds> ProofFailureGuard::pause_left() const {
  std::lock_guard lock(mutex_);
  auto left = left_locked(steady_());
  if (!left) return std::nullopt;
  return whole_seconds_up(*left);
}

std::optional<support::SteadyClock::time_point> ProofFailureGuard::pause_end() const {
  std::lock_guard lock(mutex_);
  const auto steady_now = steady_();
  if (!left_locked(steady_now)) return std::nullopt;
  return pause_end_;
}

FailedProofStatus ProofFailureGuard::status() const {
  const std::uint64_t t = now();
  std::lock_guard lock(mutex_);
  return status_locked(t, steady_());
}

}  // namespace velmar::services
