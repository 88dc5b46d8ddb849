#pragma once
// The controller's video path: the task that reads the host's RTP from the session's video
// track binding and keeps reception statistics (with receiver reports), the decode loop that
// assembles access units, asks for keyframes, decodes, paces and presents BGRA pictures, and
// the runtime handle that starts the "remote-controller-video" thread and stops it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "remote_control/transport/media_track.hpp"
#include "remote_control/video/codec_error.hpp"
#include "remote_control/video/h264_decoder.hpp"
#include "remote_control/video/nv12.hpp"
#include "remote_control/video/rtp_statistics.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "support/async.hpp"
#include "support/bounded_join.hpp"
#include "support/log.hpp"
#include "support/peek_queue.hpp"
#include "support/random.hpp"

namespace velmar::remote_control {

// ---- settings, stages, failures, events -------------------------------------------------

struct ControllerVideoConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frame_rate = 30;
  std::optional<std::uint32_t> presentation_frame_rate = 5;
  std::chrono::nanoseconds rtp_max_delay = std::chrono::seconds(2);
  std::uint16_t rtp_max_late_packets = 2048;
  // The largest picture the host may send (its largest display as encoded), at most
  // kMaxDecodedPixels; a larger one ends the run with FrameTooLarge.
  std::uint64_t max_pixels = kMaxDecodedPixels;
};

enum class ControllerVideoStage : std::uint8_t {
  DecoderInitialization = 0,
  RendererInitialization = 1,
  Receive = 2,
  Decode = 3,
  Render = 4,
  Present = 5,
};
std::string_view stage_name(ControllerVideoStage stage);

struct ControllerVideoFailure {
  std::string message;
  ControllerVideoStage stage;
  friend bool operator==(const ControllerVideoFailure&, const ControllerVideoFailure&) = default;
};
ControllerVideoFailure controller_video_failure(ControllerVideoStage stage, std::string text);
ControllerVideoFailure controller_video_failure_from_codec(ControllerVideoStage stage, const CodecError& error);

struct ControllerVideoMetrics {
  std::optional<std::uint32_t> last_rtp_timestamp;
  std::uint64_t rtp_packets = 0, access_units = 0, decoder_inputs = 0, decoder_outputs = 0, presented_frames = 0;
};
struct ControllerVideoFramePresented {
  std::chrono::nanoseconds decode_duration{0}, render_duration{0}, present_duration{0};
  std::uint64_t presented_frames = 0;
  std::uint64_t bgra_bytes = 0;
  std::uint64_t nonzero_bgra_bytes = 0;
  std::uint32_t rtp_timestamp = 0, width = 0, height = 0;
  std::uint16_t dropped_packets = 0;
};
struct ControllerVideoFailed {
  ControllerVideoStage stage;
  std::string message;
};
struct ControllerVideoStopped {};
using ControllerVideoEvent =
    std::variant<ControllerVideoMetrics, ControllerVideoFramePresented, ControllerVideoFailed, ControllerVideoStopped>;

// The watched event: every publication replaces the value; readers see the latest one only.
// The channel closes when the last publisher is released.
class ControllerVideoEventChannel;
class ControllerVideoEventPublisher {
 public:
  explicit ControllerVideoEventPublisher(std::shared_ptr<ControllerVideoEventChannel> channel);
  ControllerVideoEventPublisher(const ControllerVideoEventPublisher& other);
  ControllerVideoEventPublisher(ControllerVideoEventPublisher&& other) noexcept;
  ControllerVideoEventPublisher& operator=(const ControllerVideoEventPublisher&) = delete;
  ControllerVideoEventPublisher& operator=(ControllerVideoEventPublisher&&) = delete;
  ~ControllerVideoEventPublisher();
  void publish(ControllerVideoEvent event) const;

