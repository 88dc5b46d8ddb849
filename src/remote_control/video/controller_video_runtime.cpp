/*
 * Receives the controller's video packets on a receive executor, decodes and presents them on a
 * thread of their own, and reports progress and the final outcome through an event channel.
 * start_controller_video_runtime checks the configuration, spawns run_controller_video_task and
 * starts the thread that opens the decoder and runs the decode loop. Both sides share one
 * ControllerVideoShared: packets, or one last error text, cross in its packet channel, while the
 * track binding and the receive statistics stay under rtp_mutex. One stop signal ends both sides,
 * and the receive task and the decode loop each close the packet channel when they end, so the
 * other notices.
 */
#include "remote_control/video/controller_video_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include "remote_control/video/h264_depacketizer.hpp"
#include "remote_control/video/video_threads.hpp"
#include "support/diagnostic.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::SteadyClock;

const support::Logger& controller_video_log() {
  // Built on the first call and kept for the life of the process; initialization of a local static
  // is thread-safe, so the receive and decoder threads may both get here first.
  static const support::Logger l = support::logger("velmar_lib::remote_control::controller_video_runtime");
  return l;
}

namespace {

const support::Logger& log() { return controller_video_log(); }

std::string duration_text(std::chrono::nanoseconds d) { return support::diag_duration(d); }

}  // namespace

// ---- stages, failures, errors -----------------------------------------------------------

std::string_view stage_name(ControllerVideoStage stage) {
  switch (stage) {
    case ControllerVideoStage::DecoderInitialization:
      return "DecoderInitialization";
    case ControllerVideoStage::RendererInitialization:
      return "RendererInitialization";
    case ControllerVideoStage::Receive:
      return "Receive";
    case ControllerVideoStage::Decode:
      return "Decode";
    case ControllerVideoStage::Render:
      return "Render";
    case ControllerVideoStage::Present:
      return "Present";
  }
  // Reached only by a value outside the cases above. There is no default label, so the compiler
  // can still warn when a new stage is left out.
  return "Unknown";
}

ControllerVideoFailure controller_video_failure(ControllerVideoStage stage, std::string text) {
  return ControllerVideoFailure{std::move(text), stage};
}
ControllerVideoFailure controller_video_failure_from_codec(ControllerVideoStage stage, const CodecError& error) {
  // Only the display text of the codec error is kept; from here on a failure can be told apart by
  // its stage, not by the kind of codec error.
  return ControllerVideoFailure{display_message(error), stage};
}

std::string controller_video_error_to_string(const ControllerVideoError& e) {
  using E = ControllerVideoError;
  // The last branch takes whatever the tests above it did not name, which is meant for
  // WorkerPanicked. A new error kind without its own branch compiles and gets the panic text, here
  // and in diagnostic_form.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::InvalidDimensions>) {
          return fmt::format("Controller 视频尺寸必须是非零偶数，实际为 {}x{}", v.width, v.height);
        } else if constexpr (std::is_same_v<T, E::InvalidFrameRate>) {
          return fmt::format("Controller 视频帧率无效: {}", v.value);
        } else if constexpr (std::is_same_v<T, E::InvalidPresentationFrameRate>) {
          return fmt::format("Controller presentation frame rate {} must be within 1-{}", v.actual, v.maximum);
        } else if constexpr (std::is_same_v<T, E::InvalidRtpLateness>) {
          return fmt::format("Controller RTP 最大延迟包数无效: {}", v.max_late_packets);
        } else if constexpr (std::is_same_v<T, E::InvalidRtpDelay>) {
          return "Controller RTP 最大延迟时间无效: " + duration_text(v.value);
        } else if constexpr (std::is_same_v<T, E::RuntimeUnavailable>) {
          return "Controller 视频后台任务必须在异步运行时内启动";
        } else if constexpr (std::is_same_v<T, E::ReceiverReportInitialization>) {
          return "Controller RTCP 接收报告初始化失败: " + v.text;
        } else if constexpr (std::is_same_v<T, E::ThreadSpawn>) {
          return "Controller 视频工作线程启动失败: " + v.text;
        } else if constexpr (std::is_same_v<T, E::JoinTask>) {
          return "等待 Controller 视频工作线程失败: " + v.text;
        } else {
          return "Controller 视频工作线程异常终止";
        }
      },
      e.value());
}

