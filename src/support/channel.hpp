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

namespace channel_detail {

// Only the channel makers join ends to a queue.
class EndKey {
  EndKey() = default;
  template <typename U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> support::make_bounded_channel(Executor, std::size_t);
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> support::make_unbounded_channel();
};

// Closes the queue when the last sender copy goes.
template <typename Queue>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { queue->close(); }
  std::shared_ptr<Queue> queue;
};

// What every sender is: a copy of the shared token (none for an empty sender).
template <typename Queue>
class SenderEnd {
 public:
  SenderEnd(EndKey, std::shared_ptr<Queue> q) : token_(std::make_shared<SenderToken<Queue>>(std::move(q))) {}
  bool valid() const { return token_ != nullptr; }

 protected:
  SenderEnd() = default;
  Queue* queue() const { return token_ ? token_->queue.get() : nullptr; }

 private:
  std::shared_ptr<SenderToken<Queue>> token_;
};

// What every receiver is: the one end that reads. When it goes (or is assigned over) the queue
// closes and the queued items go with it: a reply sender inside one then closes its reply.
template <typename Queue>
class ReceiverEnd {
  using T = typename Queue::value_type;

 public:
  ReceiverEnd(EndKey, std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  ReceiverEnd& operator=(ReceiverEnd&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ReceiverEnd(const ReceiverEnd&) = delete;
  ReceiverEnd& operator=(const ReceiverEnd&) = delete;
  ~ReceiverEnd() { close(); }

  // The next item; nothing once every sender has gone and the queue is drained (and nothing
  // again on every later call). A cancelled wait loses nothing.
  Awaitable<std::optional<T>> receive() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
  }
  std::optional<T> try_receive() { return queue_ ? queue_->try_pop() : std::nullopt; }

 protected:
  ReceiverEnd() = default;
  const Queue* queue() const { return queue_.get(); }

 private:
  void close() {
    if (queue_) queue_->close_and_clear();
  }
  std::shared_ptr<Queue> queue_;
};

}  // namespace channel_detail

template <typename T>
class BoundedSender : public channel_detail::SenderEnd<BoundedQueue<T>> {
 public:
  using channel_detail::SenderEnd<BoundedQueue<T>>::SenderEnd;
  BoundedSender() = default;
  // Waits for room; false when the receiver has gone (or the sender is empty).
  Awaitable<bool> send(T value) const {
    auto* q = this->queue();
    if (q == nullptr) co_return false;
    co_return co_await q->send(std::move(value));
  }
  // False when the queue is full or the receiver has gone.
  bool try_send(T value) const {
    auto* q = this->queue();
    return q != nullptr && q->try_send(std::move(value));
  }
};

template <typename T>
class BoundedReceiver : public channel_detail::ReceiverEnd<BoundedQueue<T>> {
 public:
  using channel_detail::ReceiverEnd<BoundedQueue<T>>::ReceiverEnd;
  BoundedReceiver() = default;
  // True once every sender has gone (queued items may remain).
  bool senders_gone() const {
    auto* q = this->queue();
    return q == nullptr || !q->is_open();
  }
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(Executor ex, std::size_t capacity) {
  auto q = std::make_shared<BoundedQueue<T>>(std::move(ex), capacity);
  return {BoundedSender<T>(channel_detail::EndKey(), q), BoundedReceiver<T>(channel_detail::EndKey(), q)};
}

template <typename T>
class UnboundedSender : public channel_detail::SenderEnd<UnboundedQueue<T>> {
 public:
  using channel_detail::SenderEnd<UnboundedQueue<T>>::SenderEnd;
  UnboundedSender() = default;
  // Never waits; false when the receiver has gone (the value is dropped then).
  bool send(T value) const {
    auto* q = this->queue();
    return q != nullptr && q->push(std::move(value));
  }
};

template <typename T>
class UnboundedReceiver : public channel_detail::ReceiverEnd<UnboundedQueue<T>> {
 public:
  using channel_detail::ReceiverEnd<UnboundedQueue<T>>::ReceiverEnd;
  UnboundedReceiver() = default;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto q = std::make_shared<UnboundedQueue<T>>();
  return {UnboundedSender<T>(channel_detail::EndKey(), q), UnboundedReceiver<T>(channel_detail::EndKey(), q)};
}

}  // namespace velmar::support
