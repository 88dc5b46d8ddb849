#include "services/proof_failure_guard.hpp"

#include <algorithm>
#include <limits>

#include "support/log.hpp"

namespace velmar::services {
namespace {

auto log() { return support::logger("velmar_lib::services::proof_failure_guard"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::chrono::seconds pause_length(std::uint64_t pauses) {
  std::chrono::seconds pause = kFirstPause;
  for (std::uint64_t n = 1; n < pauses && pause < kLongestPause; ++n) pause *= 2;
  return std::min(pause, kLongestPause);
}

database::ProofFailureRecord after_proof_failure(database::ProofFailureRecord r, ProofFailure failure,
                                                 std::uint64_t now) {
  // A failure long after the last one starts the count afresh; the page's number of wrong
  // passwords stays until a good proof.
  if (r.last_failure_at != 0 && now >= saturating_add(r.last_failure_at, kFailureMemory.count())) {
    r.weight = 0;
    r.pauses = 0;
  }
  r.last_failure_at = std::max<std::uint64_t>(now, 1);
  const bool wrong = failure == ProofFailure::WrongProof;
  r.weight = saturating_add(r.weight, wrong ? kWrongProofWeight : kTimedOutHandshakeWeight);
  if (wrong) r.wrong_proofs = saturating_add(r.wrong_proofs, 1);
  if (r.weight >= (r.pauses == 0 ? kFirstPauseWeight : kNextPauseWeight)) {
    r.pauses = saturating_add(r.pauses, 1);
    r.paused_until = saturating_add(now, static_cast<std::uint64_t>(pause_length(r.pauses).count()));
    r.weight = 0;
  }
  return r;
}

std::string pause_text(std::chrono::seconds pause) {
  if (pause < std::chrono::minutes(1)) return std::to_string(pause.count()) + " 秒";
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(pause).count()) + " 分钟";
}

std::string failed_proofs_notification_body(std::uint64_t wrong_proofs, std::chrono::seconds pause) {
  return "已有 " + std::to_string(wrong_proofs) + " 次错误的访问密码尝试，本机暂停接受远程连接 " + pause_text(pause) +
         "。如非本人操作，请尽快修改长期密码。";
}

support::Json failed_proof_status_json(const FailedProofStatus& s) {
  support::Json v = support::Json::object();
  v["failedAttempts"] = s.failed_attempts;
  v["pausedUntil"] = s.paused_until ? support::Json(*s.paused_until) : support::Json(nullptr);
  v["renewedGeneration"] = s.renewed_generation ? support::Json(*s.renewed_generation) : support::Json(nullptr);
  return v;
}

ProofFailureGuard::ProofFailureGuard(database::SharedDatabase db, const support::WallClock& clock,
                                     ShellOperations* shell)
    : db_(std::move(db)), clock_(&clock), shell_(shell) {
  if (!db_) return;
  // An unreadable row tells nothing; the count starts from zero.
  auto stored = database::read_proof_failures(*db_);
  if (stored)
    record_ = *stored;
  else
    log()->warn("读取访问密码错误计数失败: {}", stored.error().display());
}

std::uint64_t ProofFailureGuard::now() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void ProofFailureGuard::store_locked() {
  if (!db_) return;
  if (auto r = database::write_proof_failures(*db_, record_); !r)
    log()->warn("记录访问密码错误计数失败: {}", r.error().display());
}

FailedProofStatus ProofFailureGuard::status_locked(std::uint64_t now) const {
  FailedProofStatus s;
  s.failed_attempts = record_.wrong_proofs;
  if (record_.paused_until > now) s.paused_until = record_.paused_until;
  s.renewed_generation = renewed_generation_;
  return s;
}

void ProofFailureGuard::tell(const FailedProofStatus& status, std::optional<std::chrono::seconds> pause) {
  if (shell_ == nullptr) return;
  (void)shell_->emit_all(kFailedProofsEvent, failed_proof_status_json(status));
  if (pause) {
    shell_->notify(kFailedProofsNotificationTitle, failed_proofs_notification_body(status.failed_attempts, *pause),
                   [](const std::string& reason) { log()->warn("发送访问密码错误系统通知失败: {}", reason); });
  }
}

void ProofFailureGuard::record(ProofFailure failure) {
  const std::uint64_t t = now();
  FailedProofStatus status;
  std::optional<std::chrono::seconds> pause;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t pauses_before = record_.pauses;
    record_ = after_proof_failure(record_, failure, t);
    if (record_.pauses != pauses_before) pause = pause_length(record_.pauses);
    store_locked();
    status = status_locked(t);
  }
  if (pause) {
    log()->warn("访问密码错误次数过多，暂停接受远程连接 {}: 已有 {} 次错误", pause_text(*pause),
                status.failed_attempts);
  }
  tell(status, pause);
}

void ProofFailureGuard::good_proof() {
  FailedProofStatus status;
  {
    std::lock_guard lock(mutex_);
    if (record_ == database::ProofFailureRecord{}) return;
    record_ = {};
    store_locked();
    status = status_locked(now());
  }
  tell(status, std::nullopt);
}

void ProofFailureGuard::one_time_password_renewed(std::uint64_t generation) {
  FailedProofStatus status;
  {
    std::lock_guard lock(mutex_);
    renewed_generation_ = generation;
    status = status_locked(now());
  }
  tell(status, std::nullopt);
}

std::optional<std::chrono::seconds> ProofFailureGuard::pause_left() const {
  const std::uint64_t t = now();
  std::lock_guard lock(mutex_);
  if (record_.paused_until <= t) return std::nullopt;
  const auto left =
      std::min<std::uint64_t>(record_.paused_until - t, static_cast<std::uint64_t>(kLongestPause.count()));
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(left));
}

FailedProofStatus ProofFailureGuard::status() const {
  const std::uint64_t t = now();
  std::lock_guard lock(mutex_);
  return status_locked(t);
}

}  // namespace velmar::services