std::string diagnostic_form(const ControllerVideoError& e) {
  using E = ControllerVideoError;
  using support::diag_int;
  using support::diag_text;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::InvalidDimensions>) {
          return support::diag_record("InvalidDimensions",
                                      {{"width", diag_int(v.width)}, {"height", diag_int(v.height)}});
        } else if constexpr (std::is_same_v<T, E::InvalidFrameRate>) {
          return support::diag_tuple("InvalidFrameRate", diag_int(v.value));
        } else if constexpr (std::is_same_v<T, E::InvalidPresentationFrameRate>) {
          return support::diag_record("InvalidPresentationFrameRate",
                                      {{"actual", diag_int(v.actual)}, {"maximum", diag_int(v.maximum)}});
        } else if constexpr (std::is_same_v<T, E::InvalidRtpLateness>) {
          return support::diag_record("InvalidRtpLateness", {{"max_late_packets", diag_int(v.max_late_packets)}});
        } else if constexpr (std::is_same_v<T, E::InvalidRtpDelay>) {
          return support::diag_tuple("InvalidRtpDelay", duration_text(v.value));
        } else if constexpr (std::is_same_v<T, E::RuntimeUnavailable>) {
          return "RuntimeUnavailable";
        } else if constexpr (std::is_same_v<T, E::ReceiverReportInitialization>) {
          return support::diag_tuple("ReceiverReportInitialization", diag_text(v.text));
        } else if constexpr (std::is_same_v<T, E::ThreadSpawn>) {
          return support::diag_tuple("ThreadSpawn", diag_text(v.text));
        } else if constexpr (std::is_same_v<T, E::JoinTask>) {
          return support::diag_tuple("JoinTask", diag_text(v.text));
        } else {
          return "WorkerPanicked";
        }
      },
      e.value());
}

// ---- events -----------------------------------------------------------------------------

class ControllerVideoEventChannel {
 public:
  // The watch holds one value, so a new event replaces one that was not read yet. The sequence
  // lets the receiver tell a new event from a mere close, since both change the watch.
  struct Value {
    std::optional<ControllerVideoEvent> event;
    std::uint64_t sequence = 0;  // of the event, not of the watch
    bool closed = false;
  };
  support::Watch<Value> watch{Value{}};
  std::mutex mutex;
  int publishers = 0;

  void publish(ControllerVideoEvent e) {
    // Reading the value, raising the sequence and storing it must be one step: two publishers
    // working from the same old value would lose an event and use its sequence number twice.
    std::lock_guard lock(mutex);
    Value v = watch.get();
    v.event = std::move(e);
    ++v.sequence;
    watch.set(std::move(v));
  }
  void add_publisher() {
    std::lock_guard lock(mutex);
    ++publishers;
  }
  void remove_publisher() {
    std::lock_guard lock(mutex);
    // The last publisher to go closes the channel. The copied value keeps its event and sequence,
    // so an event still unread is delivered before the end is seen.
    if (--publishers == 0) {
      Value v = watch.get();
      v.closed = true;
      watch.set(std::move(v));
    }
  }
};

ControllerVideoEventPublisher::ControllerVideoEventPublisher(std::shared_ptr<ControllerVideoEventChannel> channel)
    : channel_(std::move(channel)) {
  channel_->add_publisher();
}
ControllerVideoEventPublisher::ControllerVideoEventPublisher(const ControllerVideoEventPublisher& other)
    : channel_(other.channel_) {
  // Each copy counts as a publisher of its own, so the channel stays open until the last copy is
  // destroyed. A copy of a moved-from publisher has no channel and counts for nothing.
  if (channel_) channel_->add_publisher();
}
// The count moves along with the pointer: the source is left null, so its destructor takes nothing
// off and the number of publishers stays the same.
ControllerVideoEventPublisher::ControllerVideoEventPublisher(ControllerVideoEventPublisher&& other) noexcept
    : channel_(std::move(other.channel_)) {}
