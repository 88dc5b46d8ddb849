#pragma once
// The per-session authorization state that the channel tasks share: the authorization cell
// (current grant and connection state), the closing signal and the session clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "remote_control/handshake/authorization_grant.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::remote_control {

// One byte; 1 to 4 are the connecting stages, which carry no names of their own here.
enum class SessionConnectionState : std::uint8_t {
  Idle = 0,
  AwaitingApproval = 5,
  ConnectedForViewing = 6,
  ConnectedWithControl = 7,  // the only state in which input is accepted
  Reconnecting = 8,
  Closing = 9,
  Closed = 10,
  Failed = 11,
};
inline constexpr std::uint8_t to_byte(SessionConnectionState s) { return static_cast<std::uint8_t>(s); }
// The state a newly installed grant gives: control exactly when it holds keyboard_mouse.
SessionConnectionState state_for_grant(const AuthorizationGrant& grant);

struct SessionAuthorization {
  AuthorizationGrant grant;
  SessionConnectionState state = SessionConnectionState::Idle;
  friend bool operator==(const SessionAuthorization&, const SessionAuthorization&) = default;
};

// In control now: the session is connected with control and its grant holds keyboard_mouse
// (a session awaiting approval, revoked or closing is not, whatever its grant still names).
bool in_control(SessionConnectionState state, const AuthorizationGrant& grant);
inline bool in_control(const SessionAuthorization& authorization) {
  return in_control(authorization.state, authorization.grant);
}
// Why what control allows is refused at `now` (unix seconds), or nothing: an expired grant
// first (Expired), then a session not in control (InputNotAllowed).
std::optional<AuthorizationGrantError> control_refusal(const SessionAuthorization& authorization, std::uint64_t now);

// The session's current grant and connection state, with a version that rises on every
// replacement. Readers take a copy; the lock is held only to copy or replace the value, never
// across a wait. Shared by the control task, the clipboard task and the runtime handle.
class AuthorizationCell {
 public:
  explicit AuthorizationCell(SessionAuthorization initial) : value_(std::move(initial)) {}
  AuthorizationCell(const AuthorizationCell&) = delete;
  AuthorizationCell& operator=(const AuthorizationCell&) = delete;

  SessionAuthorization read() const { return value_.get(); }
  // The copy together with its version, read under one lock.
  std::pair<SessionAuthorization, std::uint64_t> read_versioned() const { return value_.snapshot(); }
  std::uint64_t version() const { return value_.version(); }
  // Replaces the value, raises the version and wakes every waiting reader.
  void write(SessionAuthorization value) { value_.set(std::move(value)); }
  // Replaces the state and keeps the grant, in one step.
  void write_state(SessionConnectionState state) {
    value_.update([state](SessionAuthorization& v) { v.state = state; });
  }
  // Drops the state from control to viewing while the cell still holds the grant of this
  // version with control; true when it did.
  bool end_control(std::uint64_t grant_version) {
    bool ended = false;
    value_.update([&](SessionAuthorization& v) {
      if (v.grant.version != grant_version || v.state != SessionConnectionState::ConnectedWithControl) return;
      v.state = SessionConnectionState::ConnectedForViewing;
      ended = true;
    });
    return ended;
  }
  // Waits until the version differs from `seen`; a cancelled wait leaves nothing behind.
  support::Awaitable<std::pair<SessionAuthorization, std::uint64_t>> changed(std::uint64_t seen) {
    return value_.changed(seen);
  }

 private:
  support::Watch<SessionAuthorization> value_;
};
using AuthorizationCellPtr = std::shared_ptr<AuthorizationCell>;

// A byte that stays 0 for the session's life; its one sender belongs to the runtime handle.
// The host loop passes the byte to the input desktop probe as its preset, so the system is
// asked every time.
class ClosingSignalReader {
 public:
  std::uint8_t value() const;
  // True once the handle that owns the sender has gone.
  bool sender_gone() const;

 private:
  friend class ClosingSignalSender;
  struct State;
  explicit ClosingSignalReader(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class ClosingSignalSender {
 public:
  ClosingSignalSender();
  ClosingSignalSender(ClosingSignalSender&&) noexcept = default;
  ClosingSignalSender& operator=(ClosingSignalSender&& other) noexcept;
  ClosingSignalSender(const ClosingSignalSender&) = delete;
  ClosingSignalSender& operator=(const ClosingSignalSender&) = delete;
  ~ClosingSignalSender();
  ClosingSignalReader reader() const { return ClosingSignalReader(state_); }

 private:
  std::shared_ptr<ClosingSignalReader::State> state_;
};

// Whole Unix seconds for grant expiries; 0 for a time before 1970.
class SessionClock {
 public:
  explicit SessionClock(const support::WallClock& wall = support::system_wall_clock()) : wall_(wall) {}
  std::uint64_t now_unix_seconds() const;

 private:
  const support::WallClock& wall_;  // outlives the clock
};
using SessionClockPtr = std::shared_ptr<const SessionClock>;

}  // namespace velmar::remote_control
