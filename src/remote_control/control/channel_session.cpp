/*
 * Derives the connection state and the right to control from a grant, and implements the one-byte
 * signal, whose sender and readers share one heap state, so a reader can still be asked after its
 * sender is gone.
 */
#include "remote_control/control/channel_session.hpp"

#include <algorithm>
#include <atomic>

#include "support/unix_time.hpp"

namespace velmar::remote_control {

SessionConnectionState state_for_grant(const AuthorizationGrant& grant) {
  return domain::holds(grant.capabilities, domain::RemoteCapability::KeyboardMouse)
             ? SessionConnectionState::ConnectedWithControl
             : SessionConnectionState::ConnectedForViewing;
}

bool in_control(SessionConnectionState state, const AuthorizationGrant& grant) {
  return state == SessionConnectionState::ConnectedWithControl &&
         domain::holds(grant.capabilities, domain::RemoteCapability::KeyboardMouse);
}

// The bound is exclusive: with expires_at 100, control passes at 99 and is refused at 100.
std::optional<AuthorizationGrantError> control_refusal(const SessionAuthorization& authorization, std::uint64_t now) {
  if (now >= authorization.grant.expires_at) return AuthorizationGrantError(AuthorizationGrantError::Kind::Expired);
  if (!in_control(authorization)) return AuthorizationGrantError(AuthorizationGrantError::Kind::InputNotAllowed);
  return std::nullopt;
}

struct ClosingSignalReader::State {
  std::atomic<std::uint8_t> value{0};
  std::atomic<bool> sender_gone{false};
};

// A reader taken from a moved-from sender has no state; it reads 0 and counts its sender as gone.
std::uint8_t ClosingSignalReader::value() const { return state_ ? state_->value.load() : 0; }
bool ClosingSignalReader::sender_gone() const { return !state_ || state_->sender_gone.load(); }

ClosingSignalSender::ClosingSignalSender() : state_(std::make_shared<ClosingSignalReader::State>()) {}

// The state being replaced is marked first, otherwise its readers would wait on a sender that no
// longer exists. The source is left empty, so its destructor marks nothing.
ClosingSignalSender& ClosingSignalSender::operator=(ClosingSignalSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->sender_gone = true;
    state_ = std::move(other.state_);
  }
  return *this;
}

ClosingSignalSender::~ClosingSignalSender() {
  if (state_) state_->sender_gone = true;
}

std::uint64_t SessionClock::now_unix_seconds() const { return support::unix_seconds(wall_).value_or(0); }

}  // namespace velmar::remote_control
