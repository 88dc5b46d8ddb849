#pragma once
// Frame pacing of the host video worker: the frame-rate ladder that steps down when track
// writes fall behind and up when they keep up, capture deadlines on a fixed grid (late frames
// are skipped, not made up), per-frame pacing durations and the stoppable wait.
// Everything here runs on the worker thread, except Parker::unpark.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::remote_control {

using VideoDuration = std::chrono::nanoseconds;
using VideoInstant = support::SteadyClock::time_point;

class FrameRateLadder {
 public:
  // Fails with "自适应帧率边界无效: minimum={}, maximum={}" unless 1 <= minimum <= maximum.
  static std::expected<FrameRateLadder, std::string> create(std::uint32_t maximum, std::uint32_t minimum);

  const std::vector<std::uint32_t>& levels() const { return levels_; }
  std::size_t index() const { return index_; }
  std::uint32_t lower_count() const { return lower_count_; }
  std::uint32_t raise_count() const { return raise_count_; }

  std::uint32_t current_frame_rate_level() const { return levels_[index_]; }
  VideoDuration frame_interval_for_level() const;

  // After each sent frame: three slow sends in a row step down, thirty fast ones step up.
  void adapt(std::uint64_t frame_bytes, VideoDuration send_time);

 private:
  std::vector<std::uint32_t> levels_;
  std::size_t index_ = 0;
  std::uint32_t lower_count_ = 0;
  std::uint32_t raise_count_ = 0;
};

// 1 s for rate 1 (and 0, which never occurs), else 1e9 / rate ns.
VideoDuration frame_interval_for_rate(std::uint32_t rate);
// The next point of the grid previous + n x interval that is not before now.
VideoInstant next_frame_deadline(VideoInstant previous, VideoDuration interval, VideoInstant now);
// n bytes read as microseconds, but never below one frame interval of `rate`.
VideoDuration sample_duration_floor(std::uint64_t n, std::uint32_t rate);
VideoInstant instant_or_now(std::optional<VideoInstant> instant);
VideoDuration scale_duration_by_factor(VideoDuration d, float factor);
// Twice d, saturating at the largest duration.
VideoDuration double_backoff(VideoDuration d);
// d x k, or nothing on overflow.
std::optional<VideoDuration> instant_add_multiple(VideoDuration d, std::uint32_t k);
// instant + d, or nothing on overflow.
std::optional<VideoInstant> checked_add(VideoInstant instant, VideoDuration d);
// Whole milliseconds of a duration, as the stage logs write them.
std::uint64_t whole_milliseconds(VideoDuration d);

// Parks one thread until a deadline or an unpark; an unpark that comes first is kept for the
// next park, so a wake-up between a check and the park is never lost.
class Parker {
 public:
  void park_until(VideoInstant deadline);
  void unpark();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
};

// The worker's stop signal: a watched boolean that the runtime sets, plus the parker of the
// worker thread so that setting it wakes the worker at once.
struct WorkerSignals {
  support::Watch<bool> stop{false};
  Parker parker;
  void request_stop() {
    stop.set(true);
    parker.unpark();
  }
};

// False as soon as a stop is seen; true when the wait ended (deadline or early wake-up) without one.
bool wait_unless_stopped(VideoInstant deadline, WorkerSignals& signals);

}  // namespace velmar::remote_control
