#include "support/async.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_mutex.hpp"
#include "support/await_on.hpp"
#include "support/peek_queue.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/eventually.hpp"
#include "testing/raised_exceptions.hpp"

namespace velmar::support {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;

TEST(Async, TimeLimitCancelsTheLoserAndAwaitsIt) {
  Runtime rt(2);
  std::atomic<bool> loser_finished{false};
  auto slow = [&]() -> Awaitable<int> {
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    } flag{loser_finished};
    co_await sleep_for(10s);
    co_return 1;
  };
  auto r = rt.block_on(with_timeout(20ms, slow()));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(loser_finished);  // the slow branch was cancelled and unwound before returning

  auto fast = rt.block_on(with_timeout(5s, []() -> Awaitable<int> { co_return 7; }()));
  EXPECT_EQ(fast.value(), 7);
}

// Work whose result is a variant: the race operator would flatten it into its own result, so
// every alternative must come back whole, and a time limit that wins must read as one.
TEST(Async, ATimeLimitGivesAVariantResultWhole) {
  using Result = std::variant<int, std::string, std::monostate>;
  Runtime rt(2);
  for (const Result& value : {Result(4), Result(std::string("text")), Result(std::monostate{})}) {
    auto r = rt.block_on(with_timeout(5s, [](Result v) -> Awaitable<Result> { co_return v; }(value)));
    ASSERT_TRUE(r.has_value()) << value.index();
    EXPECT_EQ(*r, value);
  }
  auto slow = rt.block_on(with_timeout(20ms, []() -> Awaitable<Result> {
    co_await sleep_for(10s);
    co_return Result(std::string("late"));
  }()));
  EXPECT_FALSE(slow.has_value());
}

TEST(Async, DroppingATaskHandleCancelsItsCoroutine) {
  Runtime rt(2);
  std::atomic<bool> ended{false};
  {
    // Coroutine lambdas take what they use as parameters: captures die with the temporary.
    auto task = spawn(rt.executor(), [](std::atomic<bool>& done) -> Awaitable<void> {
      struct Flag {
        std::atomic<bool>& f;
        ~Flag() { f = true; }
      } flag{done};
      co_await sleep_for(60s);
    }(ended));
  }
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 1s));
}

TEST(Async, JoinReportsValueCancellationAndFailure) {
  Runtime rt(2);
  auto value = spawn(rt.executor(), []() -> Awaitable<int> { co_return 42; }());
  EXPECT_EQ(rt.block_on(value.join()).value(), 42);

  auto failing = spawn(rt.executor(), []() -> Awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  auto f = rt.block_on(failing.join());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, TaskFailure::Kind::Panicked);
  EXPECT_EQ(f.error().message, "boom");

  auto sleeper = spawn(rt.executor(), []() -> Awaitable<int> {
    Timer timer(co_await asio::this_coro::executor, 60s);
    co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return 1;
  }());
  EXPECT_TRUE(rt.block_on(sleeper.shutdown(5s)));
  EXPECT_EQ(rt.block_on(sleeper.join()).error().kind, TaskFailure::Kind::Cancelled);
}

TEST(Async, BlockingWorkRunsOffTheRunTimeAndReportsExceptions) {
  Runtime rt(1);
  auto ok = rt.block_on(run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); }));
  EXPECT_NE(ok.value(), std::this_thread::get_id());
  auto bad = rt.block_on(run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("disk"); }));
  EXPECT_EQ(bad.error().message, "disk");
}

TEST(Async, OneShotDroppedSenderClosesTheReceiver) {
  Runtime rt(1);
  auto [tx, rx] = OneShot<int>::make(rt.executor());
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rt.block_on(rx.receive()).value(), 5);

  auto pair = OneShot<int>::make(rt.executor());
  { auto dropped = std::move(pair.first); }
  EXPECT_FALSE(rt.block_on(pair.second.receive()).has_value());
}

