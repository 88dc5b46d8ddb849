#include "remote_control/video/video_runtime.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

#include "remote_control/video/video_threads.hpp"
#include "support/bounded_join.hpp"
#include "support/diagnostic.hpp"
#include "support/log.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
constexpr const char* kLogTarget = "velmar_lib::remote_control::video_runtime";
constexpr std::size_t kDisplaySwitchQueueCapacity = 2;
constexpr auto kRetryDelay = 250ms;
constexpr auto kCaptureReinitPause = 100ms;
// While the screen does not change, the last picture goes out again this often: a repeated
// picture costs the encoder and the link almost nothing and keeps the controller's packet-stall
// timer (one second) from asking for key frames.
constexpr auto kRepeatInterval = 500ms;

using SwitchReply = support::OneShot<std::expected<void, HostVideoError>>;
struct DisplaySwitchRequest {
  std::uint32_t display_id;
  SwitchReply::Sender reply;
};

}  // namespace

struct HostVideoRuntime::Shared {
  explicit Shared(support::Runtime& rt) : runtime(&rt) {}
  support::Runtime* runtime;
  std::shared_ptr<WorkerSignals> signals = std::make_shared<WorkerSignals>();
  std::mutex switch_mutex;
  std::deque<DisplaySwitchRequest> switches;
  bool worker_gone = false;
  support::UnboundedQueue<HostVideoEvent> events;
  std::mutex thread_mutex;
  std::optional<std::jthread> thread;
  std::shared_ptr<support::ThreadEnded> ended = std::make_shared<support::ThreadEnded>(false);
};

std::string display_message(const HostVideoError& e) {
  using K = HostVideoError::Kind;
  switch (e.kind()) {
    case K::InvalidFrameRate:
      return fmt::format("Host 视频帧率无效: {}", e.first());
    case K::InvalidMinimumFrameRate:
      return fmt::format("Host 最低视频帧率无效: minimum={}, maximum={}", e.first(), e.second());
    case K::InvalidBitRate:
      return "Host 视频码率必须大于 0";
    case K::InvalidCaptureTimeout:
      return fmt::format("Host 屏幕采集超时必须在 0 到 1 秒之间，实际为 {}", support::diag_duration(e.duration()));
    case K::RuntimeUnavailable:
      return "Host 视频后台任务必须在异步运行时内启动";
    case K::ThreadSpawn:
      return fmt::format("Host 视频工作线程启动失败: {}", e.text());
    case K::JoinTask:
      return fmt::format("等待 Host 视频工作线程失败: {}", e.text());
    case K::WorkerPanicked:
      return "Host 视频工作线程异常终止";
    case K::DisplaySwitchQueueFull:
      return "Host 显示器切换队列已满";
    case K::WorkerUnavailable:
      return "Host 视频工作线程不可用";
    case K::DisplaySwitchResponseDropped:
      return "Host 显示器切换响应已丢失";
    case K::DisplaySwitchFailed:
      return fmt::format("Host 显示器 {} 切换失败: {}", e.first(), e.text());
  }
  return {};
}

std::string diagnostic_form(const HostVideoError& e) {
  using K = HostVideoError::Kind;
  using support::diag_int;
  using support::diag_text;
  using support::diag_tuple;
  switch (e.kind()) {
    case K::InvalidFrameRate:
      return diag_tuple("InvalidFrameRate", diag_int(e.first()));
    case K::InvalidMinimumFrameRate:
      return support::diag_record("InvalidMinimumFrameRate",
                                  {{"minimum", diag_int(e.first())}, {"maximum", diag_int(e.second())}});
    case K::InvalidBitRate:
      return "InvalidBitRate";
    case K::InvalidCaptureTimeout:
      return diag_tuple("InvalidCaptureTimeout", support::diag_duration(e.duration()));
    case K::RuntimeUnavailable:
      return "RuntimeUnavailable";
    case K::ThreadSpawn:
      return diag_tuple("ThreadSpawn", diag_text(e.text()));
    case K::JoinTask:
      return diag_tuple("JoinTask", diag_text(e.text()));
    case K::WorkerPanicked:
      return "WorkerPanicked";
    case K::DisplaySwitchQueueFull:
      return "DisplaySwitchQueueFull";
    case K::WorkerUnavailable:
      return "WorkerUnavailable";
    case K::DisplaySwitchResponseDropped:
      return "DisplaySwitchResponseDropped";
    case K::DisplaySwitchFailed:
      return support::diag_record("DisplaySwitchFailed",
                                  {{"display_id", diag_int(e.first())}, {"message", diag_text(e.text())}});
  }
  return {};
}

