#pragma once
// The controller's H.264 decoder session: Annex B access units in, NV12 pictures out, one
// picture at most per access unit. Built on libavcodec's native h264 decoder in low-delay mode;
// the decoder's own planar output is interleaved into NV12.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "remote_control/video/codec_error.hpp"

namespace velmar::remote_control {

// One decoded picture: the Y plane of row_count rows of row_stride bytes, then the interleaved
// U/V plane of row_count / 2 rows of row_stride bytes.
struct DecodedNv12Frame {
  std::vector<std::uint8_t> nv12;
  std::uint32_t width = 0;  // picture size
  std::uint32_t height = 0;
  std::uint32_t row_stride = 0;
  std::uint32_t row_count = 0;
  std::chrono::nanoseconds decode_duration{0};
};

// The decoder's two calls, as libavcodec's send-packet and receive-frame take them (context,
// packet or frame, result code). Tests put a decoder of other habits around the real ones.
struct H264DecoderCalls {
  std::function<int(void* context, const void* packet)> send;
  std::function<int(void* context, void* frame)> receive;
};
H264DecoderCalls libavcodec_decoder_calls();

class H264DecoderSession {
 public:
  H264DecoderSession(H264DecoderSession&&) noexcept;
  H264DecoderSession& operator=(H264DecoderSession&&) noexcept;
  ~H264DecoderSession();

  bool is_open() const;
  std::uint32_t width() const;  // configured size
  std::uint32_t height() const;
  std::uint32_t frame_rate() const;
  // Size of the pictures handed out: the configured size until the stream carries another
  // one, then the stream's size (a display switch on the host changes it mid-session).
  std::uint32_t output_width() const;
  std::uint32_t output_height() const;

  // Nothing when the decoder needs more input. A closed session or an empty unit is an error.
  // `wanted`, asked once a picture is decoded: false hands out its size alone (nv12 empty), for
  // a picture that will not be shown; the decoder still takes it as its reference.
  std::expected<std::optional<DecodedNv12Frame>, CodecError> decode_access_unit(
      std::span<const std::uint8_t> annexb, const std::function<bool()>& wanted = {});

  // Idempotent; later decodes fail.
  void close();

  void replace_calls_for_test(H264DecoderCalls calls);

 private:
  struct Impl;
  explicit H264DecoderSession(std::unique_ptr<Impl> impl);
  friend std::expected<H264DecoderSession, CodecError> open_h264_decoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                         std::uint64_t);
  std::unique_ptr<Impl> impl_;
};

// The most pixels a decoded picture may have, whatever the host announces: 8192 x 8192.
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{8192} * 8192;

// Width and height non-zero and even, frame rate non-zero. A stream whose pictures have more
// than `max_pixels` pixels fails with FrameTooLarge before a picture of that size is allocated.
std::expected<H264DecoderSession, CodecError> open_h264_decoder(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t frame_rate,
                                                                std::uint64_t max_pixels = kMaxDecodedPixels);

}  // namespace velmar::remote_control
