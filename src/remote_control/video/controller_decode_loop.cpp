// The controller's decode loop: packets from the video task to access units, the decoder, the
// conversion and the frame store, with the key frame, stall and loss timers beside them.

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/h264_depacketizer.hpp"
#include "support/diagnostic.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::SteadyClock;

namespace {

const support::Logger& log() { return controller_video_log(); }

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Packets that may arrive after a gap before it is given up. The transport's jitterbuffer
// already puts packets in order, so a gap that reaches us is almost always a real loss.
constexpr std::uint16_t kReorderPackets = 32;

void saturating_increment(std::uint64_t& v) {
  if (v != kU64Max) ++v;
}

}  // namespace

// ---- decode loop ------------------------------------------------------------------------

namespace {

struct TimerFired {};
struct EndOfStream {};
using Wake = std::variant<TimerFired, ControllerPacketItem, EndOfStream>;

bool stop_requested(const StopSignal& stop, std::uint64_t seen) {
  auto [value, version] = stop.snapshot();
  return value || version != seen;
}

// The next packet item, the deadline, or the end (stop signal changed, channel closed).
support::Awaitable<Wake> wait_step(ControllerVideoShared& shared, StopSignal& stop, std::uint64_t stop_seen,
                                   std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    if (stop_requested(stop, stop_seen)) co_return EndOfStream{};
    if (deadline && SteadyClock::now() >= *deadline) co_return TimerFired{};
    if (auto item = shared.packets->try_receive()) co_return std::move(*item);
    if (shared.packets->is_closed()) co_return EndOfStream{};
    // Every branch ends quietly when another one wins (once per packet): a cancellation of the
    // loop itself still ends it below.
    if (deadline) {
      support::Timer timer(co_await asio::this_coro::executor);
      timer.expires_at(*deadline);
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.changed_quietly(stop_seen) ||
                shared.packets->readable_quietly());
    } else {
      co_await (stop.changed_quietly(stop_seen) || shared.packets->readable_quietly());
    }
    co_await support::throw_if_cancelled();
  }
}

support::Awaitable<std::expected<void, std::string>> send_picture_loss_indication(ControllerVideoShared& shared) {
  std::shared_ptr<VideoTrackBinding> binding;
  std::optional<std::uint32_t> remote;
  std::uint32_t local = 0;
  {
    std::lock_guard lock(shared.rtp_mutex);
    binding = shared.binding;
    remote = shared.statistics.media_ssrc;
    local = shared.statistics.local_ssrc;
  }
  if (!binding || !remote) co_return std::expected<void, std::string>{};
  std::vector<OutgoingRtcp> list;
  list.emplace_back(PictureLossIndication{local, *remote});
  auto written = co_await binding->write_rtcp(std::move(list));
  if (!written) co_return std::unexpected("请求远端视频关键帧失败: " + written.error());
  co_return std::expected<void, std::string>{};
}

support::Awaitable<bool> request_remote_keyframe(ControllerVideoShared& shared, std::string_view trigger) {
  auto sent = co_await send_picture_loss_indication(shared);
  if (!sent) {
    log()->warn("远程视频关键帧请求暂不可用，将继续等待 RTP 并重试: trigger={} error={}", trigger, sent.error());
    co_return false;
  }
  co_return true;
}

struct LoopCounters {
  std::uint64_t rtp_packets = 0, access_units = 0, decoder_inputs = 0, decoder_outputs = 0, presented_frames = 0;
};

class DecodeLoop {
 public:
  explicit DecodeLoop(DecodeLoopInputs& in)
      : in_(in), shared_(*in.shared), stop_(*in.stop), stop_seen_(in.stop->version()), builder_(make_builder()) {}

