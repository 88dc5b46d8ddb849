#pragma once
// The host's video runtime: the session's handle on the "remote-host-video" worker thread,
// which captures a display, converts it to NV12, encodes H.264 and writes it to the video track
// at a frame rate that follows how fast the track takes frames. The worker reports every sent
// frame, every feedback snapshot, its failure and its end as events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "remote_control/transport/media_track.hpp"
#include "remote_control/video/capture.hpp"
#include "remote_control/video/codec.hpp"
#include "remote_control/video/video_quality.hpp"
#include "remote_control/video/video_track.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

struct HostVideoConfig {
  bool use_display = false;  // without it: the primary display, else the whole desktop
  std::uint32_t display_id = 0;
  std::chrono::nanoseconds capture_timeout = std::chrono::milliseconds(100);
  std::uint32_t max_frame_rate = 30;
  std::uint32_t min_frame_rate = 10;
  std::uint32_t bit_rate = 8'000'000;
};

class HostVideoError {
 public:
  enum class Kind {
    InvalidFrameRate,
    InvalidMinimumFrameRate,
    InvalidBitRate,
    InvalidCaptureTimeout,
    RuntimeUnavailable,
    ThreadSpawn,
    JoinTask,
    WorkerPanicked,
    DisplaySwitchQueueFull,
    WorkerUnavailable,
    DisplaySwitchResponseDropped,
    DisplaySwitchFailed,
  };
  static HostVideoError invalid_frame_rate(std::uint32_t rate) { return HostVideoError(Kind::InvalidFrameRate, rate); }
  static HostVideoError invalid_minimum_frame_rate(std::uint32_t minimum, std::uint32_t maximum) {
    return HostVideoError(Kind::InvalidMinimumFrameRate, minimum, maximum);
  }
  static HostVideoError invalid_capture_timeout(std::chrono::nanoseconds timeout) {
    HostVideoError e(Kind::InvalidCaptureTimeout);
    e.duration_ = timeout;
    return e;
  }
  static HostVideoError with_text(Kind kind, std::string text) {
    HostVideoError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static HostVideoError display_switch_failed(std::uint32_t display_id, std::string message) {
    HostVideoError e(Kind::DisplaySwitchFailed, display_id);
    e.text_ = std::move(message);
    return e;
  }
  explicit HostVideoError(Kind kind, std::uint32_t a = 0, std::uint32_t b = 0) : kind_(kind), a_(a), b_(b) {}

  Kind kind() const { return kind_; }
  std::uint32_t first() const { return a_; }   // frame rate, minimum or display id
  std::uint32_t second() const { return b_; }  // maximum
  std::chrono::nanoseconds duration() const { return duration_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const HostVideoError&, const HostVideoError&) = default;

 private:
  Kind kind_;
  std::uint32_t a_ = 0, b_ = 0;
  std::chrono::nanoseconds duration_{0};
  std::string text_;
};
std::string display_message(const HostVideoError& e);
std::string diagnostic_form(const HostVideoError& e);

struct FrameSentEvent {
  std::chrono::nanoseconds capture_time{0}, conversion_time{0}, encode_time{0}, send_time{0};
  std::uint64_t frame_number = 0;
  std::uint32_t width = 0, height = 0;
  bool key_frame = false;
};
struct FeedbackEvent {
  VideoFeedbackSnapshot snapshot;
};
struct FailedEvent {
  std::string text;
  WorkerStage stage = WorkerStage::Capture;
};
struct StoppedEvent {};
using HostVideoEvent = std::variant<FrameSentEvent, FeedbackEvent, FailedEvent, StoppedEvent>;

// What the worker opens and writes through; the defaults are the real ones, tests replace them.
struct HostVideoWorkerParts {
  std::function<CaptureInitOutcome(bool use_display, std::uint32_t display_id, WorkerSignals& signals)> init_capture;
  std::function<std::expected<ScreenCapturer, CaptureError>(std::uint32_t display_id)> open_display;
  std::function<std::expected<H264EncoderSession, CodecError>(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t frame_rate, std::uint32_t bit_rate)>
      create_encoder;
  // Made from the session's track state when left empty.
  std::shared_ptr<VideoSampleSink> sink;
};
HostVideoWorkerParts default_worker_parts();

inline constexpr const char* kHostVideoThreadName = "remote-host-video";
// How long a stop waits for the worker, like the session's other shutdowns.
inline constexpr std::chrono::seconds kHostVideoStopLimit{5};

class HostVideoRuntime {
 public:
  struct Shared;
  explicit HostVideoRuntime(std::shared_ptr<Shared> shared);
  // Without stop(): tells the worker to stop and lets its thread end on its own (not joined).
  ~HostVideoRuntime();
  HostVideoRuntime(const HostVideoRuntime&) = delete;
  HostVideoRuntime& operator=(const HostVideoRuntime&) = delete;

  // The next event; nothing once the worker has ended and every event has been taken.
  support::Awaitable<std::optional<HostVideoEvent>> next_host_video_event();
  // Answered by the worker before it captures again; at most two requests wait at a time.
  support::Awaitable<std::expected<void, HostVideoError>> request_host_display_switch(std::uint32_t display_id);
  // Stops the worker and joins its thread on the blocking pool, waiting at most `limit` for its
  // end: a worker that has not ended by then is let go (JoinTask) and ends on its own.
  support::Awaitable<std::expected<void, HostVideoError>> stop_host_video_runtime(support::SteadyClock::duration limit);
  support::Awaitable<std::expected<void, HostVideoError>> stop_host_video_runtime();

 private:
  std::shared_ptr<Shared> shared_;
};

// Checks the settings and starts the worker thread. `runtime` may not be null (RuntimeUnavailable).
std::expected<std::unique_ptr<HostVideoRuntime>, HostVideoError> start_host_video_runtime(
    support::Runtime* runtime, const HostVideoConfig& config, std::shared_ptr<HostVideoTrackState> track_state,
    std::weak_ptr<VideoFeedback> feedback, HostVideoWorkerParts parts = default_worker_parts());

}  // namespace velmar::remote_control
