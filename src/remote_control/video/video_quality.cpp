/*
 * Paces the capture of frames and the worker's sleep between them. After a successful send the
 * ladder weighs the send time against the frame's size and may change level; that level's interval
 * then goes into next_frame_deadline, which gives the next capture time. wait_unless_stopped
 * sleeps until then through Parker, whose mutex-guarded token carries wake-ups from other threads.
 * checked_add and instant_add_multiple report overflow as nothing, which callers here turn into a
 * fallback time or duration.
 */
#include "remote_control/video/video_quality.hpp"

#include <limits>

#include <fmt/format.h>

namespace velmar::remote_control {
namespace {
// 128 bits keep k + 1 in next_frame_deadline from overflowing, even with a 1 ns interval and a
// huge delay.
__extension__ typedef __int128 Int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint32_t kStepDownAfter = 3;
constexpr std::uint32_t kStepUpAfter = 30;

}  // namespace

// Builds one to three strictly descending rates: the maximum, two thirds of it rounded up, and the
// minimum. 60 and 15 give 60, 40, 15; 30 and 30 give just 30.
std::expected<FrameRateLadder, std::string> FrameRateLadder::create(std::uint32_t maximum, std::uint32_t minimum) {
  if (minimum < 1 || minimum > maximum)
    return std::unexpected(fmt::format("自适应帧率边界无效: minimum={}, maximum={}", minimum, maximum));
  // Widened to 64 bits, since doubling a large 32-bit maximum would wrap.
  const std::uint64_t doubled = 2ull * maximum;
  std::uint64_t middle = doubled / 3 + (doubled % 3 != 0 ? 1 : 0);
  if (middle < minimum) middle = minimum;
  FrameRateLadder ladder;
  ladder.levels_.push_back(maximum);
  if (middle < maximum) ladder.levels_.push_back(static_cast<std::uint32_t>(middle));
  if (ladder.levels_.back() != minimum) ladder.levels_.push_back(minimum);
  return ladder;
}

VideoDuration FrameRateLadder::frame_interval_for_level() const {
  return frame_interval_for_rate(current_frame_rate_level());
}

// Only send time beyond the frame's own allowance counts as delay. At 30 fps a 20,000-byte frame
// is allowed one interval, 33.3 ms, so a send of about 58.3 ms or more is slow and one up to about
// 41.7 ms is fast. Anything between clears both counts.
void FrameRateLadder::adapt(std::uint64_t frame_bytes, VideoDuration send_time) {
  const VideoDuration sample = sample_duration_floor(frame_bytes, current_frame_rate_level());
  const VideoDuration over = send_time > sample ? send_time - sample : VideoDuration::zero();
  const VideoDuration interval = frame_interval_for_level();
  const VideoDuration high = scale_duration_by_factor(interval, 0.75f);
  const VideoDuration low = scale_duration_by_factor(interval, 0.25f);
  if (over >= high) {
    raise_count_ = 0;
    if (index_ + 1 < levels_.size()) {
      if (lower_count_ < std::numeric_limits<std::uint32_t>::max()) ++lower_count_;
      if (lower_count_ >= kStepDownAfter) {
        lower_count_ = 0;
        ++index_;
      }
    } else {
      // Already at the lowest rate, so slow sends do not accumulate.
      lower_count_ = 0;
    }
    return;
  }
  lower_count_ = 0;
  if (over <= low && index_ > 0) {
    if (raise_count_ < std::numeric_limits<std::uint32_t>::max()) ++raise_count_;
    if (raise_count_ >= kStepUpAfter) {
      raise_count_ = 0;
      --index_;
    }
  } else {
    raise_count_ = 0;
  }
}

VideoDuration frame_interval_for_rate(std::uint32_t rate) {
  if (rate <= 1) return std::chrono::seconds(1);
  return VideoDuration(kNanosPerSecond / rate);
}

std::optional<VideoInstant> checked_add(VideoInstant instant, VideoDuration d) {
  const std::int64_t a = instant.time_since_epoch().count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, d.count(), &sum)) return std::nullopt;
  return VideoInstant(VideoDuration(sum));
}

// With previous 0, interval 10 ms and now 35 ms, next is 10, behind 25 and k 2, so the result is
// 10 + 30 = 40 ms.
VideoInstant next_frame_deadline(VideoInstant previous, VideoDuration interval, VideoInstant now) {
  const auto next = checked_add(previous, interval);
  if (!next) return now;
  if (*next >= now) return *next;
  if (interval.count() > 0) {
    const Int128 behind = (now - *next).count();
    const Int128 k = behind / interval.count();
    // instant_add_multiple takes a 32-bit factor; a larger count leaves the grid and restarts one
    // interval from now.
    if (k + 1 <= std::numeric_limits<std::uint32_t>::max()) {
      if (auto step = instant_add_multiple(interval, static_cast<std::uint32_t>(k + 1))) {
        if (auto at = checked_add(*next, *step)) return *at;
      }
    }
  }
  return instant_or_now(checked_add(now, interval));
}

VideoDuration sample_duration_floor(std::uint64_t n, std::uint32_t rate) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before multiplying, so a huge n yields the longest duration instead of wrapping.
  const std::uint64_t nanos = n > kMax / 1000 ? kMax : n * 1000;
  const VideoDuration d(static_cast<std::int64_t>(nanos));
  const VideoDuration floor = rate < 2 ? VideoDuration(std::chrono::seconds(1)) : VideoDuration(kNanosPerSecond / rate);
  return d > floor ? d : floor;
}

VideoInstant instant_or_now(std::optional<VideoInstant> instant) {
  return instant ? *instant : support::SteadyClock::now();
}

VideoDuration scale_duration_by_factor(VideoDuration d, float factor) {
  const double seconds = static_cast<double>(d.count()) / 1e9 * static_cast<double>(factor);
  return VideoDuration(static_cast<std::int64_t>(seconds * 1e9));
}

std::optional<VideoDuration> instant_add_multiple(VideoDuration d, std::uint32_t k) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(d.count(), static_cast<std::int64_t>(k), &product)) return std::nullopt;
  return VideoDuration(product);
}

VideoDuration double_backoff(VideoDuration d) {
  auto doubled = instant_add_multiple(d, 2);
  return doubled ? *doubled : VideoDuration::max();
}

std::uint64_t whole_milliseconds(VideoDuration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The token is tested and the wait entered under one lock, so an unpark cannot slip in between.
void Parker::park_until(VideoInstant deadline) {
  std::unique_lock lock(mutex_);
  if (!token_) {
    const auto left = deadline - support::SteadyClock::now();
    if (left > VideoDuration::zero()) {
      // One wait only: a wake-up, spurious or not, ends the park.
      cv_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
  }
  // Cleared however the park ended, so one unpark ends at most one park.
  token_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  cv_.notify_all();
}

// May return true before the deadline, so a caller that needs the full wait must check the clock
// again.
bool wait_unless_stopped(VideoInstant deadline, WorkerSignals& signals) {
  if (signals.stop.get()) return false;
  if (support::SteadyClock::now() < deadline) signals.parker.park_until(deadline);
  // Read again because request_stop sets the flag before it unparks.
  return !signals.stop.get();
}

}  // namespace velmar::remote_control
