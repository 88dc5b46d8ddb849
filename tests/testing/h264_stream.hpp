#pragma once
// Real H.264 streams for the controller video tests: a libx264 encoder (through libavcodec) of a
// synthetic picture, and an RFC 6184 packetizer (single NAL unit, STAP-A, FU-A) that turns its
// access units into RTP packets.

#include <cstdint>
#include <memory>
#include <vector>

#include "remote_control/transport/media_track.hpp"

namespace velmar::testing {

// Picture n: the left third dark, the middle third mid grey, the right third bright, with a
// bright square that moves with n. Chroma neutral. Lossy coding keeps the thirds recognisable.
struct PatternLuma {
  static constexpr std::uint8_t kLeft = 40, kMiddle = 120, kRight = 210, kSquare = 235;
};

class TestH264Encoder {
 public:
  TestH264Encoder(int width, int height, int fps = 30);
  ~TestH264Encoder();
  TestH264Encoder(const TestH264Encoder&) = delete;
  TestH264Encoder& operator=(const TestH264Encoder&) = delete;

  // Annex B access unit of picture n (IDR with SPS and PPS when forced or first).
  std::vector<std::uint8_t> encode(std::int64_t n, bool force_idr = false);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_, height_;
};

// NAL units of an Annex B access unit, without start codes.
std::vector<std::vector<std::uint8_t>> split_annexb(const std::vector<std::uint8_t>& annexb);

// Packetizes access units: small leading units (SPS, PPS) aggregated into one STAP-A, units
// that fit the MTU as single NAL unit packets, larger ones as FU-A fragments; the marker bit on
// the last packet of each access unit.
class TestRtpPacketizer {
 public:
  explicit TestRtpPacketizer(std::uint32_t ssrc = 0x1234ABCD, std::uint16_t first_sequence = 65500,
                             std::size_t mtu = 1200)
      : ssrc_(ssrc), sequence_(first_sequence), mtu_(mtu) {}
  std::vector<remote_control::RtpPacket> packetize(const std::vector<std::uint8_t>& annexb, std::uint32_t timestamp,
                                                   bool aggregate_parameter_sets = true);
  std::uint16_t next_sequence() const { return sequence_; }

 private:
  remote_control::RtpPacket make(std::vector<std::uint8_t> payload, std::uint32_t timestamp);
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::size_t mtu_;
};

}  // namespace velmar::testing
