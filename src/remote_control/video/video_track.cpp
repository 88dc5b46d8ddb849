/*
 * Turns encoded H.264 access units into paced RTP packets for a WebRTC video path. A frame write
 * asks the track state for the current track, rejects data that is not Annex B, then holds the
 * track's write lock while the frame is packetized and its packets go out in small bursts. The
 * state may follow a path watch, in which case a changed path version yields a new track at the
 * next lookup. Sequence numbers and timestamps live in the track's payloader, behind a second lock
 * taken inside the first. The bitstream helpers also pull parameter sets out of Annex B,
 * length-prefixed or configuration-record data.
 */
#include "remote_control/video/video_track.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "remote_control/video/video_quality.hpp"
#include "support/diagnostic.hpp"

namespace velmar::remote_control {
namespace asio = boost::asio;
// Nanoseconds times the RTP clock rate overflow 64 bits after roughly 28 hours between two
// pictures, so such products are formed in 128 bits and narrowed after the division.
__extension__ typedef __int128 Int128;

std::string_view display_name(H264BitstreamFormat format) {
  switch (format) {
    case H264BitstreamFormat::AnnexB:
      return "AnnexB";
    case H264BitstreamFormat::Avcc:
      return "Avcc";
    case H264BitstreamFormat::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Looks only at the head of the buffer. A start code means Annex B; otherwise the first four bytes
// must be a big-endian length that is not zero and fits in the rest, so 00 00 00 05 followed by
// five bytes is Avcc, but followed by four is Unknown. Later lengths are left to
// split_avcc_nal_units.
H264BitstreamFormat detect_h264_bitstream_format(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) return H264BitstreamFormat::AnnexB;
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) return H264BitstreamFormat::AnnexB;
  if (b.size() < 4) return H264BitstreamFormat::Unknown;
  const std::uint64_t n = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  if (n != 0 && n <= b.size() - 4) return H264BitstreamFormat::Avcc;
  return H264BitstreamFormat::Unknown;
}

std::optional<StartCode> find_start_code(std::span<const std::uint8_t> b, std::size_t end, std::size_t start) {
  end = std::min(end, b.size());
  for (std::size_t i = start; i + 3 <= end; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    // The four-byte form is tried first so that its leading zero counts as part of the code.
    // Otherwise 00 00 00 01 would match one byte later as a three-byte code, and that zero would
    // end up at the tail of the preceding unit.
    if (i + 4 <= end && b[i + 2] == 0 && b[i + 3] == 1) return StartCode{i, 4};
    if (b[i + 2] == 1) return StartCode{i, 3};
  }
  return std::nullopt;
}

// The units are views into b, which must outlive them. Bytes before the first start code are
// skipped and empty units are dropped. For 00 00 01 67 42 00 00 00 01 68 the first code ends at 3
// and the next starts at 5, giving the units 67 42 and 68.
NalUnits split_annex_b_nal_units(std::span<const std::uint8_t> b) {
  NalUnits units;
  std::size_t n = 0;
  while (n < b.size()) {
    const auto code = find_start_code(b, b.size(), n);
    if (!code) break;
    const std::size_t begin = code->position + code->length;
    const auto next = find_start_code(b, b.size(), begin);
    const std::size_t end = next ? next->position : b.size();
    if (end > begin) units.push_back(b.subspan(begin, end - begin));
    n = end;
  }
  return units;
}

// All or nothing: a cut-off length field, a zero length, a length past the end or an empty buffer
// gives nullopt rather than the units read so far. The units are views into b.
std::optional<NalUnits> split_avcc_nal_units(std::span<const std::uint8_t> b) {
  NalUnits units;
  std::size_t off = 0;
  while (off < b.size()) {
    if (b.size() - off < 4) return std::nullopt;
    const std::size_t n =
        (std::size_t{b[off]} << 24) | (std::size_t{b[off + 1]} << 16) | (std::size_t{b[off + 2]} << 8) | b[off + 3];
    // The check above leaves at least four bytes, so this subtraction cannot wrap below zero.
    if (n == 0 || n > b.size() - off - 4) return std::nullopt;
    units.push_back(b.subspan(off + 4, n));
    off += 4 + n;
  }
  if (units.empty()) return std::nullopt;
  return units;
}

bool annex_b_contains_idr(std::span<const std::uint8_t> b) {
  for (const auto& unit : split_annex_b_nal_units(b))
    if (!unit.empty() && nal_unit_type(unit[0]) == kNalIdr) return true;
  return false;
}

// Needs at least one SPS and one PPS. The result is an owned Annex B copy with every SPS ahead of
// every PPS, whatever their order in the input, each behind a four-byte start code; other unit
// types are left out.
std::optional<std::vector<std::uint8_t>> build_parameter_sets(const NalUnits& units) {
  auto has = [&](std::uint8_t type) {
    return std::any_of(units.begin(), units.end(), [&](auto u) { return !u.empty() && nal_unit_type(u[0]) == type; });
  };
  if (!has(kNalSps) || !has(kNalPps)) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::uint8_t type : {kNalSps, kNalPps}) {
    for (const auto& u : units) {
      if (u.empty() || nal_unit_type(u[0]) != type) continue;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), u.begin(), u.end());
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> annex_b_parameter_sets(std::span<const std::uint8_t> b) {
  return build_parameter_sets(split_annex_b_nal_units(b));
}

std::optional<std::vector<std::uint8_t>> extract_h264_parameter_sets(std::span<const std::uint8_t> b) {
  switch (detect_h264_bitstream_format(b)) {
    case H264BitstreamFormat::AnnexB:
      return annex_b_parameter_sets(b);
    case H264BitstreamFormat::Avcc: {
      auto units = split_avcc_nal_units(b);
      if (!units) return std::nullopt;
      return build_parameter_sets(*units);
    }
    case H264BitstreamFormat::Unknown:
      break;
  }
  // What remains may be an avcC configuration record, which starts with version byte 1. Read as a
  // length, that byte means at least 16 MiB, so a small record is detected as Unknown and arrives
  // here.
  if (b.size() <= 6 || b[0] != 1) return std::nullopt;
  NalUnits units;
  std::size_t off = 6;
  // Reads one 16-bit big-endian length and the set behind it. off never passes b.size(), which
  // keeps the subtractions from wrapping; a set that is cut short fails the whole extraction.
  auto take = [&]() -> bool {
    if (b.size() - off < 2) return false;
    const std::size_t n = (std::size_t{b[off]} << 8) | b[off + 1];
    off += 2;
    if (n > b.size() - off) return false;
    units.push_back(b.subspan(off, n));
    off += n;
    return true;
  };
  // The low five bits of the sixth byte hold the SPS count; the PPS count is a full byte that
  // follows the last SPS.
  const std::size_t sps_count = b[5] & 0x1F;
  for (std::size_t i = 0; i < sps_count; ++i)
    if (!take()) return std::nullopt;
  if (off >= b.size()) return std::nullopt;
  const std::size_t pps_count = b[off++];
  for (std::size_t i = 0; i < pps_count; ++i)
    if (!take()) return std::nullopt;
  return build_parameter_sets(units);
}

std::string display_message(const VideoTrackError& e) {
  using K = VideoTrackError::Kind;
  switch (e.kind()) {
    case K::Random:
      return fmt::format("无法生成视频轨道 SSRC: {}", e.text());
    case K::EmptyFrame:
      return "H.264 视频帧不能为空";
    case K::InvalidFrameRate:
      return fmt::format("H.264 视频帧率无效: {}", e.frame_rate());
    case K::UnsupportedBitstream:
      return fmt::format("WebRTC 视频轨道只接受 Annex B H.264，实际为 {}", display_name(e.format()));
    case K::InvalidAnnexB:
      return "Annex B H.264 缺少 NAL 起始码";
    case K::WebRtc:
      return fmt::format("WebRTC 视频轨道操作失败: {}", e.text());
    case K::TrackStateUnavailable:
      return "Host video track state is unavailable";
  }
  return {};
}

// Names the error kind with its raw value, where display_message gives a sentence to show.
std::string diagnostic_form(const VideoTrackError& e) {
  using K = VideoTrackError::Kind;
  switch (e.kind()) {
    case K::Random:
      return support::diag_tuple("Random", support::diag_text(e.text()));
    case K::EmptyFrame:
      return "EmptyFrame";
    case K::InvalidFrameRate:
      return support::diag_tuple("InvalidFrameRate", support::diag_int(e.frame_rate()));
    case K::UnsupportedBitstream:
      return support::diag_tuple("UnsupportedBitstream", display_name(e.format()));
    case K::InvalidAnnexB:
      return "InvalidAnnexB";
    case K::WebRtc:
      return support::diag_tuple("WebRtc", support::diag_text(e.text()));
    case K::TrackStateUnavailable:
      return "TrackStateUnavailable";
  }
  return {};
}

// Takes the next sequence number for each packet but leaves timestamp_ alone, so all packets of
// one access unit share a timestamp.
RtpPacket H264RtpPayloader::make_packet(std::vector<std::uint8_t> payload) {
  RtpPacket p;
  p.payload_type = kH264PayloadType;
  p.sequence_number = sequence_++;
  p.timestamp = timestamp_;
  p.ssrc = ssrc_;
  p.payload = std::move(payload);
  return p;
}

// A NAL unit that fits goes out whole as one packet; a larger one is split into FU-A fragments.
// Input without any start code gives no packets, yet the timestamp still moves on by samples.
std::vector<RtpPacket> H264RtpPayloader::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t samples) {
  constexpr std::size_t kMaxPayload = kRtpMtu - 12;
  constexpr std::uint8_t kFuA = 28;
  std::vector<RtpPacket> packets;
  for (const auto& nal : split_annex_b_nal_units(access_unit)) {
    if (nal.size() <= kMaxPayload) {
      packets.push_back(make_packet(std::vector<std::uint8_t>(nal.begin(), nal.end())));
      continue;
    }
    // The NAL header byte is not sent as such: its top three bits go into the indicator and its
    // type into the second byte. For an IDR header 0x65 the indicator is 0x7C, and the second byte
    // is 0x85 on the first fragment, 0x05 in between and 0x45 on the last.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
    const std::uint8_t type = nal_unit_type(nal[0]);
    constexpr std::size_t kChunk = kMaxPayload - 2;
    // Starts at 1 to skip the NAL header. A unit that gets here has at least kMaxPayload bytes
    // after its header, more than one chunk, so the start and end bits never fall on the same
    // fragment.
    for (std::size_t at = 1; at < nal.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, nal.size() - at);
      std::vector<std::uint8_t> payload;
      payload.reserve(n + 2);
      payload.push_back(indicator);
      payload.push_back(static_cast<std::uint8_t>((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) | type));
      payload.insert(payload.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                     nal.begin() + static_cast<std::ptrdiff_t>(at + n));
      packets.push_back(make_packet(std::move(payload)));
    }
  }
  // The marker bit tells the receiver that the access unit is complete, so only its last packet
  // carries it.
  if (!packets.empty()) packets.back().marker = true;
  timestamp_ += samples;
  return packets;
}

