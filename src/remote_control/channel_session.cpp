/*
 * Keeps a session's authorization together with a version that grows on every write, so that a
 * coroutine can wait for the next change, and a small closing value whose reader also learns when
 * the sender is gone. Writers and waiters of the authorization meet under one mutex: a writer
 * raises the version and wakes, a waiter compares versions before it sleeps.
 */
#include "remote_control/channel_session.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "support/unix_time.hpp"

namespace velmar::remote_control {

SessionConnectionState state_for_grant(const AuthorizationGrant& grant) {
  const bool control = std::ranges::find(grant.capabilities, RemoteCapability::KeyboardMouse) != grant.capabilities.end();
  return control ? SessionConnectionState::ConnectedWithControl : SessionConnectionState::ConnectedForViewing;
}

SessionAuthorization AuthorizationCell::read() const {
  std::shared_lock lock(mutex_);
  return value_;
}

// Both come from one lock, so passing this version to changed() later reports any write made in
// between.
std::pair<SessionAuthorization, std::uint64_t> AuthorizationCell::read_versioned() const {
  std::shared_lock lock(mutex_);
  return {value_, version_};
}

std::uint64_t AuthorizationCell::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

void AuthorizationCell::write(SessionAuthorization value) {
  SessionAuthorization old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(value_, std::move(value));
    ++version_;
    waiters_.notify_all();
  }
  // `old` is released here, outside the lock.
}

void AuthorizationCell::write_state(SessionConnectionState state) {
  std::unique_lock lock(mutex_);
  value_.state = state;
  ++version_;
  waiters_.notify_all();
}

support::Awaitable<std::pair<SessionAuthorization, std::uint64_t>> AuthorizationCell::changed(std::uint64_t seen) {
  auto ex = co_await support::asio::this_coro::executor;
  for (;;) {
    std::unique_lock lock(mutex_);
    if (version_ != seen) co_return std::pair{value_, version_};
    // Registered under the same lock as the version check; otherwise a write between the two would
    // wake nobody and this wait would miss it.
    auto waker = waiters_.add(ex);
    lock.unlock();
    std::exception_ptr cancelled;
    try {
      co_await support::Wakers::wait(waker);
    } catch (...) {
      cancelled = std::current_exception();
    }
    // A wait that ended by an exception may still be registered, so its waker is taken out under
    // the lock before the exception goes on.
    if (cancelled) {
      std::unique_lock relock(mutex_);
      waiters_.remove(waker);
      std::rethrow_exception(cancelled);
    }
  }
}

struct ClosingSignalReader::State {
  std::atomic<std::uint8_t> value{0};
  std::atomic<bool> sender_gone{false};
};

std::uint8_t ClosingSignalReader::value() const { return state_ ? state_->value.load() : 0; }
bool ClosingSignalReader::sender_gone() const { return !state_ || state_->sender_gone.load(); }

ClosingSignalSender::ClosingSignalSender() : state_(std::make_shared<ClosingSignalReader::State>()) {}

ClosingSignalSender& ClosingSignalSender::operator=(ClosingSignalSender&& other) noexcept {
  if (this != &other) {
    // Readers of the signal being replaced would otherwise never see their sender go.
    if (state_) state_->sender_gone = true;
    state_ = std::move(other.state_);
  }
  return *this;
}

ClosingSignalSender::~ClosingSignalSender() {
  // A sender whose state was moved away reports nothing, as the signal lives on in its new owner.
  if (state_) state_->sender_gone = true;
}

std::uint64_t SessionClock::now_unix_seconds() const { return support::unix_seconds(wall_).value_or(0); }

}  // namespace velmar::remote_control
