#include "remote_control/video/video_runtime.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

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

// Runs one track write to its end on the async run time while this thread blocks; nothing when
// the stop signal is set before or during the write, which is then abandoned (it still ends on
// its own: every packet write is bounded). The stop and the write's end both unpark this thread.
std::optional<std::expected<void, VideoTrackError>> write_frame(WorkerStart& s, EncodedVideoFrame frame) {
  auto& signals = *s.shared->signals;
  if (signals.stop.get()) return std::nullopt;
  struct Outcome {
    std::mutex mutex;
    std::optional<std::expected<void, VideoTrackError>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(
      s.executor, write_owned(s.sink, std::move(frame)),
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

std::expected<void, WorkerFailure> run_host_video_worker(WorkerStart& s) {
  auto log = support::logger(kLogTarget);
  auto& signals = *s.shared->signals;
  auto send_event = [&](HostVideoEvent e) { s.shared->events.push(std::move(e)); };
  const auto now = [] { return support::SteadyClock::now(); };

  bool use_display = s.config.use_display;
  std::uint32_t display_id = s.config.display_id;
  auto opened = s.parts.init_capture(use_display, display_id, signals);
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

  CapturedFrame frame;  // also the capturer's last frame: its buffer is reused
  std::optional<Nv12Frame> cached;
  VideoInstant deadline = now();
  VideoInstant next_keyframe = deadline;
  bool pending_keyframe = false, rebuild_encoder = false, first_frame_sent = false;
  VideoInstant last_sent = deadline;
  std::uint64_t frame_number = 1;
  std::uint32_t send_failures = 0;
  std::uint32_t seen_pli = 0, seen_fir = 0;
  std::uint64_t feedback_version = 0;
  bool feedback_open = true;

  for (;;) {
    // 1. Feedback, when it changed.
    if (feedback_open) {
      if (auto feedback = s.feedback.lock()) {
        const auto version = feedback->version();
        if (version != feedback_version) {
          const auto value = feedback->get();
          feedback_version = version;
          if (value) {
            send_event(FeedbackEvent{*value});
            if (value->picture_loss_indications > seen_pli || value->full_intra_requests > seen_fir)
              pending_keyframe = true;
            seen_pli = value->picture_loss_indications;
            seen_fir = value->full_intra_requests;
          }
        }
      } else {
        feedback_open = false;
      }
    }
    // 2. Until the capture deadline.
    if (!wait_unless_stopped(deadline, signals)) return {};
    // 3. Display switches, answered before the next capture.
    bool switched = false;
    for (auto& request : take_switch_requests(*s.shared)) {
      auto next = s.parts.open_display(request.display_id);
      if (!next) {
        request.reply.send(
            std::unexpected(HostVideoError::display_switch_failed(request.display_id, display_message(next.error()))));
        continue;
      }
      capturer.emplace(std::move(*next));
      frame = CapturedFrame{};
      shutdown_encoder_session(encoder);
      use_display = true;
      display_id = request.display_id;
      request.reply.send({});
      switched = true;
    }
    if (switched) cached.reset();
    // 4. Woken early: look at feedback and requests again.
    if (now() < deadline) continue;

    // 5. Capture.
    const auto capture_start = now();
    auto captured = capture_frame(*capturer, s.config.capture_timeout, frame);
    const auto capture_time = now() - capture_start;
    std::chrono::nanoseconds conversion_time{0};
    bool repeat_only = false;  // the last picture again, only to keep packets coming
    bool unchanged = false;    // nothing on the screen changed since the last capture
    if (!captured) {
      const auto& error = captured.error();
      if (error.kind() == CaptureError::Kind::Timeout) {
        const auto t = now();
        const bool key_due = t >= next_keyframe || pending_keyframe || rebuild_encoder;
        if (!(cached && (key_due || t - last_sent >= kRepeatInterval))) {
          deadline = next_frame_deadline(deadline, ladder.frame_interval_for_level(), now());
          continue;
        }
        repeat_only = !key_due;
        unchanged = true;
      } else if (error.kind() == CaptureError::Kind::AccessLost || error.kind() == CaptureError::Kind::Unavailable) {
        if (error.kind() == CaptureError::Kind::AccessLost) {
          log->warn("远程视频阶段: role=host stage=capture_access_lost_recovering");
        } else {
          log->warn("远程视频阶段: role=host stage=capture_unavailable_retry error={}", error.text());
        }
        shutdown_encoder_session(encoder);
        cached.reset();
        if (!wait_unless_stopped(later(kCaptureReinitPause), signals)) return {};
        auto reopened = s.parts.init_capture(use_display, display_id, signals);
        if (auto* failure = std::get_if<WorkerFailure>(&reopened)) return std::unexpected(*failure);
        if (std::holds_alternative<CaptureStopped>(reopened)) return {};
        capturer.emplace(std::move(std::get<ScreenCapturer>(reopened)));
        frame = CapturedFrame{};
        next_keyframe = deadline = now();
        continue;
      } else {
        return std::unexpected(capture_failure_from_error(error, 1));
      }
    } else {
      // 7. Convert; an odd-sized display loses its last column or row.
      const auto conversion_start = now();
      const bool same_size = cached && cached->width == (frame.width & ~1u) && cached->height == (frame.height & ~1u);
      if (same_size && (frame.changed_top != 0 || frame.changed_bottom != frame.height)) {
        // Only the rows that changed; the kept picture has the others already (it has been
        // encoded, so its storage is free to change).
        auto updated = update_nv12_rows(frame.rows, frame.width, frame.height, frame.row_bytes, frame.changed_top,
                                        frame.changed_bottom, *cached);
        if (!updated) return std::unexpected(WorkerFailure{display_message(updated.error()), WorkerStage::Conversion});
      } else {
        // The last picture has been encoded; its storage takes the next one.
        Nv12Frame recycled = cached ? std::move(*cached) : Nv12Frame{};
        cached.reset();
        auto nv12 =
            convert_bgra_to_nv12_even(frame.rows, frame.width, frame.height, frame.row_bytes, std::move(recycled));
        if (!nv12) return std::unexpected(WorkerFailure{display_message(nv12.error()), WorkerStage::Conversion});
        cached = std::move(*nv12);
      }
      conversion_time = now() - conversion_start;
    }
    const Nv12Frame& picture = *cached;

    // 8. Encoder.
    if (rebuild_encoder) shutdown_encoder_session(encoder);
    bool created = false;
    if (!encoder) {
      auto session = s.parts.create_encoder(picture.width, picture.height, s.config.max_frame_rate, s.config.bit_rate);
      if (!session) {
        log->warn("远程视频阶段: role=host stage=encoder_init_retry error={}", display_message(session.error()));
        deadline = later(kRetryDelay);
        rebuild_encoder = false;
        continue;
      }
      encoder.emplace(std::move(*session));
      created = true;
    }
    // 9. Key frame: the first picture of a session, once a second, and on feedback.
    const auto key_now = now();
    const bool periodic = created || key_now >= next_keyframe;
    bool forced = false;
    if (periodic || pending_keyframe) {
      if (auto ok = encoder->force_keyframe(); !ok) {
        log->warn("远程视频关键帧请求暂不可用，将按周期继续重试: {}", display_message(ok.error()));
      } else {
        log->warn("远程视频阶段: role=host stage=keyframe_force_requested reason={} frame_index={}",
                  periodic ? "periodic" : "feedback", frame_number);
        forced = true;
      }
      next_keyframe = instant_or_now(checked_add(key_now, 1s));
    }
    // 10. Encode. A repeat of the picture the controller already has is a picture of skipped
    // macroblocks when the stream allows one: it decodes to the same picture, so the controller
    // has nothing new to show, and it costs no encoding.
    // A key frame due while the picture has not changed since the key frame before is that key
    // frame again: a new encode would come out at another quality, one more picture to show.
    std::optional<EncodedAccessUnit> repeated;
    if (repeat_only && !forced)
      repeated = encoder->repeat_last_picture();
    else if (unchanged && forced && !created)
      repeated = encoder->repeat_last_key_frame();
    auto unit =
        repeated ? std::expected<EncodedAccessUnit, CodecError>(std::move(*repeated)) : encoder->encode_frame(picture);
    if (!unit) {
      log->warn("远程视频阶段: role=host stage=encode_retry error={} frame_index={}", display_message(unit.error()),
                frame_number);
      next_keyframe = now();
      deadline = later(kRetryDelay);
      pending_keyframe = rebuild_encoder = true;
      continue;
    }
    // 11. A forced picture must be a key frame.
    if (forced) {
      log->warn("远程视频阶段: role=host stage=keyframe_force_result frame_index={} keyframe={} bytes={}", frame_number,
                unit->key_frame, unit->data.size());
      if (!unit->key_frame) {
        log->warn("远程视频阶段: role=host stage=keyframe_force_rebuild frame_index={}", frame_number);
        deadline = later(kRetryDelay);
        pending_keyframe = rebuild_encoder = true;
        continue;
      }
    }
    // 12. Send.
    const std::uint64_t bytes = unit->data.size();
    const bool key_frame = unit->key_frame;
    const auto format = detect_h264_bitstream_format(unit->data);
    EncodedVideoFrame encoded{
        std::move(unit->data), ladder.current_frame_rate_level(), picture.width, picture.height, key_frame, format,
        unit->encode_time};
    const auto encode_time = unit->encode_time;
    const auto send_start = now();
    auto sent = write_frame(s, std::move(encoded));
    if (!sent) return {};
    const auto send_time = now() - send_start;
    if (!*sent) {
      send_failures = saturating_increment(send_failures);
      log->warn("远程视频阶段: role=host stage=send_retry failure={} error={}", send_failures,
                display_message(sent->error()));
      deadline = later(kRetryDelay);
      pending_keyframe = rebuild_encoder = false;
      continue;
    }
    // 13. Sent.
    last_sent = now();
    if (!first_frame_sent)
      log->warn("远程视频阶段: role=host stage=first_frame_sent size={}x{} keyframe={}", picture.width, picture.height,
                key_frame);
    send_event(FrameSentEvent{capture_time, conversion_time, encode_time, send_time, frame_number, picture.width,
                              picture.height, key_frame});
    if (frame_number % 30 == 0)
      log->warn("远程视频阶段: role=host stage=frame_send_progress frames={} size={}x{} send_ms={}", frame_number,
                picture.width, picture.height, whole_milliseconds(send_time));
    // 14. Adapt the rate; frames missed while this pass overran are skipped.
    ladder.adapt(bytes, send_time);
    deadline = next_frame_deadline(deadline, ladder.frame_interval_for_level(), now());
    first_frame_sent = true;
    frame_number = saturating_increment(frame_number);
    pending_keyframe = rebuild_encoder = false;
    send_failures = 0;
  }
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