 private:
  std::shared_ptr<ControllerVideoEventChannel> channel_;
};
class ControllerVideoEventReceiver {
 public:
  explicit ControllerVideoEventReceiver(std::shared_ptr<ControllerVideoEventChannel> channel)
      : channel_(std::move(channel)) {}
  // The latest unseen event; nothing once every publisher is gone and nothing unseen is left.
  support::Awaitable<std::optional<ControllerVideoEvent>> next();

 private:
  std::shared_ptr<ControllerVideoEventChannel> channel_;
  std::uint64_t seen_ = 0;
};
std::pair<ControllerVideoEventPublisher, ControllerVideoEventReceiver> make_controller_video_events();

class ControllerVideoError {
 public:
  struct InvalidDimensions {
    std::uint32_t width, height;
  };
  struct InvalidFrameRate {
    std::uint32_t value;
  };
  struct InvalidPresentationFrameRate {
    std::uint32_t actual, maximum;
  };
  struct InvalidRtpLateness {
    std::uint16_t max_late_packets;
  };
  struct InvalidRtpDelay {
    std::chrono::nanoseconds value;
  };
  struct RuntimeUnavailable {};
  struct ReceiverReportInitialization {
    std::string text;
  };
  struct ThreadSpawn {
    std::string text;
  };
  struct JoinTask {
    std::string text;
  };
  struct WorkerPanicked {};
  using Value = std::variant<InvalidDimensions, InvalidFrameRate, InvalidPresentationFrameRate, InvalidRtpLateness,
                             InvalidRtpDelay, RuntimeUnavailable, ReceiverReportInitialization, ThreadSpawn, JoinTask,
                             WorkerPanicked>;
  template <typename V>
  requires std::is_constructible_v<Value, V> ControllerVideoError(V v)
      : value_(std::move(v)) {}  // NOLINT: implicit from an alternative
  const Value& value() const { return value_; }

 private:
  Value value_;
};
std::string controller_video_error_to_string(const ControllerVideoError& e);
inline std::string display_message(const ControllerVideoError& e) { return controller_video_error_to_string(e); }
std::string diagnostic_form(const ControllerVideoError& e);

inline constexpr std::uint32_t kMaxControllerFrameRate = 240;
inline constexpr std::uint32_t kMaxPresentationFrameRate = 60;

// ---- inputs of the video path -----------------------------------------------------------

using ControllerPacketItem = std::variant<RtpPacket, std::string>;  // a packet or a receive error
inline constexpr std::size_t kControllerPacketChannelCapacity = 1024;

// Bounded channel from the controller video task to the decode loop. Waiting for an item does
// not take it, so the decode loop can race the wait against its timers without losing packets.
using ControllerPacketChannel = support::PeekQueue<ControllerPacketItem>;

using StopSignal = support::Watch<bool>;

// Shared by the session start, the controller video task and the decoder thread.
struct ControllerVideoShared {
  // RTP section; held only while values are copied in or out, never across a wait.
  std::mutex rtp_mutex;
  std::shared_ptr<VideoTrackBinding> binding;
  std::shared_ptr<TrackUpdateWatch> track_updates;
  std::uint64_t track_updates_seen = 0;
  std::atomic<bool> session_ended{false};  // the update that ended the receive was the session's end
  RtpReceiveStatistics statistics;
  support::RandomSource* random = nullptr;

  std::atomic<std::uint64_t> track_version{0};
  std::atomic<std::uint64_t> rtp_packet_count{0};
  std::atomic<std::uint64_t> decoded_packets{0};  // packets the decode loop has finished with
  std::shared_ptr<ControllerPacketChannel> packets;
  MediaStallNoticeSender media_stall_notices;  // empty when none was configured
};

// Reads until one packet of the current binding can be handed on, or an error text.
support::Awaitable<std::expected<RtpPacket, std::string>> receive_controller_rtp(
    std::shared_ptr<ControllerVideoShared> shared);
// The controller video task: packets into the channel until the stop signal changes.
support::Awaitable<void> run_controller_video_task(std::shared_ptr<ControllerVideoShared> shared,
                                                   std::shared_ptr<StopSignal> stop);

