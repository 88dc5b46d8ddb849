/*
 * Checks the arithmetic and waiting that set the pace of video sending: which frame rate to use,
 * how long a sent sample counts for, when the next frame is due and how a wait ends. The ladder
 * takes the size and send time of each sample and changes level only after a run of slow or fast
 * sends, so its tests depend on the order of the calls. Apart from the wait test, which sleeps on
 * real threads, everything runs on fixed durations.
 */
#include "remote_control/video/video_quality.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;

// Builds an instant from an offset to the clock's epoch, so deadline cases need no real time.
VideoInstant at(VideoDuration d) { return VideoInstant(d); }

TEST(FrameRateLadder, BuildsLevelsFromBounds) {
  struct Case {
    std::uint32_t maximum, minimum;
    std::vector<std::uint32_t> levels;
  };
  // The expected middle level is two thirds of the maximum and appears only when it lies above the
  // minimum: 60/15 gives 40, while 30/25 would give 20 and 2/1 would give 1, so both keep just
  // their bounds.
  for (const auto& c : std::vector<Case>{{30, 10, {30, 20, 10}},
                                         {30, 25, {30, 25}},
                                         {10, 10, {10}},
                                         {2, 1, {2, 1}},
                                         {60, 15, {60, 40, 15}},
                                         {1, 1, {1}},
                                         {120, 119, {120, 119}}}) {
    auto ladder = FrameRateLadder::create(c.maximum, c.minimum);
    ASSERT_TRUE(ladder) << c.maximum << "/" << c.minimum;
    EXPECT_EQ(ladder->levels(), c.levels) << c.maximum << "/" << c.minimum;
    EXPECT_EQ(ladder->current_frame_rate_level(), c.maximum);
  }
  // Bad bounds are refused, not clamped. The arguments are maximum then minimum, but the message
  // names the minimum first.
  EXPECT_EQ(FrameRateLadder::create(30, 0).error(), "自适应帧率边界无效: minimum=0, maximum=30");
  EXPECT_EQ(FrameRateLadder::create(10, 20).error(), "自适应帧率边界无效: minimum=20, maximum=10");
}

TEST(FrameRateLadder, StepsDownAfterThreeSlowSendsAndUpAfterThirtyFast) {
  auto ladder = *FrameRateLadder::create(30, 10);
  const VideoDuration slow = 60ms;  // 33.3 ms sample + more than 25 ms over
  const VideoDuration fast = 1ms;
  ladder.adapt(1000, slow);
  ladder.adapt(1000, slow);
  ladder.adapt(1000, fast);  // resets the lower count
  ladder.adapt(1000, slow);
  EXPECT_EQ(ladder.current_frame_rate_level(), 30u);
  EXPECT_EQ(ladder.lower_count(), 1u);
  ladder.adapt(1000, slow);
  ladder.adapt(1000, slow);
  EXPECT_EQ(ladder.current_frame_rate_level(), 20u);
  EXPECT_EQ(ladder.frame_interval_for_level(), 50ms);
  // At 20 fps a small sample lasts 50 ms, so 200 ms is far over the 75 ms limit and three sends
  // reach the lowest level.
  for (int i = 0; i < 3; ++i) ladder.adapt(1000, 200ms);
  EXPECT_EQ(ladder.current_frame_rate_level(), 10u);
  for (int i = 0; i < 5; ++i) ladder.adapt(1000, 2s);  // lowest level: stays, count stays 0
  EXPECT_EQ(ladder.index(), 2u);
  EXPECT_EQ(ladder.lower_count(), 0u);
  for (int i = 0; i < 29; ++i) ladder.adapt(1000, fast);
  EXPECT_EQ(ladder.current_frame_rate_level(), 10u);
  EXPECT_EQ(ladder.raise_count(), 29u);
  ladder.adapt(1000, fast);
  EXPECT_EQ(ladder.current_frame_rate_level(), 20u);
  EXPECT_EQ(ladder.raise_count(), 0u);
  // Between the thresholds both counts reset.
  ladder.adapt(1000, 50ms + 25ms);
  EXPECT_EQ(ladder.raise_count(), 0u);
  EXPECT_EQ(ladder.lower_count(), 0u);

  auto top = *FrameRateLadder::create(30, 10);
  // Forty fast sends exceed the thirty needed for a step, yet at the top level they are not even
  // counted.
  for (int i = 0; i < 40; ++i) top.adapt(1000, fast);
  EXPECT_EQ(top.index(), 0u);
  EXPECT_EQ(top.raise_count(), 0u);
}