// A receive cancelled while another thread sends (a stop from one thread, the value from
// another): nothing crashes, and the value is either received or still queued, never lost.
TEST(Async, AReceiveCancelledWhileAnotherThreadSendsLosesNothing) {
  Runtime rt(4);
  int received = 0, kept = 0;
  for (int round = 0; round < 3000; ++round) {
    auto q = std::make_shared<BoundedQueue<int>>(rt.executor(), 1);
    auto receiving = spawn(rt.executor(), [](std::shared_ptr<BoundedQueue<int>> q) -> Awaitable<bool> {
      co_return (co_await q->receive()).has_value();
    }(q));
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 100));
    std::thread sender([q, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 37));
      EXPECT_TRUE(q->try_send(round));
    });
    receiving.abort();
    sender.join();
    auto got = rt.block_on(receiving.join());
    if (got.has_value()) {
      EXPECT_TRUE(*got);
      ++received;
    } else {
      ASSERT_EQ(got.error().kind, TaskFailure::Kind::Cancelled) << got.error().message;
      ASSERT_EQ(q->try_receive(), std::optional<int>(round)) << "round " << round;
      ++kept;
    }
  }
  EXPECT_EQ(received + kept, 3000);
}

// A coroutine awaited on a strand of its own inside a group whose other branch ends at about the
// same moment: the group cancels it as it ends. Neither its end nor the cancellation may touch
// memory the other has freed (the sanitizers watch), and the group still waits for it.
TEST(Async, ACoroutineOnAnotherStrandCancelledAsItEndsIsAwaitedSafely) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4);
  std::atomic<int> inner_ended{0};
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    auto inner = [](Executor strand, int hops, std::atomic<int>& ended) -> Awaitable<int> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      for (int i = 0; i < hops; ++i) co_await asio::post(strand, asio::use_awaitable);
      co_return hops;
    };
    auto other = [](int hops) -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < hops; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    auto group = [](Awaitable<int> a, Awaitable<void> b) -> Awaitable<int> {
      auto r = co_await (std::move(a) || std::move(b));
      co_return static_cast<int>(r.index());
    };
    Executor strand = asio::make_strand(rt.executor());
    const int hops = round % 4;
    auto on_strand = await_on(strand, inner(strand, hops, inner_ended));
    auto groupwork = group(std::move(on_strand), other(hops + round % 3 - 1));
    (void)rt.block_on(std::move(groupwork));
  }
  EXPECT_EQ(inner_ended.load(), kRounds);
}

// The same moment made certain: the other branch ends once the coroutine has ended but before its
// end reaches the group, and holds the coroutine's strand, so that the cancellation the group
// sends reaches that strand only after the caller has gone on and the group has ended.
TEST(Async, ACancellationReachingTheStrandAfterTheCallerWentOnIsHarmless) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4);
  for (int round = 0; round < 20; ++round) {
    Executor strand = asio::make_strand(rt.executor());
    std::atomic<bool> group_held{false};
    std::atomic<bool> inner_ended{false};
    std::atomic<bool> strand_free{false};
    auto inner = [](Executor strand, std::atomic<bool>& held, std::atomic<bool>& ended) -> Awaitable<int> {
      // Off its first step, so that its end goes to the caller at once rather than by a post.
      co_await asio::post(strand, asio::use_awaitable);
      held.wait(false);
      ended = true;
      ended.notify_all();
      co_return 1;
    };
    auto other = [](Executor strand, std::atomic<bool>& held, std::atomic<bool>& inner_ended,
                    std::atomic<bool>& free) -> Awaitable<void> {
      // Off the group's first step, so that this branch's end reaches the group at once.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      // Holding the group's strand, so that the inner end queues behind this branch's end.
      held = true;
      held.notify_all();
      inner_ended.wait(false);
      asio::post(strand, [&free] { free.wait(false); });
    };
    auto group = [](Awaitable<int> a, Awaitable<void> b) -> Awaitable<int> {
      auto r = co_await (std::move(a) || std::move(b));
      co_return static_cast<int>(r.index());
    };
    auto on_strand = await_on(strand, inner(strand, group_held, inner_ended));
    auto holding = other(strand, group_held, inner_ended, strand_free);
    auto groupwork = group(std::move(on_strand), std::move(holding));
    EXPECT_EQ(rt.block_on(std::move(groupwork)), 1);
    strand_free = true;
    strand_free.notify_all();
    asio::post(strand, asio::use_future).get();  // the cancellation has run by then
  }
}

