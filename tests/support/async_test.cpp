#include "support/async.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

using namespace std::chrono_literals;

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
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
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

}  // namespace
}  // namespace velmar::support