TEST(FrameRateLadder, LargeFramesAreSlowOnlyBeyondTheirByteDuration) {
  // 50,000 bytes at 30 fps: 50 ms of sample time, slow from 50 ms + 25 ms on.
  auto ladder = *FrameRateLadder::create(30, 10);
  // 50,000 bytes raise the limit from about 58.3 ms to 75 ms, so 74 ms is not slow here, though it
  // would be for a small frame.
  for (int i = 0; i < 3; ++i) ladder.adapt(50'000, 74ms);
  EXPECT_EQ(ladder.index(), 0u);
  for (int i = 0; i < 3; ++i) ladder.adapt(50'000, 76ms);
  EXPECT_EQ(ladder.index(), 1u);
}

TEST(FramePacing, IntervalsSampleFloorsAndDeadlines) {
  EXPECT_EQ(frame_interval_for_rate(30), 33'333'333ns);
  EXPECT_EQ(frame_interval_for_rate(1), 1s);
  EXPECT_EQ(frame_interval_for_rate(120), 8'333'333ns);

  // The floor is the longer of the frame interval and one microsecond per byte: 5,000 bytes take
  // only 5 ms, so the interval wins.
  EXPECT_EQ(sample_duration_floor(5'000, 30), 33'333'333ns);
  EXPECT_EQ(sample_duration_floor(50'000, 30), 50ms);
  EXPECT_EQ(sample_duration_floor(0, 1), 1s);
  // A rate of zero is treated like 1 fps instead of dividing by zero.
  EXPECT_EQ(sample_duration_floor(0, 0), 1s);
  EXPECT_EQ(sample_duration_floor(120'000, 30), 120ms);
  // A byte count whose duration cannot be represented saturates at the maximum.
  EXPECT_EQ(sample_duration_floor(~0ull, 30), VideoDuration::max());

  struct Case {
    VideoDuration now, expected;
  };
  // Late deadlines stay on the 100 ms grid: at 350 ms, the 100 ms deadline is two whole intervals
  // behind, so the next is 400 ms. Exactly at the first deadline it is kept, but at 400 ms the
  // result moves on to 500 ms.
  for (const auto& c : std::vector<Case>{{350ms, 400ms}, {100ms, 100ms}, {99ms, 100ms}, {0ms, 100ms}, {400ms, 500ms}}) {
    EXPECT_EQ(next_frame_deadline(at(0ms), 100ms, at(c.now)), at(c.expected)) << c.now.count();
  }
  // Overflow of previous + interval gives now.
  EXPECT_EQ(next_frame_deadline(VideoInstant::max(), 100ms, at(5ms)), at(5ms));
  // Too many whole intervals behind for a u32 count: now + interval.
  EXPECT_EQ(next_frame_deadline(at(0ns), 1ns, at(10s)), at(10s + 1ns));
}

TEST(FramePacing, DurationHelpers) {
  EXPECT_EQ(double_backoff(100ms), 200ms);
  // Half the maximum plus one tick is the smallest value whose double overflows; it saturates,
  // whereas instant_add_multiple reports overflow as nullopt.
  EXPECT_EQ(double_backoff(VideoDuration::max() / 2 + 1ns), VideoDuration::max());
  EXPECT_EQ(instant_add_multiple(33ms, 3), 99ms);
  EXPECT_EQ(instant_add_multiple(VideoDuration::max(), 2), std::nullopt);
  EXPECT_EQ(scale_duration_by_factor(100ms, 0.75f), 75ms);
  EXPECT_EQ(scale_duration_by_factor(100ms, 0.25f), 25ms);
  EXPECT_EQ(whole_milliseconds(1999999ns), 1u);
}

TEST(FramePacing, WaitUnlessStoppedSeesStopsAndEarlyWakeUps) {
  WorkerSignals signals;
  const auto past = support::SteadyClock::now() - 1s;
  EXPECT_TRUE(wait_unless_stopped(past, signals));

  // An unpark ends a long wait early, without a stop.
  std::jthread waker([&] {
    std::this_thread::sleep_for(10ms);
    signals.parker.unpark();
  });
  const auto start = support::SteadyClock::now();
  // True means only that no stop was requested, not that the deadline has passed.
  EXPECT_TRUE(wait_unless_stopped(start + 20s, signals));
  EXPECT_LT(support::SteadyClock::now() - start, 20s);
  waker.join();

  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    signals.request_stop();
  });
  EXPECT_FALSE(wait_unless_stopped(support::SteadyClock::now() + 20s, signals));
  stopper.join();
  // The stop request persists and outranks an expired deadline: the same past instant returned
  // true before it.
  EXPECT_FALSE(wait_unless_stopped(past, signals));
}

}  // namespace
}  // namespace velmar::remote_control
