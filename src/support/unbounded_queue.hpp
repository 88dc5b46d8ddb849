#pragma once
// A queue that never blocks its senders: for producers that must not wait (callbacks of
// foreign threads), read by one or more coroutines. Closing ends the reads once the queue
// is empty; values pushed after closing are dropped, and push() says so to its caller.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/async.hpp"

namespace velmar::support {

template <typename T>
class UnboundedQueue {
 public:
  // False when the queue is closed; the value is dropped then.
  bool push(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    receivers_.notify_all();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next value; nothing once the queue is closed and drained. A cancelled wait loses
  // nothing.
  Awaitable<std::optional<T>> receive() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!items_.empty()) {
        T v = std::move(items_.front());
        items_.pop_front();
        co_return std::optional<T>(std::move(v));
      }
      if (closed_) co_return std::nullopt;
      auto waker = receivers_.add(ex);
      lock.unlock();
      co_await Wakers::wait(std::move(waker));
    }
  }

  // Queues a last value and closes, with no other push in between; false when it was closed.
  bool push_and_close(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    closed_ = true;
    receivers_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    receivers_.notify_all();
  }

  // Closes and drops what is queued (a receiver that has gone away).
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
      closed_ = true;
      receivers_.notify_all();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Wakers receivers_;
};

}  // namespace velmar::support
