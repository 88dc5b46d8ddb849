#pragma once
// The control data channel as the handshake sees it: send one message, take the next one.
// The session's transport adapts its data channel to this; tests use an in-memory pair.

#include <cstddef>
#include <expected>
#include <string_view>

#include "support/async.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

class HandshakeChannel {
 public:
  virtual ~HandshakeChannel() = default;
  // Sends one message; false when the channel is closed or failing.
  virtual support::Awaitable<bool> send_text(std::string_view text) = 0;
  // The next message (text or binary); other channel events are skipped. Nothing when the
  // channel has ended or failed. Must tolerate cancellation: the handshake's time limit
  // cancels a pending wait.
  virtual support::Awaitable<std::optional<support::SecretBuffer>> next_text() = 0;
};

}  // namespace velmar::remote_control
