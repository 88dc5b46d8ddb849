#pragma once
// A run of the host's proof-failure store, step by step, over the real guard and the real app.db
// (SQLite in memory): wrong proofs, unfinished starts, good proofs, time passing, steps of the
// wall clock alone, restarts, and a pause written into app.db from outside. After every step it
// checks what must hold whatever came before: no pause is longer than the longest one, a pause
// ends once the longest pause has passed without a failure or a restart, the page's end of a
// pause is there exactly while a pause holds, and a notice of a pause names the pause that now
// holds. The fuzz harness (bench/fuzz) reads its bytes as such steps; what it finds becomes a
// row of the guard's tests.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/proof_failures.hpp"
#include "database/schema/migrations.hpp"
#include "services/proof_failure_guard.hpp"
#include "support/clock.hpp"

namespace velmar::testing {

enum class ProofStepKind : std::uint8_t {
  Wrong,        // a wrong proof
  Unfinished,   // a start that ended before its proof was judged
  Good,         // a good proof
  Pass,         // `seconds` pass on both clocks
  WallStep,     // the wall clock alone moves by `seconds` (either way)
  Restart,      // the guard is made again from app.db
  StoredPause,  // app.db is given a pause ending `seconds` from the wall clock's now, then a restart
};

struct ProofStep {
  ProofStepKind kind;
  std::int64_t seconds = 0;
};

inline ProofStep wrong() { return {ProofStepKind::Wrong}; }
inline ProofStep unfinished() { return {ProofStepKind::Unfinished}; }
inline ProofStep good() { return {ProofStepKind::Good}; }
inline ProofStep pass(std::chrono::seconds s) { return {ProofStepKind::Pass, s.count()}; }
inline ProofStep wall_step(std::chrono::seconds s) { return {ProofStepKind::WallStep, s.count()}; }
inline ProofStep restart() { return {ProofStepKind::Restart}; }
inline ProofStep stored_pause(std::chrono::seconds s) { return {ProofStepKind::StoredPause, s.count()}; }

// Two bytes a step: the kind, then its amount. Pass: 0-1270 s in tens below 128, else whole
// hours up to 127; WallStep: -128..127 times 10 min; StoredPause: 0-255 days.
inline std::vector<ProofStep> proof_steps_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<ProofStep> steps;
  for (std::size_t i = 0; i + 1 < bytes.size() && steps.size() < 64; i += 2) {
    const auto kind = static_cast<ProofStepKind>(bytes[i] % 7);
    const std::uint8_t a = bytes[i + 1];
    std::int64_t s = 0;
    if (kind == ProofStepKind::Pass) s = a < 128 ? a * 10 : (a - 128) * 3600;
    if (kind == ProofStepKind::WallStep) s = static_cast<std::int8_t>(a) * 600;
    if (kind == ProofStepKind::StoredPause) s = static_cast<std::int64_t>(a) * 86400;
    steps.push_back({kind, s});
  }
  return steps;
}

inline std::string describe(const ProofStep& s) {
  switch (s.kind) {
    case ProofStepKind::Wrong:
      return "wrong()";
    case ProofStepKind::Unfinished:
      return "unfinished()";
    case ProofStepKind::Good:
      return "good()";
    case ProofStepKind::Pass:
      return "pass(" + std::to_string(s.seconds) + "s)";
    case ProofStepKind::WallStep:
      return "wall_step(" + std::to_string(s.seconds) + "s)";
    case ProofStepKind::Restart:
      return "restart()";
    case ProofStepKind::StoredPause:
      return "stored_pause(" + std::to_string(s.seconds) + "s)";
  }
  return "?";
}

inline std::string describe(const std::vector<ProofStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : ", ") + describe(s);
  return out;
}

