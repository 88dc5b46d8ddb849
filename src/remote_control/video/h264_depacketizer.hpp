#pragma once
// The controller's H.264 RTP depacketizer and access-unit builder (RFC 6184 single NAL unit,
// STAP-A and FU-A packets). Packets are pushed in arrival order; complete access units are
// popped in sequence order as Annex B bytes. A packet missing from the head of the buffer is
// waited for until too many later packets or too much RTP time has piled up behind it; then
// its frame is dropped and the drop is reported with the next access unit. A frame that grows
// past kMaxFramePackets without ending is given up the same way, with the rest of its packets.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "remote_control/transport/media_track.hpp"

namespace velmar::remote_control {

inline constexpr std::uint32_t kH264ClockRate = 90'000;
// Packets one access unit may hold: about 4.8 MB of payload, several times the largest key
// frame the host's encoder writes at its highest bit rate.
inline constexpr std::size_t kMaxFramePackets = 4096;

struct H264Sample {
  std::vector<std::uint8_t> data;  // Annex B, every NAL unit behind 00 00 00 01
  std::uint32_t timestamp = 0;
  std::uint16_t prev_dropped_packets = 0;  // dropped since the previous sample, padding included
  std::uint16_t prev_padding_packets = 0;  // of which empty padding packets
  // Packets of this very frame went missing: data holds only its NAL units that arrived whole
  // (counted in prev_dropped_packets with what was lost), which a decoder can still use.
  bool damaged = false;
};

// Appends the NAL units of one RTP payload to out as Annex B; false when the payload is not
// usable on its own (FU-A continuation without its start, malformed aggregate, unknown type).
// in_fragment carries the FU-A state between the packets of one access unit.
bool append_h264_payload(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out, bool& in_fragment);

class H264SampleBuilder {
 public:
  // max_late_packets: packets that may pile up behind a missing one; max_delay_ticks: RTP time
  // that may pile up behind it; reorder_packets: packets after a gap before it is given up
  // (0 = limited only by the other two).
  H264SampleBuilder(std::uint16_t max_late_packets, std::uint32_t max_delay_ticks, std::uint16_t reorder_packets = 0);

  void push(RtpPacket packet);
  std::optional<H264Sample> pop();

  // Packets that arrived after their place had been given up or consumed, and repeats.
  std::uint64_t late_packets() const { return late_; }
  std::uint64_t duplicate_packets() const { return duplicates_; }
  std::size_t buffered_packets() const { return buffer_.size(); }
  // Frames given up for growing past kMaxFramePackets (the decoder then needs a key frame).
  std::uint64_t oversized_frames() const { return oversized_; }

 private:
  bool should_give_up_head(std::uint64_t gap) const;
  void drop_head_frame();
  void count_dropped(std::uint64_t n, bool padding);
  void drop_oversized_frame(std::uint32_t timestamp, std::uint64_t end);

  std::uint16_t max_late_;
  std::uint32_t max_delay_ticks_;
  std::uint16_t reorder_packets_;
  std::map<std::uint64_t, RtpPacket> buffer_;  // by extended sequence number
  bool started_ = false;
  bool previous_ended_ = true;  // the last consumed packet closed its frame
  std::uint64_t head_ = 0;      // oldest sequence number not yet consumed
  std::uint64_t highest_ = 0;   // highest sequence number seen
  std::uint32_t newest_timestamp_ = 0;
  std::uint32_t dropped_ = 0, padding_ = 0;
  std::uint64_t late_ = 0, duplicates_ = 0, oversized_ = 0;
  // Where the last look for the end of the head frame stopped: packets head_ .. scan_next_ - 1
  // are held, share one timestamp and carry no marker, so the next pop() starts there.
  std::uint64_t scan_head_ = 0, scan_next_ = 0;
  // The rest of an oversized frame is dropped as it reaches the head.
  std::optional<std::uint32_t> discarding_;
  // What drop_head_frame() kept of a broken frame, handed out by the next pop().
  std::optional<H264Sample> salvaged_;
};

// (whole milliseconds of the delay) x 90 ticks, in 32-bit arithmetic.
std::uint32_t h264_delay_ticks(std::chrono::nanoseconds max_delay);
H264SampleBuilder new_h264_sample_builder(std::uint16_t max_late_packets, std::chrono::nanoseconds max_delay);

// Annex B helpers of the decode loop.
bool contains_nal_unit(std::span<const std::uint8_t> bytes, std::uint8_t type);
inline bool has_parameter_sets(std::span<const std::uint8_t> bytes) {
  return contains_nal_unit(bytes, 7) && contains_nal_unit(bytes, 8);
}
inline bool is_idr_access_unit(std::span<const std::uint8_t> bytes) { return contains_nal_unit(bytes, 5); }
// The SPS and PPS units of an access unit, each behind a 4-byte start code (possibly empty).
std::vector<std::uint8_t> extract_parameter_sets(std::span<const std::uint8_t> bytes);

}  // namespace velmar::remote_control
