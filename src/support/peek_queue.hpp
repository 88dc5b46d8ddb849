#pragma once
// A queue whose wait does not take the item: a loop can race readable() against its timers and
// then take what is there with try_receive(), losing nothing. Optionally bounded: send() waits
// for room; push() never waits. Closing wakes every wait; what was queued stays readable.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "support/async.hpp"

namespace velmar::support {

template <typename T>
class PeekQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  explicit PeekQueue(std::size_t capacity = kUnbounded) : capacity_(capacity) {}

  // Queues the value at once, room or not; false (and dropped) once the queue is closed.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    changed();
    return true;
  }
  // Waits for room; false once the queue is closed. Without `wake` a waiting receiver is not
  // woken for this value: it finds it with the next value sent that wakes it, or at the close
  // (a producer that hands over in batches).
  Awaitable<bool> send(T value, bool wake = true) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          break;
        }
        seen = changes_.version();
      }
      (void)co_await changes_.changed(seen);
    }
    if (wake) changed();
    co_return true;
  }
  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    changed();  // a sender may wait for the room
    return out;
  }
  // Completes when an item is queued or the queue is closed.
  Awaitable<void> readable() {
    auto waiting = readable_quietly();
    if (!co_await std::move(waiting)) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // readable() for a branch of a race beside a loop's timers and stop signal, which it loses
  // whenever they win: false when cancelled, without an exception.
  Awaitable<bool> readable_quietly() {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        if (closed_ || !items_.empty()) co_return true;
        seen = changes_.version();
      }
      auto waiting = changes_.changed_quietly(seen);
      if (!co_await std::move(waiting)) co_return false;
    }
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void changed() {
    changes_.update([](std::uint64_t& n) { ++n; });
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  Watch<std::uint64_t> changes_{0};
};

}  // namespace velmar::support