// A cancellation that comes first reaches the coroutine, which is still awaited; a value, a void
// end and an exception come back to the caller, with or without a cancellation slot of its own.
TEST(Async, AwaitOnForwardsCancellationValueAndException) {
  Runtime rt(4);
  std::atomic<bool> sleeper_ended{false};
  auto sleeper = [](std::atomic<bool>& done) -> Awaitable<int> {
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    } flag{done};
    const bool slept = co_await sleep_for(60s);
    co_return slept ? 1 : 2;
  };
  Executor strand = asio::make_strand(rt.executor());
  auto limited = rt.block_on(with_timeout(20ms, await_on(strand, sleeper(sleeper_ended))));
  EXPECT_FALSE(limited.has_value());
  EXPECT_TRUE(sleeper_ended);

  EXPECT_EQ(rt.block_on(await_on(strand, []() -> Awaitable<int> { co_return 7; }())), 7);
  auto in_time = rt.block_on(with_timeout(5s, await_on(strand, []() -> Awaitable<int> { co_return 8; }())));
  EXPECT_EQ(in_time.value(), 8);
  std::atomic<bool> void_ended{false};
  auto ends = [](std::atomic<bool>& ended) -> Awaitable<void> {
    ended = true;
    co_return;
  };
  rt.block_on(await_on(strand, ends(void_ended)));
  EXPECT_TRUE(void_ended);
  auto failing = []() -> Awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(rt.block_on(await_on(strand, failing())), std::runtime_error);
  auto failing_value = []() -> Awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(await_on(strand, failing_value())), std::runtime_error);
}

TEST(Async, BoundedQueueRefusesWhenFull) {
  Runtime rt(1);
  BoundedQueue<int> q(rt.executor(), 2);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(3));
  EXPECT_EQ(rt.block_on(q.receive()), 1);
  q.close();
  EXPECT_FALSE(q.try_send(4));
}

// A value queued quietly wakes nobody: a waiting receive takes it with the next value that
// wakes, or at the close, in the order they were queued. The waits run on an io_context this
// test drives itself, so that "not woken" is what poll() left pending, not a time waited.
TEST(Async, AQuietPushWaitsForTheNextPushOrTheClose) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "the close" : "a push");
    asio::io_context io;
    UnboundedQueue<int> q;
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          while (auto v = co_await q.receive()) got.push_back(*v);
          ended = true;
        },
        asio::detached);
    io.poll();
    ASSERT_TRUE(q.push_quietly(1));
    ASSERT_TRUE(q.push_quietly(2));
    io.poll();
    EXPECT_TRUE(got.empty()) << "woken by a quiet push";
    if (by_close) {
      q.close();
    } else {
      ASSERT_TRUE(q.push(3));
    }
    io.poll();
    EXPECT_EQ(got, by_close ? std::vector<int>({1, 2}) : std::vector<int>({1, 2, 3}));
    EXPECT_EQ(ended, by_close);
    EXPECT_FALSE(by_close && q.push_quietly(4)) << "a closed queue takes nothing";
    q.close();
    io.poll();
    EXPECT_TRUE(ended);
  }
}

