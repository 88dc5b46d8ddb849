#pragma once
// H.264 byte-stream forms (Annex B, AVCC, the avcC record), the RTP payloader of the outgoing
// track "remote-screen-stream", the track and its shared holder, and the writer that sends one
// encoded picture as paced RTP packets.
//
// Payloader contract (what a receiver's depacketizer can rely on): every packet has payload
// type 102, the track's SSRC, sequence numbers rising by one per packet, and the timestamp of
// its picture on the 90 kHz clock; a NAL unit that fits goes out whole (single NAL unit
// packet), a larger one as FU-A fragments (packetization mode 1); no STAP-A; the marker bit is
// set on the last packet of each picture. Whole packets never exceed kRtpMtu bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/transport/media_track.hpp"
#include "support/async.hpp"
#include "support/guarded.hpp"
#include "support/random.hpp"

namespace velmar::remote_control {

enum class H264BitstreamFormat : std::uint8_t { AnnexB = 0, Avcc = 1, Unknown = 2 };
std::string_view display_name(H264BitstreamFormat format);

using NalUnits = std::vector<std::span<const std::uint8_t>>;

struct StartCode {
  std::size_t position = 0;
  std::size_t length = 0;  // 3 or 4
  friend bool operator==(const StartCode&, const StartCode&) = default;
};

H264BitstreamFormat detect_h264_bitstream_format(std::span<const std::uint8_t> bytes);
// First start code at or after `start`, looking at bytes before `end` only.
std::optional<StartCode> find_start_code(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t start);
NalUnits split_annex_b_nal_units(std::span<const std::uint8_t> bytes);
// Nothing when a length prefix is zero or runs past the end, or when no unit is found.
std::optional<NalUnits> split_avcc_nal_units(std::span<const std::uint8_t> bytes);
bool annex_b_contains_idr(std::span<const std::uint8_t> bytes);
// Every SPS then every PPS, each behind 00 00 00 01; nothing without both kinds.
std::optional<std::vector<std::uint8_t>> build_parameter_sets(const NalUnits& units);
std::optional<std::vector<std::uint8_t>> annex_b_parameter_sets(std::span<const std::uint8_t> bytes);
// Annex B, AVCC or an avcC record.
std::optional<std::vector<std::uint8_t>> extract_h264_parameter_sets(std::span<const std::uint8_t> bytes);

inline constexpr std::uint8_t nal_unit_type(std::uint8_t first_byte) { return first_byte & 0x1F; }
inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

class VideoTrackError {
 public:
  enum class Kind {
    Random,
    EmptyFrame,
    InvalidFrameRate,
    UnsupportedBitstream,
    InvalidAnnexB,
    WebRtc,
    TrackStateUnavailable
  };

  static VideoTrackError random(std::string text) { return {Kind::Random, std::move(text)}; }
  static VideoTrackError empty_frame() { return {Kind::EmptyFrame}; }
  static VideoTrackError invalid_frame_rate(std::uint32_t rate) {
    VideoTrackError e{Kind::InvalidFrameRate};
    e.frame_rate_ = rate;
    return e;
  }
  static VideoTrackError unsupported_bitstream(H264BitstreamFormat f) {
    VideoTrackError e{Kind::UnsupportedBitstream};
    e.format_ = f;
    return e;
  }
  static VideoTrackError invalid_annex_b() { return {Kind::InvalidAnnexB}; }
  static VideoTrackError web_rtc(std::string text) { return {Kind::WebRtc, std::move(text)}; }
  static VideoTrackError track_state_unavailable() { return {Kind::TrackStateUnavailable}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint32_t frame_rate() const { return frame_rate_; }
  H264BitstreamFormat format() const { return format_; }
  friend bool operator==(const VideoTrackError&, const VideoTrackError&) = default;

 private:
  VideoTrackError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint32_t frame_rate_ = 0;
  H264BitstreamFormat format_ = H264BitstreamFormat::Unknown;
};
std::string display_message(const VideoTrackError& e);
std::string diagnostic_form(const VideoTrackError& e);

inline constexpr std::size_t kRtpMtu = 1200;
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint32_t kH264RtpClockRate = 90'000;

// RFC 6184 payloader of one stream. Not thread-safe; the track guards it.
class H264RtpPayloader {
 public:
  H264RtpPayloader(std::uint32_t ssrc, std::uint16_t first_sequence, std::uint32_t first_timestamp)
      : ssrc_(ssrc), sequence_(first_sequence), timestamp_(first_timestamp) {}

  // Packets of one Annex B access unit, all with the current timestamp; then the timestamp
  // advances by `samples`. Bytes before the first start code are ignored; an access unit
  // without any NAL unit gives no packets (the timestamp still advances).
  std::vector<RtpPacket> packetize(std::span<const std::uint8_t> access_unit, std::uint32_t samples);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t next_timestamp() const { return timestamp_; }
  void set_next_timestamp(std::uint32_t timestamp) { timestamp_ = timestamp; }