// The notifications the guard sends; nothing else is looked at.
class NoticeRecorder final : public services::ShellOperations {
 public:
  bool has_window(std::string_view) const override { return false; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  void hide_window(std::string_view) override {}
  std::expected<void, std::string> set_skip_taskbar(std::string_view, bool) override { return {}; }
  std::expected<void, std::string> emit_all(std::string_view, const support::Json&) override { return {}; }
  void notify(std::string_view, std::string_view body, std::function<void(const std::string&)>) override {
    notices.emplace_back(body);
  }
  void request_exit(int) override {}
  std::vector<std::string> notices;
};

// Runs the steps; the first breach, with the steps up to it, or nothing.
inline std::optional<std::string> run_proof_steps(const std::vector<ProofStep>& steps) {
  using namespace std::chrono;
  auto conn = database::Connection::open(":memory:", {.create = true, .uri = false});
  if (!conn || !database::run_migrations(*conn)) return "app.db could not be made";
  auto db = std::make_shared<database::Database>(std::move(*conn));
  support::ManualWallClock wall = support::ManualWallClock::at_unix_seconds(1'700'000'000);
  auto steady = std::make_shared<support::SteadyClock::time_point>(support::SteadyClock::time_point{} + hours(1000));
  NoticeRecorder shell;
  const auto make = [&] {
    return std::make_unique<services::ProofFailureGuard>(db, wall, &shell, [steady] { return *steady; });
  };
  auto guard = make();
  // Since then, no failure and no restart: a pause that holds must have begun after it.
  support::SteadyClock::time_point quiet_since = *steady;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ProofStep& step = steps[i];
    const auto breach = [&](const std::string& what) {
      std::vector<ProofStep> upto(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return what + " after " + describe(upto);
    };
    shell.notices.clear();
    switch (step.kind) {
      case ProofStepKind::Wrong:
        guard->record(services::ProofFailure::WrongProof);
        quiet_since = *steady;
        break;
      case ProofStepKind::Unfinished:
        guard->record(services::ProofFailure::UnfinishedStart);
        quiet_since = *steady;
        break;
      case ProofStepKind::Good:
        guard->good_proof();
        break;
      case ProofStepKind::Pass:
        *steady += seconds(step.seconds);
        wall.advance(seconds(step.seconds));
        break;
      case ProofStepKind::WallStep:
        wall.advance(seconds(step.seconds));
        break;
      case ProofStepKind::StoredPause: {
        auto record = database::read_proof_failures(*db);
        if (!record) return breach("app.db unreadable");
        const auto now = duration_cast<seconds>(wall.now().time_since_epoch()).count();
        record->paused_until = static_cast<std::uint64_t>(std::max<std::int64_t>(now + step.seconds, 0));
        if (!database::write_proof_failures(*db, *record)) return breach("app.db unwritable");
        [[fallthrough]];
      }
      case ProofStepKind::Restart:
        guard.reset();
        guard = make();
        quiet_since = *steady;
        break;
    }
    const auto left = guard->pause_left();
    const auto status = guard->status();
    if (left && *left > services::kLongestPause)
      return breach("a pause of " + std::to_string(left->count()) + " s, longer than the longest");
    if (left && *steady - quiet_since >= services::kLongestPause)
      return breach("still paused (" + std::to_string(left->count()) + " s left) " +
                    std::to_string(duration_cast<seconds>(*steady - quiet_since).count()) +
                    " s after the last failure or restart");
    if (status.paused_until.has_value() != left.has_value())
      return breach(std::string("the page is told ") + (status.paused_until ? "of a pause" : "of no pause") +
                    " while " + (left ? "one holds" : "none holds"));
    for (const auto& notice : shell.notices) {
      if (!left) return breach("a notice of a pause while none holds: " + notice);
      const std::string held =
          services::failed_proofs_notification_body(status.failed_attempts, status.unfinished_starts, *left);
      if (notice != held) return breach("a notice of another pause than the one that holds: " + notice);
    }
  }
  return std::nullopt;
}

}  // namespace velmar::testing