ControllerVideoEventPublisher::~ControllerVideoEventPublisher() {
  if (channel_) channel_->remove_publisher();
}
void ControllerVideoEventPublisher::publish(ControllerVideoEvent event) const {
  if (channel_) channel_->publish(std::move(event));
}

support::Awaitable<std::optional<ControllerVideoEvent>> ControllerVideoEventReceiver::next() {
  // Starts from zero on each call, while seen_ lasts between calls and keeps an event from being
  // returned twice. If sequences 5, 6 and 7 are published between two calls, the next call returns
  // only 7.
  std::uint64_t watch_seen = 0;
  for (;;) {
    auto [value, version] = co_await channel_->watch.changed(watch_seen);
    watch_seen = version;
    // Tested before closed, so the final event published just before the last publisher left still
    // comes out; the call after that returns nullopt.
    if (value.sequence != seen_) {
      seen_ = value.sequence;
      co_return value.event;
    }
    if (value.closed) co_return std::nullopt;
  }
}

std::pair<ControllerVideoEventPublisher, ControllerVideoEventReceiver> make_controller_video_events() {
  auto channel = std::make_shared<ControllerVideoEventChannel>();
  return {ControllerVideoEventPublisher(channel), ControllerVideoEventReceiver(channel)};
}

// ---- controller video task --------------------------------------------------------------

namespace {

constexpr const char* kTrackUpdatesClosed = "视频轨道更新通道已关闭";

// Under the RTP section's lock. An error text ends the receive loop.
std::optional<std::string> apply_track_update(ControllerVideoShared& s) {
  // The version is stored before the value is looked at, so an update is applied once, whatever
  // its outcome. Value and version come from one snapshot and belong together.
  auto [value, version] = s.track_updates->snapshot();
  s.track_updates_seen = version;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* ended = std::get_if<TrackSessionEnded>(&value)) {
    // Tells run_controller_video_task that the text returned here is a normal end, not a failure
    // to pass on to the decode loop.
    s.session_ended = true;
    return ended->reason;
  }
  if (std::holds_alternative<TrackUpdatesClosed>(value)) return std::string(kTrackUpdatesClosed);
  const auto& binding = std::get<std::optional<std::shared_ptr<VideoTrackBinding>>>(value);
  if (binding && *binding) {
    // Made before the binding is touched: if it fails, the old binding and its statistics are
    // still a matching pair. A new track must not go on with the sequence and source state of the
    // old one.
    auto stats = new_receive_statistics(s.random != nullptr ? *s.random : support::system_random());
    if (!stats) return stats.error();
    s.binding = *binding;
    s.statistics = std::move(*stats);
    // The decode loop compares this version on each packet; a change makes it build a new sample
    // builder and wait for a key frame. Taking a track away does not raise it, as no packet can
    // come until the next binding does.
    s.track_version.fetch_add(1);
  } else {
    s.binding.reset();
  }
  return std::nullopt;
}

// Both parameters are taken by value because the coroutine is spawned detached and outlives the
// call that started it. A failed write is only logged, and receiving goes on.
support::Awaitable<void> send_receiver_reports(std::shared_ptr<VideoTrackBinding> binding, ReceiverReport report) {
  std::vector<OutgoingRtcp> list;
  list.emplace_back(std::move(report));
  auto r = co_await binding->write_rtcp(std::move(list));
  if (!r) log()->debug("发送 Controller RR 暂不可用，将等待当前视频轨道: {}", r.error());
}

bool is_closed_update(const TrackUpdate& v) { return std::holds_alternative<TrackUpdatesClosed>(v); }

}  // namespace