TEST(Async, WatchWakesWaitersOnChange) {
  Runtime rt(2);
  Watch<bool> stop(false);
  auto waiter = spawn(rt.executor(), stop.wait_for([](bool v) { return v; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.finished());
  stop.set(true);
  EXPECT_TRUE(rt.block_on(waiter.join()).value());
}

TEST(Async, VirtualTimeMovesTimersForward) {
  Runtime rt(1);
  VirtualTime vt;
  auto sleeper = spawn(rt.executor(), sleep_for(3600s));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sleeper.finished());
  // The sleeper may start its timer only after a jump; keep moving until it has fired.
  for (int i = 0; i < 400 && !sleeper.finished(); ++i) {
    vt.advance(3601s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sleeper.finished());
  EXPECT_TRUE(rt.block_on(sleeper.join()).value());
}

// The waits a busy loop races against each other lose every time another one wins: each case
// loses 200 races, and none of them may raise an exception (each costs its unwinding).
TEST(Async, WaitsThatLoseARaceEndWithoutAnException) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  auto expired = []() -> Awaitable<void> {
    Timer timer(co_await asio::this_coro::executor, 0ms);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  PeekQueue<int> queue;
  Watch<int> watch(0);
  Wakers wakers;
  std::mutex mutex;
  const std::vector<std::pair<const char*, std::function<Awaitable<void>()>>> cases = {
      {"a time limit that the work beats",
       [&]() -> Awaitable<void> {
         auto limited = with_timeout(10s, []() -> Awaitable<int> { co_return 7; }());
         auto r = co_await std::move(limited);
         EXPECT_EQ(r.value(), 7);
       }},
      {"a peek queue's wait beaten by a timer",
       [&]() -> Awaitable<void> {
         auto race = queue.readable_quietly() || expired();
         auto r = co_await std::move(race);
         EXPECT_EQ(r.index(), 1u);
       }},
      {"a watch's next change beaten by a timer",
       [&]() -> Awaitable<void> {
         auto race = watch.changed_quietly(watch.version()) || expired();
         auto r = co_await std::move(race);
         EXPECT_EQ(r.index(), 1u);
       }},
      {"a waker beaten by a timer",
       [&]() -> Awaitable<void> {
         std::unique_lock lock(mutex);
         auto waker = wakers.add(co_await asio::this_coro::executor);
         lock.unlock();
         auto race = Wakers::wait_quietly(waker) || expired();
         auto r = co_await std::move(race);
         EXPECT_EQ(r.index(), 1u);
         lock.lock();
         wakers.remove(waker);
       }},
  };
  for (const auto& [what, race] : cases) {
    const auto before = velmar::testing::raised_exceptions();
    rt.block_on([](const std::function<Awaitable<void>()>& race) -> Awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto pass = race();
        co_await std::move(pass);
      }
    }(race));
    EXPECT_EQ(velmar::testing::raised_exceptions() - before, 0u) << what;
  }
  // What the quiet waits still do: a change and a queued item are seen.
  watch.set(1);
  auto change = rt.block_on(watch.changed_quietly(1));
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(*change, std::pair(1, std::uint64_t{2}));
  ASSERT_TRUE(queue.push(3));
  EXPECT_TRUE(rt.block_on(queue.readable_quietly()));
  EXPECT_EQ(queue.try_receive(), std::optional<int>(3));
}