HostVideoWorkerParts default_worker_parts() {
  HostVideoWorkerParts parts;
  parts.init_capture = init_capture_with_retry;
  parts.open_display = create_screen_capturer;
  parts.create_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t fr, std::uint32_t br) {
    return create_h264_encoder(w, h, fr, br);
  };
  return parts;
}

namespace {

struct WorkerStart {
  support::Executor executor;
  HostVideoConfig config;
  std::shared_ptr<VideoSampleSink> sink;
  std::shared_ptr<HostVideoRuntime::Shared> shared;
  std::weak_ptr<VideoFeedback> feedback;
  HostVideoWorkerParts parts;
};

std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}
std::uint32_t saturating_increment(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}
VideoInstant later(VideoDuration d) { return instant_or_now(checked_add(support::SteadyClock::now(), d)); }

// The spawned write owns its sink: a write that has not started when the worker stops may run
// after the worker has released everything it held.
support::Awaitable<std::expected<void, VideoTrackError>> write_owned(std::shared_ptr<VideoSampleSink> sink,
                                                                     EncodedVideoFrame frame) {
  co_return co_await sink->write_sample(std::move(frame));
}

// Where the track writes run: a thread of their own, where a frame's hops (its locks, each
// pacing pause) stay, instead of waking thread after thread of the run time's pool; the run
// time when that thread cannot start.
support::Executor write_executor(const support::Executor& runtime) {
  static const std::optional<support::Executor> executor = start_lasting_executor("remote-video-tx");
  return executor ? *executor : runtime;
}

// Runs one track write to its end while this thread blocks; nothing when the stop signal is set
// before or during the write, which is then abandoned (it still ends on its own: every packet
// write is bounded). The stop and the write's end both unpark this thread.
std::optional<std::expected<void, VideoTrackError>> write_frame(WorkerStart& s, EncodedVideoFrame frame) {
  auto& signals = *s.shared->signals;
  if (signals.stop.get()) return std::nullopt;
  struct Outcome {
    std::mutex mutex;
    std::optional<std::expected<void, VideoTrackError>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(
      write_executor(s.executor), write_owned(s.sink, std::move(frame)),
      [outcome, signals = s.shared->signals](std::exception_ptr failure, std::expected<void, VideoTrackError> result) {
        {
          std::lock_guard lock(outcome->mutex);
          if (failure) result = std::unexpected(VideoTrackError::web_rtc("视频轨道写入异常终止"));
          outcome->result = std::move(result);
        }
        signals->parker.unpark();
      });
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->result) return std::move(outcome->result);
    }
    if (signals.stop.get()) return std::nullopt;
    signals.parker.park_until(later(1s));
  }
}

std::vector<DisplaySwitchRequest> take_switch_requests(HostVideoRuntime::Shared& shared) {
  std::lock_guard lock(shared.switch_mutex);
  std::vector<DisplaySwitchRequest> out;
  while (!shared.switches.empty()) {
    out.push_back(std::move(shared.switches.front()));
    shared.switches.pop_front();
  }
  return out;
}

// What one stage of a pass tells the worker's loop: go on with this pass, start the next one,
// or end the worker (the stop signal, or a capture that stopped).
enum class Next { Go, Again, Stop };
using Step = std::expected<Next, WorkerFailure>;