// Gives the next media packet of the current track, or an error text that ends receiving. Track
// updates, ended tracks, read failures and sender reports are dealt with inside the loop and never
// reach the caller.
support::Awaitable<std::expected<RtpPacket, std::string>> receive_controller_rtp(
    std::shared_ptr<ControllerVideoShared> shared) {
  auto& s = *shared;
  for (;;) {
    std::shared_ptr<VideoTrackBinding> binding;
    std::uint64_t seen;
    {
      // The lock covers only the copies taken here and is released before any co_await; a
      // std::mutex held across a suspension would block the decode loop, which takes it to request
      // key frames. The local shared_ptr keeps the binding alive during the read.
      std::lock_guard lock(s.rtp_mutex);
      if (s.track_updates->version() != s.track_updates_seen) {
        if (auto error = apply_track_update(s)) co_return std::unexpected(*error);
      }
      binding = s.binding;
      seen = s.track_updates_seen;
    }
    if (!binding) {
      // Waits from the version copied under the lock, so an update that arrived after the lock was
      // released is noticed and not slept through.
      auto [value, version] = co_await s.track_updates->changed(seen);
      if (is_closed_update(value)) co_return std::unexpected(std::string(kTrackUpdatesClosed));
      continue;  // applied at the top
    }
    // The update's wait loses to every packet read: it ends quietly then.
    auto result = co_await (s.track_updates->changed_quietly(seen) || binding->read());
    co_await support::throw_if_cancelled();
    // Index 0 is the track update, index 1 the read. The update itself is applied under the lock
    // at the top of the loop; only a closed watch ends things here.
    if (result.index() == 0) {
      const auto& update = std::get<0>(result);
      if (update && is_closed_update(update->first)) co_return std::unexpected(std::string(kTrackUpdatesClosed));
      continue;
    }
    auto item = std::get<1>(std::move(result));
    if (std::holds_alternative<TrackEnded>(item)) {
      std::lock_guard lock(s.rtp_mutex);
      // A newer binding may have been put in place while this read was ending; only the one that
      // ended may be cleared.
      if (s.binding == binding) s.binding.reset();
      continue;
    }
    if (std::holds_alternative<TrackReadFailure>(item)) continue;
    if (const auto* reports = std::get_if<std::vector<SenderReportInfo>>(&item)) {
      std::lock_guard lock(s.rtp_mutex);
      if (s.binding == binding && s.statistics.media_ssrc) {
        for (const auto& sr : *reports) {
          // A report can cover several sources; only the one whose packets are being counted may
          // feed the receiver reports.
          if (sr.ssrc != *s.statistics.media_ssrc) continue;
          // Keeps the middle 32 bits of the 64-bit NTP time, the form a receiver report sends
          // back: 0x1234567890ABCDEF shifted by 16 and cut to 32 bits gives 0x567890AB. The
          // arrival time is stored with it so that the delay since that report can be worked out.
          s.statistics.last_sender_report = std::uint32_t(sr.ntp_timestamp >> 16);
          s.statistics.last_sender_report_arrival = SteadyClock::now();
        }
      }
      continue;
    }
    auto packet = std::get<RtpPacket>(std::move(item));
    // fetch_add returns the old value, hence the one added. The log gets the first packet and then
    // one line per 3000.
    const std::uint64_t count = s.rtp_packet_count.fetch_add(1) + 1;
    if (count == 1) {
      log()->warn("远程视频阶段: role=controller stage=first_rtp_received sequence={} timestamp={}",
                  packet.sequence_number, packet.timestamp);
    } else if (count % 3000 == 0) {
      log()->warn("远程视频阶段: role=controller stage=rtp_progress packets={} sequence={} timestamp={}", count,
                  packet.sequence_number, packet.timestamp);
    }
    std::optional<ReceiverReport> report;
    {
      std::lock_guard lock(s.rtp_mutex);
      // Counting such a packet would mix the old track's sequence numbers into the new track's
      // statistics, and passing it on would feed the new sample builder with old data.
      if (s.binding != binding) continue;  // from a binding that was replaced meanwhile
      report = update_receive_statistics(s.statistics, packet.ssrc, packet.sequence_number, packet.timestamp,
                                         SteadyClock::now());
    }
    if (report) {
      const auto ex = co_await asio::this_coro::executor;
      // Sent on the side, so that a slow RTCP write does not hold back the packet already in hand.
      support::spawn_detached(ex, send_receiver_reports(binding, std::move(*report)));
    }
    co_return packet;
  }
}

