#pragma once
// A data channel of a standard peer in a Node process of its own, as a session takes it: what
// the peer tells it received on the channel arrives here, and what is sent here is written as
// one line {"text": T} to a FIFO that the peer reads and sends on (tests only). A channel
// without a FIFO only stands open.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "remote_control/transport/data_channel.hpp"
#include "support/json.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::testing {

class RelayedChannel final : public remote_control::DataChannel {
 public:
  RelayedChannel(std::string label, int fifo) : label_(std::move(label)), fifo_(fifo) {}
  const std::string& label() const override { return label_; }
  std::uint64_t arrival_index() const override { return 0; }
  remote_control::DataChannelState ready_state() const override {
    if (closed_) return remote_control::DataChannelState::Closed;
    return open_ ? remote_control::DataChannelState::Open : remote_control::DataChannelState::Connecting;
  }
  std::uint64_t buffered_amount() const override { return 0; }
  support::Awaitable<std::expected<void, remote_control::TransportError>> send_text(std::string text) override {
    if (closed_ || fifo_ < 0) co_return std::unexpected(remote_control::TransportError::web_rtc("data channel closed"));
    const std::string line = support::Json{{"text", text}}.dump() + "\n";
    if (::write(fifo_, line.data(), line.size()) != ssize_t(line.size()))
      co_return std::unexpected(remote_control::TransportError::web_rtc("relay write failed"));
    co_return std::expected<void, remote_control::TransportError>{};
  }
  support::Awaitable<std::expected<void, remote_control::TransportError>> send_secret_text(
      support::SecretBuffer text) override {
    co_return co_await send_text(std::string(text.view()));
  }
  support::Awaitable<std::expected<void, remote_control::TransportError>> send_binary(
      std::vector<std::uint8_t>) override {
    co_return std::unexpected(remote_control::TransportError::web_rtc("binary messages are not relayed"));
  }
  support::Awaitable<std::optional<remote_control::DataChannelEvent>> next_event() override {
    co_return co_await events_.receive();
  }
  support::Awaitable<bool> wait_open(support::SteadyClock::duration limit) override {
    const auto until = support::SteadyClock::now() + limit;
    while (!open_ && !closed_ && support::SteadyClock::now() < until)
      co_await support::sleep_for(std::chrono::milliseconds(10));
    co_return open_ && !closed_;
  }
  void close() override { end(); }

  void opened() {
    if (open_.exchange(true)) return;
    remote_control::DataChannelEvent ev;
    ev.kind = remote_control::DataChannelEvent::Kind::Open;
    events_.push(std::move(ev));
  }
  void received(std::string text) {
    remote_control::DataChannelEvent ev;
    ev.is_text = true;
    ev.payload.assign(text.begin(), text.end());
    events_.push(std::move(ev));
  }
  void end() {
    if (closed_.exchange(true)) return;
    remote_control::DataChannelEvent ev;
    ev.kind = remote_control::DataChannelEvent::Kind::Close;
    events_.push_and_close(std::move(ev));
  }

 private:
  std::string label_;
  int fifo_;
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  support::UnboundedQueue<remote_control::DataChannelEvent> events_;
};

}  // namespace velmar::testing
