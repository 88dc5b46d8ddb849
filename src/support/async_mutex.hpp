#pragma once
// A mutual-exclusion lock for coroutines: waiting for it suspends the task, not the thread.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace velmar::support {

class AsyncMutex {
  // One slot: holding the lock is having a value in the channel.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

  AsyncMutex() : channel_(asio::system_executor(), 1) {}

  // Waits until the lock is free; the lock is held until the returned value is dropped.
  Awaitable<Lock> lock() {
    co_await channel_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Lock(this);
  }

 private:
  void unlock() {
    channel_.try_receive([](boost::system::error_code) {});
  }
  Channel channel_;
};

}  // namespace velmar::support