// The worker's passes, one a frame: feedback, the wait for the capture deadline, display
// switches, then capture and conversion, the encoder, the key frame, encoding and the send.
// What lives from one pass to the next is kept here; the capturer, the rate ladder and the
// encoder belong to run_host_video_worker, which shuts the encoder down once this has gone.
class HostVideoPasses {
 public:
  HostVideoPasses(WorkerStart& s, std::optional<ScreenCapturer>& capturer, FrameRateLadder& ladder,
                  EncoderSlot& encoder)
      : s_(s), signals_(*s.shared->signals), capturer_(capturer), ladder_(ladder), encoder_(encoder) {}

  std::expected<void, WorkerFailure> run() {
    for (;;) {
      read_feedback();
      // Until the capture deadline.
      if (!wait_unless_stopped(deadline_, signals_)) return {};
      answer_display_switches();
      // Woken early: look at feedback and requests again.
      if (now() < deadline_) continue;
      Step step = capture();
      if (step == Next::Go) step = open_encoder();
      if (step == Next::Go) {
        force_keyframe_when_due();
        step = encode();
      }
      if (step == Next::Go) step = send();
      if (!step) return std::unexpected(step.error());
      if (*step == Next::Stop) return {};
    }
  }

 private:
  static VideoInstant now() { return support::SteadyClock::now(); }
  void send_event(HostVideoEvent e) { s_.shared->events.push(std::move(e)); }

  // Feedback, when it changed.
  void read_feedback() {
    if (!feedback_open_) return;
    auto feedback = s_.feedback.lock();
    if (!feedback) {
      feedback_open_ = false;
      return;
    }
    const auto version = feedback->version();
    if (version == feedback_version_) return;
    const auto value = feedback->get();
    feedback_version_ = version;
    if (!value) return;
    send_event(FeedbackEvent{*value});
    if (value->picture_loss_indications > seen_pli_ || value->full_intra_requests > seen_fir_) pending_keyframe_ = true;
    seen_pli_ = value->picture_loss_indications;
    seen_fir_ = value->full_intra_requests;
  }

  // Display switches, answered before the next capture.
  void answer_display_switches() {
    bool switched = false;
    for (auto& request : take_switch_requests(*s_.shared)) {
      auto next = s_.parts.open_display(request.display_id);
      if (!next) {
        request.reply.send(
            std::unexpected(HostVideoError::display_switch_failed(request.display_id, display_message(next.error()))));
        continue;
      }
      capturer_.emplace(std::move(*next));
      frame_ = CapturedFrame{};
      shutdown_encoder_session(encoder_);
      use_display_ = true;
      display_id_ = request.display_id;
      request.reply.send({});
      switched = true;
    }
    if (switched) cached_.reset();
  }

  // Capture, then the conversion of what changed; a capture that timed out repeats the last
  // picture when one is due.
  Step capture() {
    pass_ = {};
    pass_.sampled_at = deadline_;
    const auto capture_start = now();
    auto captured = capture_frame(*capturer_, s_.config.capture_timeout, frame_);
    pass_.capture_time = now() - capture_start;
    if (captured) return convert();
    const auto& error = captured.error();
    if (error.kind() == CaptureError::Kind::Timeout) {
      const auto t = now();
      const bool key_due = t >= next_keyframe_ || pending_keyframe_ || rebuild_encoder_;
      if (!(cached_ && (key_due || t - last_sent_ >= kRepeatInterval))) {
        deadline_ = next_frame_deadline(deadline_, ladder_.frame_interval_for_level(), now());
        return Next::Again;
      }
      pass_.repeat_only = !key_due;
      pass_.unchanged = true;
      return Next::Go;
    }
    if (error.kind() == CaptureError::Kind::AccessLost || error.kind() == CaptureError::Kind::Unavailable)
      return reopen_capture(error);
    return std::unexpected(capture_failure_from_error(error, 1));
  }

