#pragma once
// The control data channel as the handshake sees it: send one message, take the next one.
// The session's "remote-control" data channel is adapted to this; tests also script a peer
// over an in-memory pair.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

class HandshakeChannel {
 public:
  virtual ~HandshakeChannel() = default;
  // Sends one message, which may carry a secret; false when the channel is closed or failing.
  virtual support::Awaitable<bool> send_text(support::SecretBuffer text) = 0;
  // The next message (text or binary), in a wiped buffer; other channel events are skipped.
  // Nothing when the channel has ended or failed. A pending wait may be cancelled (the
  // handshake's time limit does) without losing a later message.
  virtual support::Awaitable<std::optional<support::SecretBuffer>> next_text() = 0;
  // While the returned hold lives the peer is asked for a sign of life about every second
  // (DataChannel::hold_heartbeats); nothing where the channel cannot.
  virtual std::shared_ptr<void> hold_heartbeats() { return nullptr; }
};

// The handshake over a real data channel, which the caller keeps alive while it runs. Only
// the handshake reads the channel until it has ended.
class DataChannelHandshakeChannel final : public HandshakeChannel {
 public:
  explicit DataChannelHandshakeChannel(DataChannel& channel) : channel_(channel) {}
  support::Awaitable<bool> send_text(support::SecretBuffer text) override;
  support::Awaitable<std::optional<support::SecretBuffer>> next_text() override;
  std::shared_ptr<void> hold_heartbeats() override { return channel_.hold_heartbeats(); }

 private:
  DataChannel& channel_;
};

// Until the handshake has ended nothing may arrive on the clipboard and file channels (nobody
// reads them yet, so a peer could pile up what it likes there). The label of the first of them
// that carries a message; never returns otherwise, and is meant to be raced against the
// handshake, which cancels it. Either channel may be absent.
support::Awaitable<std::string> first_message_before_handshake(DataChannelPtr clipboard, DataChannelPtr file);

// The label of the clipboard or file channel that a flood before the handshake has ended (its
// messages dropped with the bound): a handshake that finds its channel gone may have been ended
// by it, when the flood came before this side got to read either channel.
std::optional<std::string> flooded_before_handshake(const DataChannelPtr& clipboard, const DataChannelPtr& file);

// Of the handshake raced against first_message_before_handshake: the label of the channel the
// peer spoke on too early (the race's, or a flood's when the handshake found its channel gone).
template <typename Shaken>
std::optional<std::string> spoke_before_handshake(std::variant<Shaken, std::string>& raced,
                                                  const DataChannelPtr& clipboard, const DataChannelPtr& file) {
  if (raced.index() == 1) return std::get<1>(std::move(raced));
  if (!std::get<0>(raced)) return flooded_before_handshake(clipboard, file);
  return std::nullopt;
}

// The failure text of a session whose peer spoke on `label` before the handshake ended.
std::string early_message_text(std::string_view label);

}  // namespace velmar::remote_control
