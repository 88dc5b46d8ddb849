#pragma once
// The async run time: one io_context driven by a thread per processor, a separate pool for
// blocking work, and the coroutine helpers every module uses (task handles, time limits,
// one-shot replies, bounded queues, watch values).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/clock.hpp"

namespace velmar::support {

namespace asio = boost::asio;
// The code is written around one fault of GCC 12's coroutines: the temporaries of a co_await
// operand are mishandled (an argument moved into a coroutine call there is destroyed twice, a
// temporary built there, and a reply sender inside it, can be lost), and so are those of a
// conditional expression that holds a co_await. A call that takes such an argument is
// therefore made in a statement of its own and its result named, then awaited; a message or
// command sent across an await is a named local.
template <typename T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Timer = asio::basic_waitable_timer<SteadyClock, SteadyWaitTraits>;

// Why a task or a blocking job produced no value.
struct TaskFailure {
  enum class Kind { Cancelled, Panicked };
  Kind kind;
  std::string message;  // the exception's text for Panicked
};
inline std::string diagnostic_form(const TaskFailure& f) {
  return f.kind == TaskFailure::Kind::Cancelled ? "task was cancelled" : "task panicked: " + f.message;
}

class Runtime {
 public:
  // workers = 0: one per available processor.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_workers = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Drives one coroutine to its end from the calling thread (the program's main thread).
  template <typename T>
  T block_on(Awaitable<T> op) {
    // On a strand of its own: the awaitable operators run their branches on the caller's
    // executor and cancel the losers from the winner's thread, which is safe only on a strand.
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  // Stops the workers and joins them; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::jthread> workers_;
};

// Threads that each run an io_context of their own. Work handed to one never wakes another, so a
// task that stays on its worker's executor is served by one thread from its start to its end (a
// server's connections, spread over them, then never hand off between threads).
class IoWorkers {
 public:
  // count = 0: one per available processor.
  explicit IoWorkers(std::size_t count = 0);
  ~IoWorkers();
  IoWorkers(const IoWorkers&) = delete;
  IoWorkers& operator=(const IoWorkers&) = delete;

  // The executors, one per thread.
  std::vector<Executor> executors();
  // Stops the threads and joins them; what is still queued is dropped. Idempotent.
  void shutdown();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
};

// Runs f on the blocking pool and resumes the caller on its own executor.
template <typename F>
auto run_blocking(asio::thread_pool& pool, F f) -> Awaitable<std::expected<std::invoke_result_t<F&>, TaskFailure>> {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  std::expected<R, TaskFailure> out = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, "no result"});
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      out = {};
    } else {
      out = f();
    }
  } catch (const std::exception& e) {
    out = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, e.what()});
  } catch (...) {
    out = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, "unknown exception"});
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return out;
}

// Starts a coroutine nobody awaits, on a strand of its own: the awaitable operators run their
// branches on the caller's executor and cancel the losers from the winner's thread, which is
// safe only on a strand.
template <typename Op>
void spawn_detached(const Executor& ex, Op&& op) {
  asio::co_spawn(asio::make_strand(ex), std::forward<Op>(op), asio::detached);
}

// Sleeps on the system's timer clock; false when cancelled.
Awaitable<bool> sleep_for(SteadyClock::duration d);

struct TimedOut {};

// Ends the calling coroutine as any cancelled asio wait does (operation_aborted) when it was
// cancelled. A race whose branches end quietly when cancelled completes normally then, with
// one of them as the first to end, so its caller asks here before it acts on the winner.
inline Awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs op with a time limit; when the limit wins, op is cancelled and awaited before returning.
template <typename T>
Awaitable<std::expected<T, TimedOut>> with_timeout(SteadyClock::duration limit, Awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await asio::this_coro::executor, limit);
  // The timer on the left: the race flattens a variant result of its left side into its own
  // alternatives. It loses whenever op ends in time, and its cancellation is a value then, not
  // an exception.
  auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(op));
  // A caller cancelled meanwhile ends cancelled, whichever branch ended first: the timer's own
  // cancellation is a value, and so is that of an op that ends quietly when cancelled.
  co_await throw_if_cancelled();
  if (result.index() == 0) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<1>(result));
  }
}

// Waiters of a condition guarded by the owner's mutex. Each wait uses a fresh one-slot channel
// that is dropped afterwards: values themselves never pass through asio channels, whose
// per-operation cancellation in Boost 1.81 leaves a channel believing that a receiver still
// waits (the next value sent is then lost). A cancelled wait therefore loses nothing.
//
// A waiter is only ever closed, never sent to: a run time that ends abandons its waiting
// receives but leaves each channel believing a receiver still waits, and a send, often from
// another thread, would then complete an operation that is gone; a close finds no receiver and
// just marks the channel closed. Whether a closed waiter was woken or cancelled is its flag.
class Wakers {
  struct Waker {
    Waker(const Executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> cancelled{false};
  };