  Step reopen_capture(const CaptureError& error) {
    if (error.kind() == CaptureError::Kind::AccessLost) {
      log_->warn("远程视频阶段: role=host stage=capture_access_lost_recovering");
    } else {
      log_->warn("远程视频阶段: role=host stage=capture_unavailable_retry error={}", error.text());
    }
    shutdown_encoder_session(encoder_);
    cached_.reset();
    if (!wait_unless_stopped(later(kCaptureReinitPause), signals_)) return Next::Stop;
    auto reopened = s_.parts.init_capture(use_display_, display_id_, signals_);
    if (auto* failure = std::get_if<WorkerFailure>(&reopened)) return std::unexpected(*failure);
    if (std::holds_alternative<CaptureStopped>(reopened)) return Next::Stop;
    capturer_.emplace(std::move(std::get<ScreenCapturer>(reopened)));
    frame_ = CapturedFrame{};
    next_keyframe_ = deadline_ = now();
    return Next::Again;
  }

  // Convert; an odd-sized display loses its last column or row.
  Step convert() {
    const auto conversion_start = now();
    const bool same_size =
        cached_ && cached_->width == (frame_.width & ~1u) && cached_->height == (frame_.height & ~1u);
    if (same_size && (frame_.changed_top != 0 || frame_.changed_bottom != frame_.height)) {
      // Only the rows that changed; the kept picture has the others already (it has been
      // encoded, so its storage is free to change).
      auto updated = update_nv12_rows(frame_.rows, frame_.width, frame_.height, frame_.row_bytes, frame_.changed_top,
                                      frame_.changed_bottom, *cached_);
      if (!updated) return std::unexpected(WorkerFailure{display_message(updated.error()), WorkerStage::Conversion});
    } else {
      // The last picture has been encoded; its storage takes the next one.
      Nv12Frame recycled = cached_ ? std::move(*cached_) : Nv12Frame{};
      cached_.reset();
      auto nv12 =
          convert_bgra_to_nv12_even(frame_.rows, frame_.width, frame_.height, frame_.row_bytes, std::move(recycled));
      if (!nv12) return std::unexpected(WorkerFailure{display_message(nv12.error()), WorkerStage::Conversion});
      cached_ = std::move(*nv12);
    }
    pass_.conversion_time = now() - conversion_start;
    return Next::Go;
  }

  // The encoder, opened again after a display change or a failed key frame.
  Step open_encoder() {
    const Nv12Frame& picture = *cached_;
    if (rebuild_encoder_) shutdown_encoder_session(encoder_);
    if (encoder_) return Next::Go;
    auto session = s_.parts.create_encoder(picture.width, picture.height, s_.config.max_frame_rate, s_.config.bit_rate);
    if (!session) {
      log_->warn("远程视频阶段: role=host stage=encoder_init_retry error={}", display_message(session.error()));
      deadline_ = later(kRetryDelay);
      rebuild_encoder_ = false;
      return Next::Again;
    }
    encoder_.emplace(std::move(*session));
    pass_.created = true;
    return Next::Go;
  }

  // Key frame: the first picture of a session, once a second, and on feedback.
  void force_keyframe_when_due() {
    const auto key_now = now();
    const bool periodic = pass_.created || key_now >= next_keyframe_;
    if (!periodic && !pending_keyframe_) return;
    if (auto ok = encoder_->force_keyframe(); !ok) {
      log_->warn("远程视频关键帧请求暂不可用，将按周期继续重试: {}", display_message(ok.error()));
    } else {
      log_->warn("远程视频阶段: role=host stage=keyframe_force_requested reason={} frame_index={}",
                 periodic ? "periodic" : "feedback", frame_number_);
      pass_.forced = true;
    }
    next_keyframe_ = instant_or_now(checked_add(key_now, 1s));
  }

