#pragma once
// What the video pipeline needs of the peer transport's media, and what the transport
// implements: the host's outgoing H.264 RTP track ("remote-screen-stream"), the controller's
// incoming binding of that track and the watch that names it, the media-stall notice, and the
// keyframe feedback counters.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/async.hpp"

namespace velmar::remote_control {

// One RTP packet (RFC 3550) without CSRCs; extension bytes are kept opaque.
struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t extension_profile = 0;
  std::vector<std::uint8_t> extension{};  // whole 32-bit words; empty = no extension
  std::vector<std::uint8_t> payload{};
  friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

std::vector<std::uint8_t> serialize_rtp(const RtpPacket& packet);
// Version 2 only; padding is removed; CSRCs are skipped.
std::expected<RtpPacket, std::string> parse_rtp(std::span<const std::uint8_t> bytes);

// The controller hands a picture's packets from thread to thread together (the transport's
// receive to the video task, the task to the decode loop): a packet wakes the next thread only
// when it ends its picture (the marker bit) or a run of kMostPacketsUnwoken; the packets before
// it wait in the queue, unread. Nothing can be done with a picture before its last packet, and
// a key frame of forty packets then costs each thread one wake-up instead of forty. A picture
// whose last packet is lost goes on with the next one's, or with the loop's own timers.
class PictureHandOver {
 public:
  static constexpr std::size_t kMostPacketsUnwoken = 64;
  // Whether this packet wakes the reader.
  bool wakes(const RtpPacket& packet) {
    if (packet.marker || ++unwoken_ >= kMostPacketsUnwoken) {
      unwoken_ = 0;
      return true;
    }
    return false;
  }

 private:
  std::size_t unwoken_ = 0;
};

// Host side: sends serialized RTP packets on the outgoing track. Implemented by the transport.
class RtpPacketWriter {
 public:
  virtual ~RtpPacketWriter() = default;
  // Sends one packet to the track's receivers; a text error on failure. It may wait for a
  // receiver to take the packet: the caller bounds the wait.
  virtual support::Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) = 0;
  // True when a send never waits (the packet goes into a queue that does not block): the track
  // then sends through try_write_rtp, at once, with no time limit to race.
  virtual bool never_waits() const { return false; }
  // Sends one packet at once. Only a writer that never waits sends this way; the others refuse.
  virtual std::expected<void, std::string> try_write_rtp(std::vector<std::uint8_t> packet);
};

// The host's outgoing video as the current transport offers it: its packet writer and the SSRC
// it announced. Signaling sets it for each transport (a new one after a fall-back); nothing
// before the first.
struct LocalVideoPath {
  std::shared_ptr<RtpPacketWriter> writer;
  std::uint32_t ssrc = 0;
};
using LocalVideoPathWatch = support::Watch<std::optional<LocalVideoPath>>;

// Keyframe feedback counters of one video stream; both only rise.
struct VideoFeedbackSnapshot {
  std::uint32_t picture_loss_indications = 0;
  std::uint32_t full_intra_requests = 0;
  friend bool operator==(const VideoFeedbackSnapshot&, const VideoFeedbackSnapshot&) = default;
};
// Nothing = the empty marker (no snapshot yet).
using VideoFeedback = support::Watch<std::optional<VideoFeedbackSnapshot>>;

// RTCP the controller sends to the host.
struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};
struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::uint32_t cumulative_lost = 0;  // 24 bits on the wire
  std::uint32_t extended_highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;
  std::uint32_t delay_since_last_sender_report = 0;
};
struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReceptionReport> reports;
};
using OutgoingRtcp = std::variant<PictureLossIndication, ReceiverReport>;

// RTCP the controller receives from the host.
struct SenderReportInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_timestamp = 0;
};

struct TrackEnded {};  // end of stream, or the track / peer connection is gone
struct TrackReadFailure {
  std::string message;
};
using TrackReadItem = std::variant<RtpPacket, std::vector<SenderReportInfo>, TrackEnded, TrackReadFailure>;

// Controller side: the host's video track as the peer connection hands it over. Reads and
// writes may run at the same time on different tasks.
class VideoTrackBinding {
 public:
  virtual ~VideoTrackBinding() = default;
  virtual support::Awaitable<TrackReadItem> read() = 0;
  virtual support::Awaitable<std::expected<void, std::string>> write_rtcp(std::vector<OutgoingRtcp> packets) = 0;
};

// The signaling client's track-update watch: the current binding (or none), an error text
// ("视频轨道通道已关闭"), the end of a session whose signaling task ended without error (the
// video ends with it, as nothing went wrong with it), or its final closure.
struct TrackUpdatesClosed {
  friend bool operator==(const TrackUpdatesClosed&, const TrackUpdatesClosed&) = default;
};
struct TrackSessionEnded {
  std::string reason;
  friend bool operator==(const TrackSessionEnded&, const TrackSessionEnded&) = default;
};
using TrackUpdate =
    std::variant<std::optional<std::shared_ptr<VideoTrackBinding>>, std::string, TrackUpdatesClosed, TrackSessionEnded>;
using TrackUpdateWatch = support::Watch<TrackUpdate>;

// Sends one media-stall notice to the signaling loop; false once its receiver has gone.
using MediaStallNoticeSender = std::function<bool()>;

}  // namespace velmar::remote_control