 public:
  // Registers a waiter; call with the owner's mutex held, then unlock and await the result.
  std::shared_ptr<Waker> add(const Executor& ex) {
    auto w = std::make_shared<Waker>(ex);
    waiters_.push_back(w);
    return w;
  }
  // Wakes every waiter; call with the owner's mutex held or after taking the list.
  void notify_all() {
    for (auto& w : waiters_) w->channel.close();
    waiters_.clear();
  }
  // Throws operation_aborted when the wait is cancelled (the coroutine's cancellation), like
  // any asio wait.
  static Awaitable<void> wait(std::shared_ptr<Waker> w) {
    auto waiting = wait_quietly(std::move(w));
    const bool woken = co_await std::move(waiting);
    if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The same wait for a branch of a race (an awaitable-operator group): false when cancelled,
  // without an exception. The branch that loses is cancelled every time another one wins, and a
  // throw there costs its unwinding through every frame, for each message of a busy loop.
  static Awaitable<bool> wait_quietly(std::shared_ptr<Waker> w) {
    // Closed whenever this wait ends, its frame destroyed unresumed included.
    struct CloseOnExit {
      Waker& waker;
      ~CloseOnExit() { waker.channel.close(); }
    } close_on_exit{*w};
    // The channel's own per-operation cancellation is never used: it races a close from another
    // thread in the same way, and completes with channel_cancelled. Our cancellation marks the
    // waiter and closes it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    auto slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type) {
        w->cancelled = true;
        w->channel.close();
      });
    }
    (void)co_await w->channel.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    if (slot.is_connected()) slot.clear();
    co_return !w->cancelled;
  }
  // Takes a waiter out again (its wait was cancelled); call with the owner's mutex held.
  void remove(const std::shared_ptr<Waker>& w) { std::erase(waiters_, w); }

 private:
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// Owning handle of a spawned coroutine. Dropping the handle or abort() cancels the coroutine
// (terminal cancellation); join() waits for its end.
template <typename T>
class Task {
  using Result = std::conditional_t<std::is_void_v<T>, std::expected<void, TaskFailure>, std::expected<T, TaskFailure>>;
  struct State {
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal cancel;
    std::mutex mutex;
    std::optional<Result> result;
    Wakers joiners;
  };

 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  template <typename Factory>
  static Task spawn(Executor ex, Factory make_coroutine) {
    Task task;
    task.state_ = std::make_shared<State>(ex);
    auto state = task.state_;
    asio::co_spawn(state->strand, std::move(make_coroutine),
                   asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, auto... value) {
                     Result r = std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}});
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() != asio::error::operation_aborted)
                           r = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, se.what()});
                       } catch (const std::exception& ex) {
                         r = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, ex.what()});
                       } catch (...) {
                         r = std::unexpected(TaskFailure{TaskFailure::Kind::Panicked, "unknown exception"});
                       }
                     } else {
                       if constexpr (std::is_void_v<T>) {
                         r = Result{};
                       } else {
                         r = Result{std::move(value)...};
                       }
                     }
                     std::lock_guard lock(state->mutex);
                     state->result = std::move(r);
                     state->joiners.notify_all();
                   }));
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Requests terminal cancellation; the coroutine ends at its next cancellable wait.
  void abort() {
    if (!state_) return;
    auto state = state_;
    asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

  // Waits for the end; one joiner only. The handle stays valid and reports the same result.
  Awaitable<Result> join() {
    if (!state_) co_return Result(std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, "empty task"}));
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::unique_lock lock(state_->mutex);
      if (state_->result) co_return take_or_copy();
      auto waker = state_->joiners.add(ex);
      lock.unlock();
      co_await Wakers::wait(std::move(waker));
    }
  }

  // Cancels and waits at most `limit` for the end; true when it ended in time.
  Awaitable<bool> shutdown(SteadyClock::duration limit) {
    abort();
    auto r = co_await with_timeout(limit, join());
    co_return r.has_value();
  }

 private:
  Result take_or_copy() {
    if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
      return *state_->result;
    } else {
      return std::move(*state_->result);
    }
  }
  std::shared_ptr<State> state_;
};

template <typename T>
Task<T> spawn(Executor ex, Awaitable<T> op) {
  return Task<T>::spawn(ex, std::move(op));
}

struct ChannelClosed {};

// What both kinds of queue are made of: the items, the closing and the waiters of each side, with
// a capacity (kNoCapacity: never full). A push into a closed or full queue fails at once, the
// value dropped; closing ends the receives once the queue is empty. Waiting operations may be
// cancelled at any time without losing an item.
template <typename T>
class QueueCore {
 public:
  using value_type = T;
  static constexpr std::size_t kNoCapacity = std::numeric_limits<std::size_t>::max();

