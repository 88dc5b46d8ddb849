#pragma once
// A queue that never blocks its senders: for producers that must not wait (callbacks of
// foreign threads), read by one or more coroutines. Closing ends the reads once the queue
// is empty; values pushed after closing are dropped, and push() says so to its caller.

#include <optional>

#include "support/async.hpp"

namespace velmar::support {

// The queue core with no capacity; a receive waits on the executor of the coroutine that
// receives.
template <typename T>
class UnboundedQueue : public QueueCore<T> {
 public:
  UnboundedQueue() : QueueCore<T>(QueueCore<T>::kNoCapacity) {}

  // The next value; nothing once the queue is closed and drained. A cancelled wait loses
  // nothing.
  Awaitable<std::optional<T>> receive() { co_return co_await this->receive_on(co_await asio::this_coro::executor); }
};

}  // namespace velmar::support