 private:
  RtpPacket make_packet(std::vector<std::uint8_t> payload);
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
};

// The outgoing H.264 track: a write lock held for a whole frame, the payloader behind its
// own lock, and the transport's packet writer.
class HostVideoTrack {
 public:
  // SSRC, first sequence number and first timestamp are drawn from `random`; an SSRC of 0 becomes 1.
  static std::shared_ptr<HostVideoTrack> create(support::Executor ex, std::shared_ptr<RtpPacketWriter> writer,
                                                support::RandomSource& random);
  // With the SSRC the peer connection announced for its track (0 becomes 1); sequence number and
  // timestamp still start at random values.
  static std::shared_ptr<HostVideoTrack> create_with_ssrc(support::Executor ex, std::shared_ptr<RtpPacketWriter> writer,
                                                          std::uint32_t ssrc, support::RandomSource& random);
  ~HostVideoTrack();

  std::uint32_t ssrc() const { return ssrc_; }
  // Packetises under the payloader lock. A picture that names the instant it was sampled for
  // is stamped that long after the track's previous such picture (RFC 3550: the timestamp is
  // the sampling instant), so frames the worker skipped still pass on the RTP clock; then the
  // timestamp advances by `samples`, as for any picture.
  support::Awaitable<std::vector<RtpPacket>> packetize(
      std::span<const std::uint8_t> access_unit, std::uint32_t samples,
      std::optional<support::SteadyClock::time_point> sampled_at = std::nullopt);
  support::Awaitable<std::expected<void, std::string>> write_packet(const RtpPacket& packet);
  // The packet sent at once when the writer never waits; nothing when it may wait (write_packet
  // then, bounded by the caller).
  std::optional<std::expected<void, std::string>> try_write_packet(const RtpPacket& packet);

  class AsyncLock;
  // The frame lock: held from the first to the last packet of one picture.
  AsyncLock& write_lock() { return *write_lock_; }

 private:
  HostVideoTrack(support::Executor ex, std::shared_ptr<RtpPacketWriter> writer, std::uint32_t ssrc, std::uint16_t seq,
                 std::uint32_t ts);
  std::uint32_t ssrc_;
  std::shared_ptr<RtpPacketWriter> writer_;
  std::unique_ptr<AsyncLock> write_lock_;
  std::unique_ptr<AsyncLock> payloader_lock_;
  H264RtpPayloader payloader_;
  // The last picture that named its sampling instant, and its timestamp (under the payloader lock).
  struct Sampled {
    support::SteadyClock::time_point at;
    std::uint32_t timestamp = 0;
  };
  std::optional<Sampled> last_sampled_;
};

// The session's holder of the current track (nothing before the peer connection made one).
class HostVideoTrackState {
 public:
  explicit HostVideoTrackState(std::shared_ptr<HostVideoTrack> track = nullptr) : track_(Held{std::move(track)}) {}
  // A track for each path the transport offers, made when the path changes: the SSRC the path
  // announced, sequence number and timestamp drawn from `random` (nullptr: the system source).
  static std::shared_ptr<HostVideoTrackState> following(std::shared_ptr<LocalVideoPathWatch> path, support::Executor ex,
                                                        support::RandomSource* random = nullptr);
  void replace(std::shared_ptr<HostVideoTrack> track);
  // A poisoned lock gives TrackStateUnavailable.
  std::expected<std::shared_ptr<HostVideoTrack>, VideoTrackError> current();
  void poison_for_test() { track_.poison_for_test(); }

 private:
  struct Held {
    std::shared_ptr<HostVideoTrack> track;
    std::uint64_t path_version = 0;  // the path's version the track was made for
  };
  struct Follow {
    std::shared_ptr<LocalVideoPathWatch> path;
    support::Executor executor;
    support::RandomSource* random = nullptr;
  };
  support::Guarded<Held> track_;
  std::optional<Follow> follow_;
};

struct EncodedVideoFrame {
  std::vector<std::uint8_t> data;  // Annex B
  std::uint32_t frame_rate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key_frame = false;
  H264BitstreamFormat bitstream_format = H264BitstreamFormat::Unknown;
  std::chrono::nanoseconds encode_time{0};
  // The capture deadline the picture was taken for; its RTP timestamp follows it.
  std::optional<support::SteadyClock::time_point> sampled_at{};
};

// 90 kHz samples of one frame interval at `frame_rate`, truncated (2999 at 30 fps).
std::uint32_t rtp_samples_per_frame(std::uint32_t frame_rate);

// Sends one frame: checks it, packetises it, and writes its packets in bursts of four spread
// over the frame's pacing duration; a write that may wait is bounded by 2 s.
support::Awaitable<std::expected<void, VideoTrackError>> write_video_track_sample(
    std::shared_ptr<HostVideoTrackState> state, EncodedVideoFrame frame);

// How the worker reaches the writer (a seam for tests).
class VideoSampleSink {
 public:
  virtual ~VideoSampleSink() = default;
  virtual support::Awaitable<std::expected<void, VideoTrackError>> write_sample(EncodedVideoFrame frame) = 0;
  // sample_duration_floor of the frame's byte count and frame rate.
  std::chrono::nanoseconds pacing_duration(const EncodedVideoFrame& frame) const;
};

class TrackSampleSink final : public VideoSampleSink {
 public:
  explicit TrackSampleSink(std::shared_ptr<HostVideoTrackState> state) : state_(std::move(state)) {}
  support::Awaitable<std::expected<void, VideoTrackError>> write_sample(EncodedVideoFrame frame) override;

 private:
  std::shared_ptr<HostVideoTrackState> state_;
};

}  // namespace velmar::remote_control