  support::Awaitable<std::expected<void, ControllerVideoFailure>> run() {
    track_version_ = shared_.track_version.load();
    keyframe_deadline_ = SteadyClock::now();
    last_metrics_ = SteadyClock::now();
    if (in_.config.presentation_frame_rate && *in_.config.presentation_frame_rate > 0) {
      interval_ = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(1.0 / double(*in_.config.presentation_frame_rate)));
    }
    for (;;) {
      const auto deadline = waiting_ ? keyframe_deadline_ : stall_deadline_;
      auto wake = co_await wait_step(shared_, stop_, stop_seen_, deadline);
      if (std::holds_alternative<EndOfStream>(wake)) co_return std::expected<void, ControllerVideoFailure>{};
      if (std::holds_alternative<TimerFired>(wake)) {
        if (waiting_) {
          const bool sent = co_await request_remote_keyframe(shared_, "waiting_for_keyframe");
          keyframe_deadline_ = SteadyClock::now() + std::chrono::seconds(1);
          if (auto f = co_await media_stall_check(); !f) co_return std::unexpected(f.error());
          log()->warn(
              "远程视频阶段: role=controller stage=keyframe_requested trigger=timer sent={} rtp_packets={} "
              "access_units={} decoded={} presented={}",
              sent, c_.rtp_packets, c_.access_units, c_.decoder_outputs, c_.presented_frames);
        } else {
          const bool sent = co_await request_remote_keyframe(shared_, "packet_stall");
          stall_deadline_ = SteadyClock::now() + std::chrono::seconds(1);
          if (auto f = co_await media_stall_check(); !f) co_return std::unexpected(f.error());
          log()->warn(
              "远程视频阶段: role=controller stage=keyframe_requested trigger=stall sent={} rtp_packets={} "
              "access_units={} decoded={} presented={}",
              sent, c_.rtp_packets, c_.access_units, c_.decoder_outputs, c_.presented_frames);
        }
        continue;
      }
      auto& item = std::get<ControllerPacketItem>(wake);
      if (auto* text = std::get_if<std::string>(&item)) {
        co_return std::unexpected(controller_video_failure(ControllerVideoStage::Receive, *text));
      }
      auto step = co_await on_packet(std::get<RtpPacket>(std::move(item)));
      shared_.decoded_packets.fetch_add(1);
      if (!step) co_return std::unexpected(step.error());
      if (!*step) co_return std::expected<void, ControllerVideoFailure>{};  // stopped while presenting
    }
  }

 private:
  H264SampleBuilder make_builder() const {
    return H264SampleBuilder(in_.config.rtp_max_late_packets, h264_delay_ticks(in_.config.rtp_max_delay),
                             kReorderPackets);
  }

  support::Awaitable<std::expected<void, ControllerVideoFailure>> media_stall_check() {
    if (!last_packet_ || stall_notice_sent_ || SteadyClock::now() - *last_packet_ < std::chrono::seconds(4)) {
      co_return std::expected<void, ControllerVideoFailure>{};
    }
    if (shared_.media_stall_notices && !shared_.media_stall_notices()) {
      co_return std::unexpected(controller_video_failure(ControllerVideoStage::Receive, "信令媒体停流通知通道已关闭"));
    }
    stall_notice_sent_ = true;
    co_return std::expected<void, ControllerVideoFailure>{};
  }

  // true: go on; false: the loop ends without error.
  support::Awaitable<std::expected<bool, ControllerVideoFailure>> on_packet(RtpPacket packet) {
    const auto now = SteadyClock::now();
    saturating_increment(c_.rtp_packets);
    if (c_.rtp_packets == 1 && waiting_) keyframe_deadline_ = now + in_.config.rtp_max_delay;
    if (now - last_metrics_ >= std::chrono::seconds(1)) {
      publish(ControllerVideoMetrics{packet.timestamp, c_.rtp_packets, c_.access_units, c_.decoder_inputs,
                                     c_.decoder_outputs, c_.presented_frames});
      last_metrics_ = now;
    }
    stall_deadline_ = now + std::chrono::seconds(1);
    last_packet_ = now;
    stall_notice_sent_ = false;
    const std::uint64_t version = shared_.track_version.load();
    if (version != track_version_) {
      builder_ = make_builder();
      oversized_seen_ = 0;
      track_version_ = version;
      waiting_ = true;
      keyframe_deadline_ = now + in_.config.rtp_max_delay;
    } else if (waiting_ && !keyframe_deadline_) {
      keyframe_deadline_ = now + in_.config.rtp_max_delay;
    }
    builder_.push(std::move(packet));
    while (auto sample = builder_.pop()) {
      auto step = co_await on_access_unit(std::move(*sample));
      if (!step || !*step) co_return step;
    }
    // A frame that never ended was given up: the pictures after it need a fresh key frame,
    // and none may come out of the builder for a while to carry the loss.
    if (builder_.oversized_frames() != oversized_seen_) {
      oversized_seen_ = builder_.oversized_frames();
      co_await request_keyframe_after_loss("oversized_frame", kMaxFramePackets);
    }
    co_return true;
  }

  // At most one request a second, however many losses.
  support::Awaitable<void> request_keyframe_after_loss(std::string_view trigger, std::uint64_t dropped) {
    const auto now = SteadyClock::now();
    if (loss_request_deadline_ && now < *loss_request_deadline_) co_return;
    const bool sent = co_await request_remote_keyframe(shared_, trigger);
    loss_request_deadline_ = now + std::chrono::seconds(1);
    log()->warn("远程视频阶段: role=controller stage=keyframe_requested trigger={} dropped_packets={} sent={}", trigger,
                dropped, sent);
  }

  support::Awaitable<std::expected<bool, ControllerVideoFailure>> on_access_unit(H264Sample sample) {
    std::vector<std::uint8_t> bytes = std::move(sample.data);
    const std::uint16_t dropped = sample.prev_dropped_packets > sample.prev_padding_packets
                                      ? std::uint16_t(sample.prev_dropped_packets - sample.prev_padding_packets)
                                      : std::uint16_t{0};
    const bool idr = is_idr_access_unit(bytes);
    saturating_increment(c_.access_units);
    auto sets = extract_parameter_sets(bytes);
    if (has_parameter_sets(sets)) parameter_sets_ = std::move(sets);
    if (idr && !has_parameter_sets(bytes) && parameter_sets_) {
      std::vector<std::uint8_t> prefixed = *parameter_sets_;
      prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
      bytes = std::move(prefixed);
    }
    // A key frame with pieces missing decodes, but the first picture waits for a whole one.
    const bool complete = idr && has_parameter_sets(bytes) && !sample.damaged;
    if (waiting_) {
      if (!complete) {
        const auto now = SteadyClock::now();
        if (!keyframe_deadline_ || now >= *keyframe_deadline_) {
          const bool sent = co_await request_remote_keyframe(shared_, "incomplete_access_unit");
          keyframe_deadline_ = now + std::chrono::seconds(1);
          log()->warn(
              "远程视频阶段: role=controller stage=keyframe_requested timestamp={} complete={} has_sps={} has_pps={} "
              "sent={}",
              sample.timestamp, complete, contains_nal_unit(bytes, 7), contains_nal_unit(bytes, 8), sent);
        }
        co_return true;
      }
      waiting_ = false;
      keyframe_deadline_.reset();
      if (!first_keyframe_logged_) {
        first_keyframe_logged_ = true;
        log()->warn(
            "远程视频阶段: role=controller stage=first_keyframe_received timestamp={} access_unit_bytes={} complete={} "
            "has_sps={} has_pps={} has_idr={}",
            sample.timestamp, bytes.size(), complete, contains_nal_unit(bytes, 7), contains_nal_unit(bytes, 8), idr);
      }
    } else if (dropped > 0 && (!idr || sample.damaged)) {
      // What retransmission could not repair: the picture goes on (the decoder conceals what is
      // missing) and a fresh keyframe clears the damage before the host's next periodic one.
      co_await request_keyframe_after_loss("packet_loss", dropped);
    }
    if (dropped > 0 || sample.damaged)
      damaged_since_key_ = true;
    else if (idr)
      damaged_since_key_ = false;
    saturating_increment(c_.decoder_inputs);
    // A picture that would come over the presentation rate is decoded (the stream refers to it)
    // but not converted: at 30 frames a second and 5 shown, most are only counted.
    auto decoded = in_.session.decode_access_unit(bytes, [this] { return !over_presentation_rate(); });
    if (!decoded && damaged_since_key_) {
      // Input broken by loss that the decoder refuses: skip it until a key frame repairs the
      // picture, instead of ending the video.
      log()->warn("远程视频阶段: role=controller stage=damaged_access_unit_skipped timestamp={} error={}",
                  sample.timestamp, display_message(decoded.error()));
      co_await request_keyframe_after_loss("undecodable_after_loss", dropped);
      co_return true;
    }
    if (!decoded)
      co_return std::unexpected(controller_video_failure_from_codec(ControllerVideoStage::Decode, decoded.error()));
    if (!decoded->has_value()) {
      log()->debug("远程视频阶段: role=controller stage=decoder_need_more_input timestamp={} access_unit_bytes={}",
                   sample.timestamp, bytes.size());
      co_return true;
    }
    saturating_increment(c_.decoder_outputs);
    co_return co_await on_frame(std::move(**decoded), sample.timestamp, dropped);
  }

  // A picture now would come sooner than the presentation rate allows.
  bool over_presentation_rate(SteadyClock::time_point now = SteadyClock::now()) const {
    return interval_ && next_presentation_ && now < *next_presentation_;
  }

  support::Awaitable<std::expected<bool, ControllerVideoFailure>> on_frame(DecodedNv12Frame frame,
                                                                           std::uint32_t timestamp,
                                                                           std::uint16_t dropped) {
    auto& buffer = *in_.buffer;
    // The stream's size leads: a display switch on the host changes it, and the picture follows.
    if (frame.width != buffer.width || frame.height != buffer.height) {
      if (std::uint64_t(frame.width) * frame.height >= (std::uint64_t{1} << 62)) {
        co_return std::unexpected(controller_video_failure_from_codec(
            ControllerVideoStage::Render, CodecError::FrameTooLarge{frame.width, frame.height}));
      }
      log()->warn("远程视频阶段: role=controller stage=frame_size_changed size={}x{} previous={}x{}", frame.width,
                  frame.height, buffer.width, buffer.height);
      buffer.width = frame.width;
      buffer.height = frame.height;
      buffer.bytes.assign(std::size_t(frame.width) * frame.height * 4, 0);
      shown_.reset();
    }
    if (frame.nv12.empty()) co_return true;  // not converted: over the presentation rate
    // The picture on screen again (a still host repeats its last one): nothing to convert,
    // store or announce, and it does not count as presented.
    if (shown_ && shown_->row_stride == frame.row_stride && shown_->row_count == frame.row_count &&
        shown_->nv12 == frame.nv12)
      co_return true;
    const auto now = SteadyClock::now();
    if (interval_) {
      if (over_presentation_rate(now)) co_return true;
      next_presentation_ = now + *interval_;
    }
    const auto render_start = SteadyClock::now();
    auto converted = convert_nv12_to_bgra(frame.nv12, frame.row_stride, frame.row_count, buffer);
    if (!converted)
      co_return std::unexpected(controller_video_failure_from_codec(ControllerVideoStage::Render, converted.error()));
    const auto render_duration = SteadyClock::now() - render_start;
    const auto present_start = SteadyClock::now();
    if (stop_requested(stop_, stop_seen_)) co_return false;
    // The store keeps the converted rows as its copy and hands back its previous buffer.
    auto presented = in_.sink->present_owned_video_frame(buffer.bytes, buffer.width, buffer.height, buffer.width * 4);
    // The present runs on this thread to its end; a stop raised meanwhile still wins.
    if (stop_requested(stop_, stop_seen_)) co_return false;
    if (!presented)
      co_return std::unexpected(controller_video_failure(ControllerVideoStage::Present, presented.error()));
    saturating_increment(c_.presented_frames);
    if (c_.presented_frames % 10 == 0) {
      log()->warn("远程视频阶段: role=controller stage=frame_render_progress frames={} timestamp={} dropped_packets={}",
                  c_.presented_frames, timestamp, dropped);
    }
    ControllerVideoFramePresented event;
    event.decode_duration = frame.decode_duration;
    event.render_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(render_duration);
    event.present_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - present_start);
    event.presented_frames = c_.presented_frames;
    event.bgra_bytes = converted->bgra_bytes;
    event.nonzero_bgra_bytes = converted->nonzero_bytes;
    event.rtp_timestamp = timestamp;
    event.width = buffer.width;
    event.height = buffer.height;
    event.dropped_packets = dropped;
    publish(event);
    shown_ = std::move(frame);
    co_return true;
  }

  void publish(ControllerVideoEvent e) {
    if (in_.events) in_.events->publish(std::move(e));
  }

  DecodeLoopInputs& in_;
  ControllerVideoShared& shared_;
  StopSignal& stop_;
  std::uint64_t stop_seen_;
  H264SampleBuilder builder_;
  bool waiting_ = true;
  bool first_keyframe_logged_ = false;
  bool damaged_since_key_ = false;  // a loss reached the decoder since the last whole key frame
  std::optional<SteadyClock::time_point> keyframe_deadline_, stall_deadline_, last_packet_, loss_request_deadline_;
  std::uint64_t oversized_seen_ = 0;
  bool stall_notice_sent_ = false;
  std::uint64_t track_version_ = 0;
  std::optional<std::vector<std::uint8_t>> parameter_sets_;
  std::optional<DecodedNv12Frame> shown_;  // the decoded picture last presented
  LoopCounters c_;
  SteadyClock::time_point last_metrics_;
  std::optional<SteadyClock::duration> interval_;
  std::optional<SteadyClock::time_point> next_presentation_;
};

}  // namespace

support::Awaitable<std::expected<void, ControllerVideoFailure>> run_h264_decode_loop(DecodeLoopInputs inputs) {
  // When the loop ends, for any reason: the channel closes (the task stops reading), the
  // session's picture leaves the store and the decoder closes.
  struct Release {
    DecodeLoopInputs& in;
    ~Release() {
      if (in.shared && in.shared->packets) in.shared->packets->close();
      if (in.sink) {
        in.sink->release_session_frame();
        in.sink.reset();
      }
      in.session.close();
    }
  } release{inputs};
  DecodeLoop loop(inputs);
  co_return co_await loop.run();
}

}  // namespace velmar::remote_control
