#pragma once
// Joining a worker thread within a time limit. A worker stuck in a call that never returns (an
// X server or a decoder that hangs) must not hang the session that stops it: past the limit
// the thread is let go (detached) and ends on its own whenever its call returns.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "support/async.hpp"

namespace velmar::support {

// Set by the worker as the very last thing it does (ThreadEndMark does it on every way out).
using ThreadEnded = Watch<bool>;

class ThreadEndMark {
 public:
  explicit ThreadEndMark(std::shared_ptr<ThreadEnded> ended) : ended_(std::move(ended)) {}
  ThreadEndMark(const ThreadEndMark&) = delete;
  ThreadEndMark& operator=(const ThreadEndMark&) = delete;
  ~ThreadEndMark() {
    if (ended_) ended_->set(true);
  }

 private:
  std::shared_ptr<ThreadEnded> ended_;
};

struct JoinFailure {
  enum class Kind { TimedOut, JoinFailed };
  Kind kind = Kind::TimedOut;
  std::string text;
};

// Waits up to `limit` for the worker's end mark, then joins it on the blocking pool (at once:
// the worker is past its last statement). A worker that has not ended by then is detached.
inline Awaitable<std::expected<void, JoinFailure>> join_within(asio::thread_pool& pool, std::jthread thread,
                                                               std::shared_ptr<ThreadEnded> ended,
                                                               SteadyClock::duration limit) {
  if (!thread.joinable()) co_return std::expected<void, JoinFailure>{};
  auto waited = co_await with_timeout(limit, ended->wait_for([](bool done) { return done; }));
  if (!waited) {
    thread.detach();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return std::unexpected(JoinFailure{JoinFailure::Kind::TimedOut, std::to_string(ms) + " ms 内未结束"});
  }
  // A named job passed by reference (see Awaitable).
  struct JoinThread {
    std::jthread& thread;
    void operator()() { thread.join(); }
  } join{thread};
  auto joined = co_await run_blocking(pool, std::ref(join));
  if (!joined) co_return std::unexpected(JoinFailure{JoinFailure::Kind::JoinFailed, diagnostic_form(joined.error())});
  co_return std::expected<void, JoinFailure>{};
}

// For an owner that goes away without its asynchronous stop (its run time is shutting down):
// the worker, already told to stop, gets up to `limit` to end, then is joined, so that it does
// not outlive the run time whose executor its objects use; past the limit it is let go as above.
inline bool join_or_let_go(std::jthread& thread, const ThreadEnded& ended, std::chrono::steady_clock::duration limit) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return false;
  }
  // Real time: a destructor may run while a test holds the run time's clock still.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended.get() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ended.get()) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace velmar::support