  // Encode. A repeat of the picture the controller already has is a picture of skipped
  // macroblocks when the stream allows one: it decodes to the same picture, so the controller
  // has nothing new to show, and it costs no encoding.
  // A key frame due while the picture has not changed since the key frame before is that key
  // frame again: a new encode would come out at another quality, one more picture to show.
  Step encode() {
    std::optional<EncodedAccessUnit> repeated;
    if (pass_.repeat_only && !pass_.forced)
      repeated = encoder_->repeat_last_picture();
    else if (pass_.unchanged && pass_.forced && !pass_.created)
      repeated = encoder_->repeat_last_key_frame();
    auto unit = repeated ? std::expected<EncodedAccessUnit, CodecError>(std::move(*repeated))
                         : encoder_->encode_frame(*cached_);
    if (!unit) {
      log_->warn("远程视频阶段: role=host stage=encode_retry error={} frame_index={}", display_message(unit.error()),
                 frame_number_);
      next_keyframe_ = now();
      deadline_ = later(kRetryDelay);
      pending_keyframe_ = rebuild_encoder_ = true;
      return Next::Again;
    }
    // A forced picture must be a key frame.
    if (pass_.forced) {
      log_->warn("远程视频阶段: role=host stage=keyframe_force_result frame_index={} keyframe={} bytes={}",
                 frame_number_, unit->key_frame, unit->data.size());
      if (!unit->key_frame) {
        log_->warn("远程视频阶段: role=host stage=keyframe_force_rebuild frame_index={}", frame_number_);
        deadline_ = later(kRetryDelay);
        pending_keyframe_ = rebuild_encoder_ = true;
        return Next::Again;
      }
    }
    pass_.unit = std::move(*unit);
    return Next::Go;
  }

  // Send, then adapt the rate; frames missed while this pass overran are skipped.
  Step send() {
    const Nv12Frame& picture = *cached_;
    EncodedAccessUnit& unit = *pass_.unit;
    const std::uint64_t bytes = unit.data.size();
    const bool key_frame = unit.key_frame;
    const auto format = detect_h264_bitstream_format(unit.data);
    EncodedVideoFrame encoded{std::move(unit.data),
                              ladder_.current_frame_rate_level(),
                              picture.width,
                              picture.height,
                              key_frame,
                              format,
                              unit.encode_time,
                              pass_.sampled_at};
    const auto encode_time = unit.encode_time;
    const auto send_start = now();
    auto sent = write_frame(s_, std::move(encoded));
    if (!sent) return Next::Stop;
    const auto send_time = now() - send_start;
    if (!*sent) {
      send_failures_ = saturating_increment(send_failures_);
      log_->warn("远程视频阶段: role=host stage=send_retry failure={} error={}", send_failures_,
                 display_message(sent->error()));
      deadline_ = later(kRetryDelay);
      pending_keyframe_ = rebuild_encoder_ = false;
      return Next::Again;
    }
    last_sent_ = now();
    if (!first_frame_sent_)
      log_->warn("远程视频阶段: role=host stage=first_frame_sent size={}x{} keyframe={}", picture.width, picture.height,
                 key_frame);
    send_event(FrameSentEvent{pass_.capture_time, pass_.conversion_time, encode_time, send_time, frame_number_,
                              picture.width, picture.height, key_frame});
    if (frame_number_ % 30 == 0)
      log_->warn("远程视频阶段: role=host stage=frame_send_progress frames={} size={}x{} send_ms={}", frame_number_,
                 picture.width, picture.height, whole_milliseconds(send_time));
    ladder_.adapt(bytes, send_time);
    deadline_ = next_frame_deadline(deadline_, ladder_.frame_interval_for_level(), now());
    first_frame_sent_ = true;
    frame_number_ = saturating_increment(frame_number_);
    pending_keyframe_ = rebuild_encoder_ = false;
    send_failures_ = 0;
    return Next::Go;
  }

  WorkerStart& s_;
  const support::Logger log_ = support::logger(kLogTarget);
  WorkerSignals& signals_;
  std::optional<ScreenCapturer>& capturer_;
  FrameRateLadder& ladder_;
  EncoderSlot& encoder_;
  bool use_display_ = s_.config.use_display;
  std::uint32_t display_id_ = s_.config.display_id;

