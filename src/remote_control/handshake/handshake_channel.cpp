/*
 * Narrows a data channel's event stream to one text out and one payload in for the handshake, and
 * watches the clipboard and file channels in the meantime. Each watched channel gets its own
 * coroutine, which parks once the channel is absent or has ended, and the first to report a label
 * wins. The overflow check asks the channels for their state and consumes no events.
 */
#include "remote_control/handshake/handshake_channel.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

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
        // The bytes go into the secret buffer before the event's own storage is wiped; the other
        // order would hand on wiped bytes.
        support::SecretBuffer payload(event->payload);
        support::wipe_bytes(event->payload.data(), event->payload.size());
        co_return std::optional<support::SecretBuffer>(std::move(payload));
      }
      // Returning a payload instead of nothing keeps a refused message distinct from an ended
      // channel.
      case DataChannelEvent::Kind::Refused:
        // Unreadable, as any other message that is no handshake message.
        co_return std::optional<support::SecretBuffer>(support::SecretBuffer(std::vector<std::uint8_t>{0}));
      case DataChannelEvent::Kind::Error:
      case DataChannelEvent::Kind::Close:
        co_return std::nullopt;
      default:
        break;  // open, closing and buffer notices carry nothing for the handshake
    }
  }
}

namespace {

support::Awaitable<std::string> first_message_on(DataChannelPtr channel) {
  // An absent channel skips this loop and an ended one breaks out of it, so both go on to the wait
  // below instead of winning the race with an empty label.
  while (channel) {
    auto event = co_await channel->next_event();
    if (!event) break;
    if (event->kind == DataChannelEvent::Kind::Message || event->kind == DataChannelEvent::Kind::Error ||
        event->kind == DataChannelEvent::Kind::Refused)
      co_return channel->label();
  }
  // Nothing more can arrive here: wait for the handshake to end and cancel us.
  while (co_await support::sleep_for(std::chrono::hours(1))) {
  }
  co_return std::string();
}

}  // namespace

support::Awaitable<std::string> first_message_before_handshake(DataChannelPtr clipboard, DataChannelPtr file) {
  using namespace support::asio::experimental::awaitable_operators;
  auto either = co_await (first_message_on(std::move(clipboard)) || first_message_on(std::move(file)));
  // Both alternatives are strings, so only the index tells them apart: 0 is the clipboard channel,
  // 1 the file channel.
  co_return either.index() == 0 ? std::get<0>(std::move(either)) : std::get<1>(std::move(either));
}

std::optional<std::string> flooded_before_handshake(const DataChannelPtr& clipboard, const DataChannelPtr& file) {
  for (const auto* channel : {&clipboard, &file})
    if (*channel && (*channel)->overflowed()) return (*channel)->label();
  return std::nullopt;
}

std::string early_message_text(std::string_view label) {
  return "握手完成前对端在 " + std::string(label) + " 通道发送了消息，已结束本次连接";
}

}  // namespace velmar::remote_control
