#pragma once
// The host's encoder: the H.264 encoder session (libx264 through libavcodec: constrained baseline, zero latency, no
// B-frames, a key frame at least once per frame-rate frames, IDR on request, Annex B out with
// SPS and PPS in front of every key frame). No libav type appears in this header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote_control/video/codec_error.hpp"
#include "remote_control/video/nv12.hpp"

namespace velmar::remote_control {

// One way of opening an encoder; create_h264_encoder tries a list of them in order.
struct EncoderSettings {
  std::string codec = "libx264";
  std::string preset = "superfast";
  int threads = 1;  // sliced threads: a picture is coded as this many slices
};
// min(4, processors): the encoder's thread count, and so its slices per picture.
int default_encoder_threads();
std::vector<EncoderSettings> default_encoder_candidates();

struct EncodedAccessUnit {
  std::vector<std::uint8_t> data;  // Annex B
  bool key_frame = false;
  std::chrono::nanoseconds encode_time{0};
};

class H264EncoderSession {
 public:
  H264EncoderSession(H264EncoderSession&&) noexcept;
  H264EncoderSession& operator=(H264EncoderSession&&) noexcept;
  ~H264EncoderSession();

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t frame_rate() const;
  std::uint32_t bit_rate() const;
  // Bits of the encoder's rate-control buffer: one second at the bit rate, at most 2^31 - 1.
  std::int64_t rate_control_buffer_bits() const;
  // Which candidate of the list was opened (its position).
  std::size_t candidate_index() const;

  std::expected<EncodedAccessUnit, CodecError> encode_frame(const Nv12Frame& frame);
  // The last encoded picture once more, as a P picture whose every macroblock is skipped and
  // that nothing refers to: it decodes to exactly the picture before it, costs a few bytes
  // and no encoding, and leaves the encoder's own pictures valid after it. Nothing when the
  // stream's parameter sets do not allow it or the last picture sent was already one of them;
  // the caller then encodes the picture again.
  std::optional<EncodedAccessUnit> repeat_last_picture();
  // The key frame just encoded once more (a forced key frame of a picture that has not changed
  // since): the same bytes decode to the same picture, where a new encode would come out at
  // another quality and be one more picture to show. It answers a pending force. Nothing when
  // the last picture encoded was not a key frame.
  std::optional<EncodedAccessUnit> repeat_last_key_frame();
  // The next encoded picture is an IDR with SPS and PPS.
  std::expected<void, CodecError> force_keyframe();

  struct Impl;  // libav state, defined in codec.cpp

 private:
  friend std::expected<H264EncoderSession, CodecError> create_h264_encoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                           std::uint32_t,
                                                                           const std::vector<EncoderSettings>&);
  explicit H264EncoderSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::expected<H264EncoderSession, CodecError> create_h264_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate, std::uint32_t bit_rate,
    const std::vector<EncoderSettings>& candidates = default_encoder_candidates());

// The worker's encoder slot: empty, or one open session.
using EncoderSlot = std::optional<H264EncoderSession>;
void shutdown_encoder_session(EncoderSlot& slot);

}  // namespace velmar::remote_control
