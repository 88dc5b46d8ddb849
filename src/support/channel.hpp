#pragma once
// Queues with ends that know about each other: the receiver learns that every sender has gone
// (it then drains and ends), and a sender learns that the receiver has gone (its sends then
// fail at once). Senders are copied freely; the receiver is one.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "support/async.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::support {

namespace channel_detail {

// Closes the queue when the last sender copy goes.
template <typename Queue>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { queue->close(); }
  std::shared_ptr<Queue> queue;
};

}  // namespace channel_detail

template <typename T>
class BoundedSender;
template <typename T>
class BoundedReceiver;
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(Executor ex, std::size_t capacity);
template <typename T>
class UnboundedSender;
template <typename T>
class UnboundedReceiver;
template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel();

template <typename T>
class BoundedSender {
  using Queue = BoundedQueue<T>;

 public:
  BoundedSender() = default;
  // Waits for room; false when the receiver has gone (or the sender is empty).
  Awaitable<bool> send(T value) const {
    if (!token_) co_return false;
    co_return co_await token_->queue->send(std::move(value));
  }
  // False when the queue is full or the receiver has gone.
  bool try_send(T value) const { return token_ && token_->queue->try_send(std::move(value)); }
  bool valid() const { return token_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor, std::size_t);
  explicit BoundedSender(std::shared_ptr<Queue> q)
      : token_(std::make_shared<channel_detail::SenderToken<Queue>>(std::move(q))) {}
  std::shared_ptr<channel_detail::SenderToken<Queue>> token_;
};

template <typename T>
class BoundedReceiver {
  using Queue = BoundedQueue<T>;

 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { close(); }

  // The next item; nothing once every sender has gone and the queue is drained.
  Awaitable<std::optional<T>> receive() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
  }
  std::optional<T> try_receive() { return queue_ ? queue_->try_receive() : std::nullopt; }
  // True once every sender has gone (queued items may remain).
  bool senders_gone() const { return !queue_ || !queue_->is_open(); }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor, std::size_t);
  explicit BoundedReceiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  // Queued items go with the receiver: a reply sender inside one then closes its reply.
  void close() {
    if (!queue_) return;
    queue_->close();
    while (queue_->try_receive()) {
    }
  }
  std::shared_ptr<Queue> queue_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(Executor ex, std::size_t capacity) {
  auto q = std::make_shared<BoundedQueue<T>>(std::move(ex), capacity);
  return {BoundedSender<T>(q), BoundedReceiver<T>(q)};
}

template <typename T>
class UnboundedSender {
  using Queue = UnboundedQueue<T>;

 public:
  UnboundedSender() = default;
  // Never waits; false when the receiver has gone (the value is dropped then).
  bool send(T value) const { return token_ && token_->queue->push(std::move(value)); }
  bool valid() const { return token_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<Queue> q)
      : token_(std::make_shared<channel_detail::SenderToken<Queue>>(std::move(q))) {}
  std::shared_ptr<channel_detail::SenderToken<Queue>> token_;
};

template <typename T>
class UnboundedReceiver {
  using Queue = UnboundedQueue<T>;

 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { close(); }

  // The next value; nothing once every sender has gone and the queue is drained (and nothing
  // again on every later call). A cancelled wait loses nothing.
  Awaitable<std::optional<T>> receive() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
  }
  std::optional<T> try_receive() { return queue_ ? queue_->try_pop() : std::nullopt; }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  void close() {
    if (queue_) queue_->close_and_clear();
  }
  std::shared_ptr<Queue> queue_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto q = std::make_shared<UnboundedQueue<T>>();
  return {UnboundedSender<T>(q), UnboundedReceiver<T>(q)};
}

}  // namespace velmar::support