  CapturedFrame frame_;  // also the capturer's last frame: its buffer is reused
  std::optional<Nv12Frame> cached_;
  VideoInstant deadline_ = now();
  VideoInstant next_keyframe_ = deadline_;
  bool pending_keyframe_ = false, rebuild_encoder_ = false, first_frame_sent_ = false;
  VideoInstant last_sent_ = deadline_;
  std::uint64_t frame_number_ = 1;
  std::uint32_t send_failures_ = 0;
  std::uint32_t seen_pli_ = 0, seen_fir_ = 0;
  std::uint64_t feedback_version_ = 0;
  bool feedback_open_ = true;

  // What one pass measured and decided.
  struct Pass {
    VideoInstant sampled_at{};  // the capture deadline this pass ran for
    std::chrono::nanoseconds capture_time{0};
    std::chrono::nanoseconds conversion_time{0};
    bool repeat_only = false;  // the last picture again, only to keep packets coming
    bool unchanged = false;    // nothing on the screen changed since the last capture
    bool created = false;      // the encoder was opened in this pass
    bool forced = false;       // a key frame was asked of the encoder
    std::optional<EncodedAccessUnit> unit;
  } pass_;
};

std::expected<void, WorkerFailure> run_host_video_worker(WorkerStart& s) {
  auto opened = s.parts.init_capture(s.config.use_display, s.config.display_id, *s.shared->signals);
  if (auto* failure = std::get_if<WorkerFailure>(&opened)) return std::unexpected(*failure);
  if (std::holds_alternative<CaptureStopped>(opened)) return {};
  std::optional<ScreenCapturer> capturer(std::move(std::get<ScreenCapturer>(opened)));

  auto built = FrameRateLadder::create(s.config.max_frame_rate, s.config.min_frame_rate);
  if (!built) return std::unexpected(WorkerFailure{built.error(), WorkerStage::EncoderInitialization});
  FrameRateLadder ladder = std::move(*built);

  EncoderSlot encoder;
  struct ShutdownOnExit {
    EncoderSlot& slot;
    ~ShutdownOnExit() { shutdown_encoder_session(slot); }
  } shutdown_on_exit{encoder};
  HostVideoPasses passes(s, capturer, ladder, encoder);
  return passes.run();
}

void host_video_thread_main(WorkerStart start) {
  pthread_setname_np(pthread_self(), std::string(kHostVideoThreadName).substr(0, 15).c_str());
  auto shared = start.shared;
  std::expected<void, WorkerFailure> outcome;
  try {
    outcome = run_host_video_worker(start);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) text = "未知 panic（Host 视频线程已停止）";
    support::logger(kLogTarget)->error("Host 视频工作线程 panic，已隔离为会话错误: {}", text);
    outcome = std::unexpected(WorkerFailure{text, WorkerStage::Capture});
  } catch (...) {
    const std::string text = "未知 panic（Host 视频线程已停止）";
    support::logger(kLogTarget)->error("Host 视频工作线程 panic，已隔离为会话错误: {}", text);
    outcome = std::unexpected(WorkerFailure{text, WorkerStage::Capture});
  }
  // Release everything the worker held before telling the session that it has ended.
  { WorkerStart released = std::move(start); }
  {
    std::lock_guard lock(shared->switch_mutex);
    shared->worker_gone = true;
    shared->switches.clear();  // their replies are dropped unanswered
  }
  if (!outcome) shared->events.push(FailedEvent{outcome.error().text, outcome.error().stage});
  shared->events.push(StoppedEvent{});
  shared->events.close();
}

}  // namespace

HostVideoRuntime::HostVideoRuntime(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HostVideoRuntime::~HostVideoRuntime() {
  if (!shared_) return;
  shared_->signals->request_stop();
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(shared_->thread_mutex);
    thread.swap(shared_->thread);
  }
  if (thread) (void)support::join_or_let_go(*thread, *shared_->ended, kHostVideoStopLimit);
}

support::Awaitable<std::optional<HostVideoEvent>> HostVideoRuntime::next_host_video_event() {
  co_return co_await shared_->events.receive();
}