// A race of quiet waits ends quietly when the racer itself is cancelled too: the racer still
// ends as cancelled, and so does a time limit whose work and timer were both cancelled.
TEST(Async, ARacerCancelledInsideARaceOfQuietWaitsEndsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  auto stop = std::make_shared<Watch<bool>>(false);
  auto queue = std::make_shared<PeekQueue<int>>();
  std::atomic<int> passes{0};
  auto racer = spawn(rt.executor(), [](auto stop, auto queue, std::atomic<int>& passes) -> Awaitable<void> {
    for (;;) {
      auto race = stop->changed_quietly(stop->version()) || queue->readable_quietly();
      co_await std::move(race);
      co_await throw_if_cancelled();
      ++passes;
      (void)queue->try_receive();
    }
  }(stop, queue, passes));
  ASSERT_TRUE(queue->push(1));
  ASSERT_TRUE(velmar::testing::eventually([&] { return passes.load() == 1; }));
  racer.abort();
  auto ended = rt.block_on(racer.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, TaskFailure::Kind::Cancelled) << diagnostic_form(ended.error());
  EXPECT_EQ(passes.load(), 1);

  // A time limit around work that throws when cancelled, and around work that ends quietly.
  for (const bool quiet : {false, true}) {
    auto limited = spawn(rt.executor(), [](auto stop, bool quiet) -> Awaitable<void> {
      if (quiet) {
        auto limited = with_timeout(1h, stop->changed_quietly(stop->version()));
        (void)co_await std::move(limited);
      } else {
        auto limited = with_timeout(1h, stop->changed(stop->version()));
        (void)co_await std::move(limited);
      }
    }(stop, quiet));
    limited.abort();  // queued behind the start on the task's strand: it finds both waits begun
    auto ended = rt.block_on(limited.join());
    ASSERT_FALSE(ended.has_value()) << quiet;
    EXPECT_EQ(ended.error().kind, TaskFailure::Kind::Cancelled) << quiet << ": " << diagnostic_form(ended.error());
  }
}

// The lock is held by one task at a time and goes to its waiters in turn; a wait cancelled by a
// time limit neither takes it nor loses it for the next.
TEST(Async, AsyncMutexExcludesHandsOnInOrderAndSurvivesACancelledWait) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(
        spawn(rt.executor(), [](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& top) -> Awaitable<void> {
          for (int n = 0; n < 50; ++n) {
            auto held = co_await m.lock();
            const int now = ++in;
            top = std::max(top.load(), now);
            co_await sleep_for(std::chrono::microseconds(50));
            --in;
          }
        }(mutex, inside, most)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).has_value());
  EXPECT_EQ(most.load(), 1);

  const auto take = [](AsyncMutex& m, std::optional<AsyncMutex::Lock>& out) -> Awaitable<void> {
    out.emplace(co_await m.lock());
  };
  const auto taken = [](AsyncMutex& m) -> Awaitable<bool> {
    auto held = co_await m.lock();
    co_return true;
  };
  std::optional<AsyncMutex::Lock> first;
  rt.block_on(take(mutex, first));
  auto cancelled = rt.block_on(with_timeout(20ms, taken(mutex)));
  EXPECT_FALSE(cancelled.has_value());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<Task<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        spawn(rt.executor(), [](AsyncMutex& m, int i, std::vector<int>& order, std::mutex& om) -> Awaitable<void> {
          auto held = co_await m.lock();
          std::lock_guard g(om);
          order.push_back(i);
        }(mutex, i, order, order_mutex)));
    // Each waits before the next asks.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == std::size_t(i + 1); }, 10s));
  }
  first.reset();
  for (auto& t : waiting) ASSERT_TRUE(rt.block_on(t.join()).has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto again = rt.block_on(with_timeout(5s, taken(mutex)));
  EXPECT_TRUE(again.has_value());
}

// A run time that ends while tasks wait for a lock that outlives it (a service kept alive by the
// very tasks that wait on it) takes its waiters with it: nothing of theirs is left for the lock,
// or the process's end, to destroy after the run time has gone.
TEST(Async, AsyncMutexWaitersEndWithTheirRunTime) {
  auto mutex = std::make_shared<AsyncMutex>();
  {
    Runtime rt(2);
    std::optional<AsyncMutex::Lock> held;
    rt.block_on([](AsyncMutex& m, std::optional<AsyncMutex::Lock>& out) -> Awaitable<void> {
      out.emplace(co_await m.lock());
    }(*mutex, held));
    for (int i = 0; i < 3; ++i) {
      spawn_detached(rt.executor(),
                     [](std::shared_ptr<AsyncMutex> m) -> Awaitable<void> { auto lock = co_await m->lock(); }(mutex));
    }
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 3; }, 10s));
    rt.shutdown();
    held.reset();
  }
  mutex.reset();
}

}  // namespace
}  // namespace velmar::support
