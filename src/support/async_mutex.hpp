#pragma once
// A mutual-exclusion lock for coroutines: waiting for it suspends the task, not the thread.
//
// A waiter waits on a one-slot channel of its own executor, so that what waits belongs to the
// run time it runs on: a run time that ends with tasks still waiting destroys them with itself.
// Waiters kept in a process-wide context instead outlived their run time, and destroying them at
// the process's exit touched it after it was freed. A waiter is woken from its own executor: a run
// time being destroyed has ended its channels first, and a wake sent to one of them then would
// find it half gone; posted, the wake is dropped with the rest of that run time's work.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async.hpp"

namespace velmar::support {

class AsyncMutex {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Lives in the waiting task's frame. A frame destroyed while it waits (its run time ended)
  // leaves the queue, and passes on a lock that was handed to it and never taken.
  struct Waiter {
    AsyncMutex& owner;
    std::shared_ptr<Wake> wake;  // on the waiter's executor; also held by a wake on its way
    bool granted = false;        // both under the owner's lock
    bool taken = false;
    Waiter(AsyncMutex& o, const asio::any_io_executor& ex) : owner(o), wake(std::make_shared<Wake>(ex, 1)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      std::lock_guard guard(owner.mutex_);
      if (!granted)
        std::erase(owner.waiters_, this);
      else if (!taken)
        owner.hand_on();
    }
  };

 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free; the lock is held until the returned value is dropped. A wait
  // cancelled before the lock came ends as the asio operation it is (operation_aborted).
  Awaitable<Lock> lock() {
    {
      std::lock_guard guard(mutex_);
      if (!held_) {
        held_ = true;
        co_return Lock(this);
      }
    }
    Waiter waiter(*this, co_await asio::this_coro::executor);
    {
      std::lock_guard guard(mutex_);
      if (!held_) {
        held_ = true;
        waiter.granted = waiter.taken = true;
        co_return Lock(this);
      }
      waiters_.push_back(&waiter);
    }
    auto [ec] = co_await waiter.wake->async_receive(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard guard(mutex_);
      // Handed over while the wait was cancelled: the waiter's end passes it on.
      if (!ec && waiter.granted) {
        waiter.taken = true;
        co_return Lock(this);
      }
    }
    throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() {
    std::lock_guard guard(mutex_);
    return waiters_.size();
  }

 private:
  void unlock() {
    std::lock_guard guard(mutex_);
    hand_on();
  }
  // To the longest waiter, or free; under mutex_.
  void hand_on() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Its one slot is free: the send never waits.
    asio::post(next->wake->get_executor(), [wake = next->wake] { wake->try_send(boost::system::error_code{}); });
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace velmar::support
