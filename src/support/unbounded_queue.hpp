#pragma once
// A queue that never blocks its senders: for producers that must not wait (callbacks of
// foreign threads), read by one or more coroutines. Closing ends the reads once the queue
// is empty; values pushed after closing are dropped.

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
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // False when the queue is closed; the value is dropped then.
  bool push(T value) {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      wake.swap(waiters_);
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next value; nothing once the queue is closed and drained. Cancellable.
  Awaitable<std::optional<T>> receive() {
    for (;;) {
      auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (closed_) co_return std::nullopt;
        waiters_.push_back(waker);
      }
      auto [ec] = co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
  }

  void close() {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
  }

  // Closes and drops what is queued (a receiver that has gone away).
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
    }
    close();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace velmar::support