support::Awaitable<void> run_controller_video_task(std::shared_ptr<ControllerVideoShared> shared,
                                                   std::shared_ptr<StopSignal> stop) {
  // The task is the channel's only sender: when it ends, however it ends, the decode loop sees
  // the end of the stream after the items already queued.
  struct CloseOnExit {
    std::shared_ptr<ControllerPacketChannel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{shared->packets};
  // The version is read before the value. A stop raised between the two lines is caught by the
  // test below; one raised later changes the version and ends the waits in the loop.
  const std::uint64_t stop_seen = stop->version();
  if (stop->get()) co_return;
  // Lives outside the loop because it carries its state from one packet to the next.
  PictureHandOver hand_over;
  for (;;) {
    if (shared->packets->is_closed()) co_return;  // the decode loop has gone
    // The stop signal's wait loses to every packet, here and at the send: it ends quietly then.
    auto received = co_await (stop->changed_quietly(stop_seen) || receive_controller_rtp(shared));
    co_await support::throw_if_cancelled();
    if (received.index() == 0) co_return;
    auto result = std::get<1>(std::move(received));
    const bool failed = !result.has_value();
    // The session ended without error: the video ends with it, the stream's end after what is
    // queued, and nothing failed.
    if (failed && shared->session_ended) {
      log()->info("远程视频阶段: role=controller stage=session_ended reason={}", result.error());
      co_return;
    }
    // Must be asked before the packet is moved into the item. A failure always wakes the decode
    // loop and skips the question, as there is no packet to look at.
    const bool wake = failed || hand_over.wakes(*result);
    ControllerPacketItem item =
        failed ? ControllerPacketItem(std::move(result.error())) : ControllerPacketItem(std::move(*result));
    auto sent = co_await (stop->changed_quietly(stop_seen) || shared->packets->send(std::move(item), wake));
    co_await support::throw_if_cancelled();
    // Ends on a stop, or when the channel did not take the item.
    if (sent.index() == 0 || !std::get<1>(sent)) co_return;
    // The error text is the last item: the decode loop turns it into a Receive failure, and the
    // channel closes behind it.
    if (failed) co_return;
  }
}

// ---- decoder thread ---------------------------------------------------------------------

void run_h264_decoder_thread(DecoderThreadCaptures captures) {
  // A counted copy of its own: the loop's publisher is moved away and destroyed with the loop, and
  // without this one the channel would close before the final event. If the loop throws, no final
  // event is published and the receiver sees only the close.
  const std::optional<ControllerVideoEventPublisher> final_events = captures.events;
  // The first failure wins: each later step runs only while this is empty, and all paths meet at
  // the single report at the end.
  std::optional<ControllerVideoFailure> failure;
  const auto& cfg = captures.config;
  BgraFrameBuffer buffer;
  if (cfg.width == 0 || cfg.height == 0 || cfg.width % 2 != 0 || cfg.height % 2 != 0) {
    failure = controller_video_failure_from_codec(ControllerVideoStage::DecoderInitialization,
                                                  CodecError::InvalidFrameDimensions{cfg.width, cfg.height});
  } else if (cfg.frame_rate == 0) {
    failure = controller_video_failure_from_codec(ControllerVideoStage::DecoderInitialization,
                                                  CodecError::InvalidDecoderParameters{0});
  }
  std::optional<H264DecoderSession> session;
  if (!failure) {
    auto opened = open_h264_decoder(cfg.width, cfg.height, cfg.frame_rate, cfg.max_pixels);
    if (!opened) {
      failure = controller_video_failure_from_codec(ControllerVideoStage::DecoderInitialization, opened.error());
    } else {
      session.emplace(std::move(*opened));
    }
  }
  if (!failure) {
    // Multiplied in 64 bits so that the product cannot wrap: 65536 x 65536 would be 0 in 32 bits
    // and pass the limit. The smaller of the configured and the fixed limit applies.
    bool allocated = std::uint64_t(cfg.width) * cfg.height <= std::min(cfg.max_pixels, kMaxDecodedPixels);
    if (allocated) {
      try {
        // Four bytes per BGRA pixel, so 1920x1080 takes 8294400 bytes.
        buffer.bytes.assign(std::size_t(cfg.width) * cfg.height * 4, 0);
        buffer.width = cfg.width;
        buffer.height = cfg.height;
      } catch (const std::bad_alloc&) {
        allocated = false;
      }
    }
    if (!allocated) {
      // The decode loop, which otherwise closes the decoder when it ends, is never started on this
      // path.
      session->close();
      failure = controller_video_failure_from_codec(ControllerVideoStage::RendererInitialization,
                                                    CodecError::FrameTooLarge{cfg.width, cfg.height});
    }
  }
  if (!failure) {
    // The loop runs on this thread; the run time's threads only hand over wake-ups.
    asio::io_context io(1);
    // The loop gets only a pointer to the buffer, which therefore has to stay in this function's
    // scope until io.run() has returned. Everything else is moved in and released with the loop.
    DecodeLoopInputs inputs{std::move(*session),
                            &buffer,
                            std::move(captures.sink),
                            std::move(captures.shared),
                            std::move(captures.stop),
                            std::move(captures.events),
                            cfg};
    session.reset();
    // The future holds the loop's result or its exception. io.run() returns once the coroutine has
    // ended and no work is left, so get() does not wait.
    auto done = asio::co_spawn(io, run_h264_decode_loop(std::move(inputs)), asio::use_future);
    io.run();
    auto result = done.get();  // an exception from the loop leaves the thread as a panic
    if (!result) failure = std::move(result.error());
  }
  // The pixels and the shared handles are let go before the final event, so whoever receives it
  // does not find this thread still holding them. After a run of the loop most are already moved
  // out; after a failed start this is where they go.
  buffer = BgraFrameBuffer{};
  captures.sink.reset();
  captures.events.reset();
  captures.stop.reset();
  captures.shared.reset();
  if (failure) {
    log()->error("远程视频阶段: role=controller stage={} error={}", stage_name(failure->stage), failure->message);
    if (final_events) final_events->publish(ControllerVideoFailed{failure->stage, failure->message});
  } else if (final_events) {
    final_events->publish(ControllerVideoStopped{});
  }
}

// ---- runtime ----------------------------------------------------------------------------

namespace {

std::optional<support::Executor> video_receive_executor() {
  // Started on first use and shared by all later runtimes in the process. The result is kept
  // either way: if the start fails once, later calls get the same nullopt.
  static const std::optional<support::Executor> executor = start_lasting_executor("remote-video-rx");
  return executor;
}

}  // namespace

std::expected<ControllerVideoRuntime, ControllerVideoError> start_controller_video_runtime(support::Runtime& runtime,
                                                                                           ControllerVideoInputs in) {
  auto& random = in.random != nullptr ? *in.random : support::system_random();
  auto statistics = new_receive_statistics(random);
  if (!statistics) return std::unexpected(ControllerVideoError::ReceiverReportInitialization{statistics.error()});
  const auto& cfg = in.config;
  if (cfg.width == 0 || cfg.height == 0 || cfg.width % 2 != 0 || cfg.height % 2 != 0) {
    return std::unexpected(ControllerVideoError::InvalidDimensions{cfg.width, cfg.height});
  }
  if (cfg.frame_rate == 0 || cfg.frame_rate > kMaxControllerFrameRate) {
    return std::unexpected(ControllerVideoError::InvalidFrameRate{cfg.frame_rate});
  }
  if (cfg.presentation_frame_rate &&
      (*cfg.presentation_frame_rate == 0 || *cfg.presentation_frame_rate > kMaxPresentationFrameRate)) {
    return std::unexpected(
        ControllerVideoError::InvalidPresentationFrameRate{*cfg.presentation_frame_rate, kMaxPresentationFrameRate});
  }
  if (cfg.rtp_max_late_packets == 0) return std::unexpected(ControllerVideoError::InvalidRtpLateness{0});
  // Both ends are allowed: 1 ms and 30 s pass, 0 ms and 30001 ms do not.
  if (cfg.rtp_max_delay < std::chrono::milliseconds(1) || cfg.rtp_max_delay > std::chrono::seconds(30)) {
    return std::unexpected(ControllerVideoError::InvalidRtpDelay{cfg.rtp_max_delay});
  }
  // The call has to come from a thread that is running the runtime's io_context at that moment.
  if (!runtime.io().get_executor().running_in_this_thread()) {
    return std::unexpected(ControllerVideoError::RuntimeUnavailable{});
  }
  auto stop = std::make_shared<StopSignal>(false);
  auto [publisher, receiver] = make_controller_video_events();
  auto shared = std::make_shared<ControllerVideoShared>();
  shared->track_updates = in.track_updates ? in.track_updates : std::make_shared<TrackUpdateWatch>(TrackUpdate{});
  shared->statistics = std::move(*statistics);
  shared->random = in.random;
  shared->packets = std::make_shared<ControllerPacketChannel>(kControllerPacketChannelCapacity);
  shared->media_stall_notices = std::move(in.media_stall_notices);

  auto receive_executor = video_receive_executor();
  if (!receive_executor) return std::unexpected(ControllerVideoError::ThreadSpawn{"远程视频接收线程不可用"});
  // Made before anything is started: if the thread cannot be created below, leaving this function
  // destroys rt, whose destructor raises the stop signal and so ends the receive task already
  // spawned.
  ControllerVideoRuntime rt(runtime, stop, std::move(receiver), shared);
  rt.task_ = support::spawn(*receive_executor, run_controller_video_task(shared, stop));
  // Both flags are shared with the thread, so they stay valid for whichever side lasts longer,
  // even when the runtime gives up waiting.
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<support::ThreadEnded>(false);
  DecoderThreadCaptures captures{std::move(in.sink), cfg, shared, stop, std::move(publisher)};
  try {
    std::jthread thread([captures = std::move(captures), panicked, ended]() mutable {
      // Declared first in the thread's body, so it is destroyed last, after the decoder work and
      // the catch below.
      support::ThreadEndMark mark(ended);
      const std::string name(kControllerVideoThreadName.substr(0, 15));  // the kernel keeps 15 bytes
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        run_h264_decoder_thread(std::move(captures));
      } catch (...) {
        panicked->store(true);
      }
    });
    rt.worker_.emplace(ControllerVideoRuntime::Worker{std::move(thread), panicked, ended});
  } catch (const std::system_error& e) {
    return std::unexpected(ControllerVideoError::ThreadSpawn{e.what()});
  }
  return rt;
}

