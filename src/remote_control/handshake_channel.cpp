#include "remote_control/handshake_channel.hpp"

#include <string>

namespace velmar::remote_control {

support::Awaitable<bool> DataChannelHandshakeChannel::send_text(std::string_view text) {
  // The transport takes its own copy of the text; PROVE bytes leave our buffers here.
  std::string copy(text);
  auto send = channel_.send_text(std::move(copy));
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
