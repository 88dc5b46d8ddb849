#pragma once
// Two connected in-memory ends of a handshake channel, for running both halves in one test.

#include <memory>
#include <string>

#include "remote_control/handshake/handshake_channel.hpp"

namespace velmar::testing {

class MemoryHandshakeChannel final : public remote_control::HandshakeChannel {
 public:
  using Queue = support::BoundedQueue<std::string>;
  MemoryHandshakeChannel(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  support::Awaitable<bool> send_text(support::SecretBuffer text) override {
    sent_.emplace_back(text.view());
    co_return out_->try_send(std::string(text.view()));
  }
  support::Awaitable<std::optional<support::SecretBuffer>> next_text() override {
    auto item = co_await in_->receive();
    if (!item) co_return std::nullopt;
    co_return support::SecretBuffer::take_string(*item);
  }
  // Ends both directions, as a closed data channel does.
  void close() {
    in_->close();
    out_->close();
  }
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
  std::vector<std::string> sent_;
};

struct MemoryHandshakePair {
  explicit MemoryHandshakePair(support::Executor ex)
      : a_to_b(std::make_shared<MemoryHandshakeChannel::Queue>(ex, 64)),
        b_to_a(std::make_shared<MemoryHandshakeChannel::Queue>(ex, 64)),
        host(b_to_a, a_to_b),
        controller(a_to_b, b_to_a) {}
  std::shared_ptr<MemoryHandshakeChannel::Queue> a_to_b;  // host to controller
  std::shared_ptr<MemoryHandshakeChannel::Queue> b_to_a;  // controller to host
  MemoryHandshakeChannel host;
  MemoryHandshakeChannel controller;
};

}  // namespace velmar::testing