void ControllerVideoRuntime::signal_stop() {
  // The test matters for a moved-from runtime: start_controller_video_runtime moves its local
  // object into the result and then destroys it, and a null stop_ keeps that destructor from
  // stopping the runtime just handed out.
  if (stop_) stop_->set(true);
}

ControllerVideoRuntime::~ControllerVideoRuntime() {
  signal_stop();
  // A moved-from optional still has a value, so the ended pointer is tested as well. The wait has
  // a limit here, whereas the destructor of a std::jthread would join without one.
  if (worker_ && worker_->ended)
    (void)support::join_or_let_go(worker_->thread, *worker_->ended, kControllerVideoStopLimit);
}

support::Awaitable<std::optional<ControllerVideoEvent>> ControllerVideoRuntime::next_controller_video_event() {
  return events_.next();
}

// Not a coroutine: the limit is passed on as a plain value.
support::Awaitable<std::expected<void, ControllerVideoError>> ControllerVideoRuntime::stop_controller_video_runtime() {
  return stop_controller_video_runtime(kControllerVideoStopLimit);
}

support::Awaitable<std::expected<void, ControllerVideoError>> ControllerVideoRuntime::stop_controller_video_runtime(
    support::SteadyClock::duration limit) {
  signal_stop();
  // Already stopped, or never given a thread: a repeated stop succeeds at once and does not report
  // an earlier failure again.
  if (!worker_) co_return std::expected<void, ControllerVideoError>{};
  auto worker = std::move(*worker_);
  // Cleared before the wait, so neither a second stop nor the destructor tries to join the same
  // thread, even if this wait runs out of time.
  worker_.reset();
  // The join goes through the blocking pool, so the coroutine suspends and its own thread stays
  // free for other work.
  auto joined = co_await support::join_within(runtime_->blocking_pool(), std::move(worker.thread), worker.ended, limit);
  if (!joined) co_return std::unexpected(ControllerVideoError::JoinTask{joined.error().text});
  // Looked at only after a successful join, when the thread can no longer change it.
  if (worker.panicked->load()) co_return std::unexpected(ControllerVideoError::WorkerPanicked{});
  co_return std::expected<void, ControllerVideoError>{};
}

}  // namespace velmar::remote_control