// ---- decode loop ------------------------------------------------------------------------

struct DecodeLoopInputs {
  H264DecoderSession session;
  BgraFrameBuffer* buffer = nullptr;  // lent by the decoder thread
  std::unique_ptr<VideoFrameSink> sink;
  std::shared_ptr<ControllerVideoShared> shared;
  std::shared_ptr<StopSignal> stop;
  std::optional<ControllerVideoEventPublisher> events;
  ControllerVideoConfig config;
};
support::Awaitable<std::expected<void, ControllerVideoFailure>> run_h264_decode_loop(DecodeLoopInputs inputs);

// The log of the controller's video runtime and its decode loop.
const support::Logger& controller_video_log();

// ---- decoder thread and runtime ---------------------------------------------------------

struct DecoderThreadCaptures {
  std::unique_ptr<VideoFrameSink> sink;
  ControllerVideoConfig config;
  std::shared_ptr<ControllerVideoShared> shared;
  std::shared_ptr<StopSignal> stop;
  std::optional<ControllerVideoEventPublisher> events;
};
// The thread's body: checks, opens the decoder, runs the loop on this thread, reports once.
void run_h264_decoder_thread(DecoderThreadCaptures captures);

struct ControllerVideoInputs {
  ControllerVideoConfig config;
  std::unique_ptr<VideoFrameSink> sink;
  std::shared_ptr<TrackUpdateWatch> track_updates;
  MediaStallNoticeSender media_stall_notices;
  support::RandomSource* random = nullptr;  // the system source when null
};

class ControllerVideoRuntime {
 public:
  ControllerVideoRuntime(ControllerVideoRuntime&&) noexcept = default;
  ControllerVideoRuntime& operator=(ControllerVideoRuntime&&) = delete;
  // Released without a stop: the workers are told to stop and end on their own.
  ~ControllerVideoRuntime();

  support::Awaitable<std::optional<ControllerVideoEvent>> next_controller_video_event();
  // Sets the stop signal and joins the decoder thread on the blocking pool, waiting at most
  // `limit` for its end: a thread that has not ended by then is let go (JoinTask).
  support::Awaitable<std::expected<void, ControllerVideoError>> stop_controller_video_runtime(
      support::SteadyClock::duration limit);
  support::Awaitable<std::expected<void, ControllerVideoError>> stop_controller_video_runtime();

  // For the loopback checker and tests.
  const std::shared_ptr<ControllerVideoShared>& shared() const { return shared_; }

 private:
  friend std::expected<ControllerVideoRuntime, ControllerVideoError> start_controller_video_runtime(
      support::Runtime&, ControllerVideoInputs);
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> panicked;
    std::shared_ptr<support::ThreadEnded> ended;
  };
  ControllerVideoRuntime(support::Runtime& runtime, std::shared_ptr<StopSignal> stop,
                         ControllerVideoEventReceiver events, std::shared_ptr<ControllerVideoShared> shared)
      : runtime_(&runtime), stop_(std::move(stop)), events_(std::move(events)), shared_(std::move(shared)) {}
  void signal_stop();

  support::Runtime* runtime_;
  std::shared_ptr<StopSignal> stop_;
  ControllerVideoEventReceiver events_;
  std::shared_ptr<ControllerVideoShared> shared_;
  std::optional<Worker> worker_;
  support::Task<void> task_;
};

// Must be called on one of the run time's own threads.
std::expected<ControllerVideoRuntime, ControllerVideoError> start_controller_video_runtime(
    support::Runtime& runtime, ControllerVideoInputs inputs);

inline constexpr std::string_view kControllerVideoThreadName = "remote-controller-video";
// How long a stop waits for the decoder thread, like the session's other shutdowns.
inline constexpr std::chrono::seconds kControllerVideoStopLimit{5};

}  // namespace velmar::remote_control
