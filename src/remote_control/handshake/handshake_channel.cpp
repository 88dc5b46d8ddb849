#include "remote_control/handshake/handshake_channel.hpp"

namespace velmar::remote_control {

support::Awaitable<bool> DataChannelHandshakeChannel::send_text(support::SecretBuffer text) {
  auto send = channel_.send_secret_text(std::move(text));
  auto sent = co_await std::move(send);
  co_return sent.has_value();
}

support::Awaitable<std::optional<support::SecretBuffer>> DataChannelHandshakeChannel::next_text() {
  for (;;) {
    auto event = co_await channel_.next_event();
    if (!event) co_return std::nullopt;
    switch (event->kind) {
      case DataChannelEvent::Kind::Message: {
        support::SecretBuffer payload(event->payload);
        support::wipe_bytes(event->payload.data(), event->payload.size());
        co_return std::optional<support::SecretBuffer>(std::move(payload));
      }
      case DataChannelEvent::Kind::Error:
      case DataChannelEvent::Kind::Close: co_return std::nullopt;
      default: break;  // open, closing and buffer notices carry nothing for the handshake
    }
  }
}

}  // namespace velmar::remote_control