// A one-permit asynchronous lock: a channel of one slot, taken by sending into it.
class HostVideoTrack::AsyncLock {
 public:
  explicit AsyncLock(support::Executor ex) : slot_(ex, 1) {}
  // Sending completes only when the slot is empty, so a second caller is suspended without
  // blocking its thread until unlock() takes the value out.
  support::Awaitable<void> lock() { co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

namespace {
// Releases an AsyncLock when the frame's coroutine ends, however it ends.
class LockHold {
 public:
  // Takes over a lock that is already held: await lock() first, then construct this.
  explicit LockHold(HostVideoTrack::AsyncLock& lock) : lock_(&lock) {}
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { lock_->unlock(); }

 private:
  HostVideoTrack::AsyncLock* lock_;
};
}  // namespace

HostVideoTrack::HostVideoTrack(support::Executor ex, std::shared_ptr<RtpPacketWriter> writer, std::uint32_t ssrc,
                               std::uint16_t seq, std::uint32_t ts)
    : ssrc_(ssrc),
      writer_(std::move(writer)),
      write_lock_(std::make_unique<AsyncLock>(ex)),
      payloader_lock_(std::make_unique<AsyncLock>(ex)),
      payloader_(ssrc, seq, ts) {}

HostVideoTrack::~HostVideoTrack() = default;

// The ten random bytes are used in order: four for the SSRC, two for the first sequence number,
// four for the first timestamp. An SSRC of 0 becomes 1.
std::shared_ptr<HostVideoTrack> HostVideoTrack::create(support::Executor ex, std::shared_ptr<RtpPacketWriter> writer,
                                                       support::RandomSource& random) {
  std::uint8_t bytes[10];
  random.fill(bytes);
  auto u32 = [&](int at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  std::uint32_t ssrc = u32(0);
  if (ssrc == 0) ssrc = 1;
  const auto seq = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  return std::shared_ptr<HostVideoTrack>(new HostVideoTrack(ex, std::move(writer), ssrc, seq, u32(6)));
}

// For a path whose SSRC is already fixed; only the sequence number and timestamp start at random.
std::shared_ptr<HostVideoTrack> HostVideoTrack::create_with_ssrc(support::Executor ex,
                                                                 std::shared_ptr<RtpPacketWriter> writer,
                                                                 std::uint32_t ssrc, support::RandomSource& random) {
  std::uint8_t bytes[6];
  random.fill(bytes);
  const auto seq = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  const std::uint32_t ts =
      (std::uint32_t{bytes[2]} << 24) | (std::uint32_t{bytes[3]} << 16) | (std::uint32_t{bytes[4]} << 8) | bytes[5];
  return std::shared_ptr<HostVideoTrack>(new HostVideoTrack(ex, std::move(writer), ssrc == 0 ? 1 : ssrc, seq, ts));
}

// With a capture time, the timestamp follows the real distance from the last sampled picture
// instead of the nominal frame length, so skipped or late frames keep their timing. The first
// sampled picture keeps the payloader's current timestamp. The caller's access_unit must stay
// alive while this waits for the lock.
support::Awaitable<std::vector<RtpPacket>> HostVideoTrack::packetize(
    std::span<const std::uint8_t> access_unit, std::uint32_t samples,
    std::optional<support::SteadyClock::time_point> sampled_at) {
  co_await payloader_lock_->lock();
  LockHold hold(*payloader_lock_);
  if (sampled_at) {
    if (last_sampled_) {
      // Truncated like a frame interval's samples (2999 for 1/30 s); never the timestamp of the
      // picture before.
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(*sampled_at - last_sampled_->at);
      const Int128 ticks =
          elapsed.count() > 0 ? static_cast<Int128>(elapsed.count()) * kH264RtpClockRate / 1'000'000'000 : 0;
      // At least one tick is added, so two pictures sampled at the same instant, or out of order,
      // still get different timestamps.
      payloader_.set_next_timestamp(last_sampled_->timestamp +
                                    std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ticks)));
    }
    last_sampled_ = Sampled{*sampled_at, payloader_.next_timestamp()};
  }
  co_return payloader_.packetize(access_unit, samples);
}

support::Awaitable<std::expected<void, std::string>> HostVideoTrack::write_packet(const RtpPacket& packet) {
  co_return co_await writer_->write_rtp(serialize_rtp(packet));
}

// An empty optional means that the writer might wait and nothing was sent; the caller then has to
// use write_packet.
std::optional<std::expected<void, std::string>> HostVideoTrack::try_write_packet(const RtpPacket& packet) {
  if (!writer_->never_waits()) return std::nullopt;
  return writer_->try_write_rtp(serialize_rtp(packet));
}

std::shared_ptr<HostVideoTrackState> HostVideoTrackState::following(std::shared_ptr<LocalVideoPathWatch> path,
                                                                    support::Executor ex,
                                                                    support::RandomSource* random) {
  auto state = std::make_shared<HostVideoTrackState>();
  state->follow_ = Follow{std::move(path), std::move(ex), random};
  return state;
}

void HostVideoTrackState::replace(std::shared_ptr<HostVideoTrack> track) {
  if (auto guard = track_.lock()) (*guard)->track = std::move(track);
}

// While the path version stays the same, the same track is returned, so its sequence numbers and
// timestamps run on. A new version builds a fresh track, or stores null when there is no path or
// writer. A null track is a valid result here; an error means only that the state could not be
// locked.
std::expected<std::shared_ptr<HostVideoTrack>, VideoTrackError> HostVideoTrackState::current() {
  auto guard = track_.lock();
  if (!guard) return std::unexpected(VideoTrackError::track_state_unavailable());
  Held& held = **guard;
  if (follow_ && follow_->path) {
    auto [path, version] = follow_->path->snapshot();
    if (version != held.path_version) {
      support::RandomSource& random = follow_->random ? *follow_->random : support::system_random();
      held.track = path && path->writer
                       ? HostVideoTrack::create_with_ssrc(follow_->executor, path->writer, path->ssrc, random)
                       : nullptr;
      held.path_version = version;
    }
  }
  return held.track;
}

std::uint32_t rtp_samples_per_frame(std::uint32_t frame_rate) {
  const auto interval = frame_interval_for_rate(frame_rate);
  const double seconds = static_cast<double>(interval.count() / 1'000'000'000) +
                         static_cast<double>(interval.count() % 1'000'000'000) / 1e9;
  // The clamp keeps the conversion to 32 bits defined, and the cast drops the fraction: an
  // interval of 33,333,333 ns gives 2999.99997 samples, so 2999.
  const double samples = std::clamp(seconds * kH264RtpClockRate, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(samples);
}

// Takes state and frame by value because the coroutine reads them after suspending, and the
// packetizer works on a view of frame.data. The frame is checked before the missing track is
// reported, so a bad frame gets its own error even when no track exists.
support::Awaitable<std::expected<void, VideoTrackError>> write_video_track_sample(
    std::shared_ptr<HostVideoTrackState> state, EncodedVideoFrame frame) {
  using namespace std::chrono_literals;
  constexpr auto kPacketWriteLimit = 2s;
  auto current = state->current();
  if (!current) co_return std::unexpected(current.error());
  std::shared_ptr<HostVideoTrack> track = std::move(*current);
  if (frame.data.empty()) co_return std::unexpected(VideoTrackError::empty_frame());
  if (frame.frame_rate < 1 || frame.frame_rate > 120)
    co_return std::unexpected(VideoTrackError::invalid_frame_rate(frame.frame_rate));
  if (frame.bitstream_format != H264BitstreamFormat::AnnexB)
    co_return std::unexpected(VideoTrackError::unsupported_bitstream(frame.bitstream_format));
  if (detect_h264_bitstream_format(frame.data) != H264BitstreamFormat::AnnexB)
    co_return std::unexpected(VideoTrackError::invalid_annex_b());
  if (!track) co_return std::unexpected(VideoTrackError::web_rtc("视频轨道尚未创建"));

  // Held until the last packet is written, so packets of two frames never interleave. track is
  // declared before hold and therefore outlives it, which keeps the lock valid when it is
  // released.
  co_await track->write_lock().lock();
  LockHold hold(track->write_lock());
  const std::vector<RtpPacket> packets =
      co_await track->packetize(frame.data, rtp_samples_per_frame(frame.frame_rate), frame.sampled_at);
  const auto pacing = sample_duration_floor(frame.data.size(), frame.frame_rate);
  const auto start = support::SteadyClock::now();
  const std::size_t n = packets.size();
  support::Timer pause(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) {
    // A writer that never waits sends at once: a time limit would only race a timer (two
    // tasks spawned on the run time for each packet) against a write that cannot hang.
    auto written = track->try_write_packet(packets[i]);
    if (!written) {
      auto bounded = co_await support::with_timeout(kPacketWriteLimit, track->write_packet(packets[i]));
      // The message spells out 2000 ms itself, so change it together with kPacketWriteLimit.
      // Leaving midway drops the rest of the frame, whose sequence numbers are already used up.
      if (!bounded)
        co_return std::unexpected(VideoTrackError::web_rtc(fmt::format("RTP 包发送超时，超时 {} ms", 2000)));
      written = std::move(*bounded);
    }
    if (!*written) co_return std::unexpected(VideoTrackError::web_rtc(written->error()));
    const std::size_t m = i + 1;
    // Pauses after every fourth packet, but not after the last. Deadlines count from start, so
    // slow writes do not add up: with 10 packets and 20 ms of pacing, the fifth waits until 8 ms
    // and the ninth until 16 ms, and a deadline already past ends the wait at once.
    if (m < n && m % 4 == 0) {
      const Int128 offset = static_cast<Int128>(pacing.count()) * static_cast<Int128>(m) / static_cast<Int128>(n);
      pause.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(offset)));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return std::expected<void, VideoTrackError>{};
}

// Uses the same formula as the pacing in write_video_track_sample, so the two must change
// together.
std::chrono::nanoseconds VideoSampleSink::pacing_duration(const EncodedVideoFrame& frame) const {
  return sample_duration_floor(frame.data.size(), frame.frame_rate);
}

// Not a coroutine: the state is copied into the write at once, so the write does not reach
// back into the sink when it starts later.
support::Awaitable<std::expected<void, VideoTrackError>> TrackSampleSink::write_sample(EncodedVideoFrame frame) {
  return write_video_track_sample(state_, std::move(frame));
}

}  // namespace velmar::remote_control