support::Awaitable<std::expected<void, HostVideoError>> HostVideoRuntime::request_host_display_switch(
    std::uint32_t display_id) {
  auto [sender, receiver] = SwitchReply::make(shared_->runtime->executor());
  {
    std::lock_guard lock(shared_->switch_mutex);
    if (shared_->worker_gone) co_return std::unexpected(HostVideoError(HostVideoError::Kind::WorkerUnavailable));
    if (shared_->switches.size() >= kDisplaySwitchQueueCapacity)
      co_return std::unexpected(HostVideoError(HostVideoError::Kind::DisplaySwitchQueueFull));
    shared_->switches.push_back(DisplaySwitchRequest{display_id, std::move(sender)});
  }
  shared_->signals->parker.unpark();
  auto reply = co_await receiver.receive();
  if (!reply) co_return std::unexpected(HostVideoError(HostVideoError::Kind::DisplaySwitchResponseDropped));
  co_return std::move(*reply);
}

// Not a coroutine: the limit is passed on as a plain value.
support::Awaitable<std::expected<void, HostVideoError>> HostVideoRuntime::stop_host_video_runtime() {
  return stop_host_video_runtime(kHostVideoStopLimit);
}

support::Awaitable<std::expected<void, HostVideoError>> HostVideoRuntime::stop_host_video_runtime(
    support::SteadyClock::duration limit) {
  shared_->signals->request_stop();
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(shared_->thread_mutex);
    thread.swap(shared_->thread);
  }
  if (!thread) co_return std::expected<void, HostVideoError>{};
  auto joined =
      co_await support::join_within(shared_->runtime->blocking_pool(), std::move(*thread), shared_->ended, limit);
  if (!joined)
    co_return std::unexpected(HostVideoError::with_text(HostVideoError::Kind::JoinTask, joined.error().text));
  co_return std::expected<void, HostVideoError>{};
}

std::expected<std::unique_ptr<HostVideoRuntime>, HostVideoError> start_host_video_runtime(
    support::Runtime* runtime, const HostVideoConfig& config, std::shared_ptr<HostVideoTrackState> track_state,
    std::weak_ptr<VideoFeedback> feedback, HostVideoWorkerParts parts) {
  if (config.max_frame_rate < 1 || config.max_frame_rate > 120)
    return std::unexpected(HostVideoError::invalid_frame_rate(config.max_frame_rate));
  if (config.min_frame_rate < 1 || config.min_frame_rate > config.max_frame_rate)
    return std::unexpected(HostVideoError::invalid_minimum_frame_rate(config.min_frame_rate, config.max_frame_rate));
  if (config.bit_rate == 0) return std::unexpected(HostVideoError(HostVideoError::Kind::InvalidBitRate));
  if (config.capture_timeout <= std::chrono::nanoseconds::zero() || config.capture_timeout > 1s)
    return std::unexpected(HostVideoError::invalid_capture_timeout(config.capture_timeout));
  if (runtime == nullptr) return std::unexpected(HostVideoError(HostVideoError::Kind::RuntimeUnavailable));

  auto shared = std::make_shared<HostVideoRuntime::Shared>(*runtime);
  const auto defaults = default_worker_parts();
  if (!parts.init_capture) parts.init_capture = defaults.init_capture;
  if (!parts.open_display) parts.open_display = defaults.open_display;
  if (!parts.create_encoder) parts.create_encoder = defaults.create_encoder;
  if (!parts.sink) parts.sink = std::make_shared<TrackSampleSink>(std::move(track_state));
  WorkerStart start{runtime->executor(), config, parts.sink, shared, std::move(feedback), std::move(parts)};
  try {
    std::lock_guard lock(shared->thread_mutex);
    shared->thread.emplace([start = std::move(start), ended = shared->ended]() mutable {
      support::ThreadEndMark mark(std::move(ended));
      host_video_thread_main(std::move(start));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(HostVideoError::with_text(HostVideoError::Kind::ThreadSpawn, e.what()));
  }
  return std::make_unique<HostVideoRuntime>(std::move(shared));
}

}  // namespace velmar::remote_control
