#include "support/peek_queue.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace velmar::support {
namespace {

using namespace std::chrono_literals;
using Queue = PeekQueue<int>;

// The loop the queue serves: readable() raced against a timer that mostly wins, then what is
// there taken. A wait that lost its race took nothing, so every value arrives, in order.
TEST(PeekQueue, AWaitThatLosesItsRaceTakesNothing) {
  Runtime rt(2);
  auto q = std::make_shared<Queue>();
  constexpr int kValues = 2000;
  auto reading = spawn(rt.executor(), [](std::shared_ptr<Queue> q) -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < kValues) {
      (void)co_await with_timeout(std::chrono::microseconds(50), q->readable());
      while (auto v = q->try_receive()) got.push_back(*v);
    }
    co_return got;
  }(q));
  std::thread pushing([q] {
    for (int i = 0; i < kValues; ++i) {
      EXPECT_TRUE(q->push(i));
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 60));
    }
  });
  pushing.join();
  const auto got = rt.block_on(reading.join()).value();
  std::vector<int> expected(kValues);
  for (int i = 0; i < kValues; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);

  // readable() itself leaves the item where it is.
  ASSERT_TRUE(q->push(5));
  rt.block_on(q->readable());
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(q->try_receive(), std::optional<int>(5));
  EXPECT_EQ(q->try_receive(), std::nullopt);
}

// send() waits while the queue is at its bound and goes on once a take makes room; push()
// queues past the bound without waiting.
TEST(PeekQueue, SendWaitsForRoomAndPushDoesNot) {
  Runtime rt(2);
  auto q = std::make_shared<Queue>(1);
  EXPECT_TRUE(q->push(1));
  EXPECT_TRUE(q->push(2));
  EXPECT_EQ(q->size(), 2u);
  auto sending =
      spawn(rt.executor(), [](std::shared_ptr<Queue> q) -> Awaitable<bool> { co_return co_await q->send(3); }(q));
  EXPECT_EQ(q->try_receive(), std::optional<int>(1));  // one left: still no room
  rt.block_on(sleep_for(50ms));
  EXPECT_FALSE(sending.finished());
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(q->try_receive(), std::optional<int>(2));
  EXPECT_TRUE(rt.block_on(sending.join()).value());
  EXPECT_EQ(q->try_receive(), std::optional<int>(3));
}

// A value sent without waking leaves a waiting readable() waiting: the next value sent that
// wakes ends it, and both are there to take, in order. The waits run on an io_context the test
// drives itself: "still waiting" is what poll() left pending.
TEST(PeekQueue, AValueSentWithoutWakingWaitsForTheNextThatWakes) {
  asio::io_context io;
  auto q = std::make_shared<Queue>(4);
  bool readable = false;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        co_await q->readable();
        readable = true;
      },
      asio::detached);
  io.poll();
  asio::co_spawn(io, q->send(1, false), asio::detached);
  io.poll();
  EXPECT_EQ(q->size(), 1u);
  EXPECT_FALSE(readable);
  asio::co_spawn(io, q->send(2), asio::detached);
  io.poll();
  EXPECT_TRUE(readable);
  EXPECT_EQ(q->try_receive(), std::optional<int>(1));
  EXPECT_EQ(q->try_receive(), std::optional<int>(2));
}

// Closing wakes a waiting send (false) and a waiting readable(); what was queued stays
// readable, and nothing more gets in.
TEST(PeekQueue, CloseWakesEveryWaitAndKeepsWhatWasQueued) {
  Runtime rt(2);
  auto full = std::make_shared<Queue>(1);
  auto empty = std::make_shared<Queue>();
  ASSERT_TRUE(full->push(7));
  auto sending =
      spawn(rt.executor(), [](std::shared_ptr<Queue> q) -> Awaitable<bool> { co_return co_await q->send(8); }(full));
  auto waiting =
      spawn(rt.executor(), [](std::shared_ptr<Queue> q) -> Awaitable<void> { co_await q->readable(); }(empty));
  full->close();
  empty->close();
  EXPECT_FALSE(rt.block_on(sending.join()).value());
  EXPECT_TRUE(rt.block_on(waiting.join()).has_value());
  EXPECT_TRUE(full->is_closed());
  rt.block_on(full->readable());  // at once: the queue is closed
  EXPECT_EQ(full->try_receive(), std::optional<int>(7));
  EXPECT_FALSE(full->push(9));
  EXPECT_FALSE(rt.block_on(full->send(9)));
  EXPECT_EQ(full->try_receive(), std::nullopt);
}

}  // namespace
}  // namespace velmar::support