  explicit QueueCore(std::size_t capacity) : capacity_(capacity) {}
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  // False when the queue is closed or full; the value is dropped then.
  bool push(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    receivers_.notify_all();
    return true;
  }
  // The same without waking a waiting receiver: it finds the value at the next push that wakes
  // it or at the close. For a producer that hands its values over in batches.
  bool push_quietly(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }
  // Queues a last value and closes, with no other push in between; false when it was closed
  // (or full).
  bool push_and_close(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    close_locked();
    return true;
  }
  // The next queued item without waiting; nothing when the queue is empty.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  // Refuses further items; queued items can still be received.
  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }
  // Closes and drops what is queued (a receiver that has gone away); the items are destroyed
  // outside the lock.
  void close_and_clear() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
    close_locked();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 protected:
  // The next item; nothing once the queue is closed and empty. The wait runs on `ex`.
  Awaitable<std::optional<T>> receive_on(Executor ex) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (auto item = pop_locked()) co_return item;
      if (closed_) co_return std::nullopt;
      auto waker = receivers_.add(ex);
      lock.unlock();
      co_await Wakers::wait(std::move(waker));
    }
  }
  // Waits on `ex` for room; false when the queue was closed.
  Awaitable<bool> send_on(T value, Executor ex) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (closed_) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        receivers_.notify_all();
        co_return true;
      }
      auto waker = senders_.add(ex);
      lock.unlock();
      co_await Wakers::wait(std::move(waker));
    }
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    senders_.notify_all();
    return item;
  }
  void close_locked() {
    closed_ = true;
    receivers_.notify_all();
    senders_.notify_all();
  }
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Wakers receivers_;
  Wakers senders_;
};

// A queue with a fixed capacity whose waits run on the executor it was made with; a full queue
// is the caller's decision (try_send fails) or a wait (send).
template <typename T>
class BoundedQueue : public QueueCore<T> {
 public:
  BoundedQueue(Executor ex, std::size_t capacity) : QueueCore<T>(capacity), executor_(std::move(ex)) {}

  bool try_send(T value) { return this->push(std::move(value)); }
  // Waits for room; false when the queue was closed.
  Awaitable<bool> send(T value) { return this->send_on(std::move(value), executor_); }
  // The next item; nothing once the queue is closed and empty.
  Awaitable<std::optional<T>> receive() { return this->receive_on(executor_); }
  std::optional<T> try_receive() { return this->try_pop(); }

 private:
  Executor executor_;
};

// One value from one sender to one receiver. A sender dropped without sending closes the
// channel, so the receiver never waits for a reply that cannot come.
template <typename T>
class OneShot {
  using Queue = BoundedQueue<T>;

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (queue_) queue_->close();
    }
    // False when a value was already sent.
    bool send(T value) {
      if (!queue_) return false;
      const bool sent = queue_->try_send(std::move(value));
      queue_->close();
      queue_.reset();
      return sent;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
    std::shared_ptr<Queue> queue_;
  };

  class Receiver {
   public:
    Awaitable<std::expected<T, ChannelClosed>> receive() {
      auto value = co_await queue_->receive();
      if (!value) co_return std::unexpected(ChannelClosed{});
      co_return std::move(*value);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
    std::shared_ptr<Queue> queue_;
  };

  static std::pair<Sender, Receiver> make(Executor ex) {
    auto q = std::make_shared<Queue>(std::move(ex), 1);
    return {Sender(q), Receiver(q)};
  }
};

// A value that many tasks read and wait on; each change has a new version.
template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    waiters_.notify_all();
  }
  // Changes the value in place under the lock, as one replacement; f must not wait.
  template <typename F>
  void update(F f) {
    std::lock_guard lock(mutex_);
    f(value_);
    ++version_;
    waiters_.notify_all();
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // The value together with its version, read under one lock.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  // Waits until the version differs from `seen`; gives the value and its version.
  Awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    auto waiting = changed_quietly(seen);
    auto change = co_await std::move(waiting);
    if (!change) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*change);
  }
  // changed() for a branch of a race (a stop signal beside the work it stops): nothing when
  // cancelled, without an exception.
  Awaitable<std::optional<std::pair<T, std::uint64_t>>> changed_quietly(std::uint64_t seen) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (version_ != seen) co_return std::pair{value_, version_};
      auto waker = waiters_.add(ex);
      lock.unlock();
      // The wait may also fail to begin (a coroutine cancelled after its last wait throws at
      // the next one); it then takes its waker out all the same, and passes the exception on.
      bool woken = false;
      std::exception_ptr failed;
      try {
        auto waiting = Wakers::wait_quietly(waker);
        woken = co_await std::move(waiting);
      } catch (...) {
        failed = std::current_exception();
      }
      if (!woken) {
        // A watch raced against other events in a loop (a stop signal) must not collect one
        // waiter per cancelled wait, and no waker may outlive the executor it was made for.
        std::lock_guard relock(mutex_);
        waiters_.remove(waker);
        if (failed) std::rethrow_exception(failed);
        co_return std::nullopt;
      }
    }
  }
  // Waits until pred(value) holds.
  template <typename Pred>
  Awaitable<T> wait_for(Pred pred) {
    std::uint64_t seen = version() - 1;  // force a first look at the current value
    for (;;) {
      auto [v, ver] = co_await changed(seen);
      if (pred(v)) co_return v;
      seen = ver;
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 1;
  Wakers waiters_;
};

}  // namespace velmar::support
