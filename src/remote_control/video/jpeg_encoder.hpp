#pragma once
// Baseline JPEG encoding of stored video pictures (libturbojpeg): 8-bit, Y/Cb/Cr without chroma
// subsampling, full-range JFIF conversion, the standard tables scaled for the given quality.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmar::remote_control {

// pixels: height rows of row_stride bytes, B, G, R, A per pixel (alpha is not encoded).
// The error is the encoder's message. A picture of many rows is coded as up to `max_strips`
// strips of rows in parallel (0: as many as its size calls for), joined into one stream by
// restart markers; it decodes to exactly the picture that one pass codes.
std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_jpeg(std::span<const std::uint8_t> pixels,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t row_stride, int quality,
                                                                       std::uint32_t max_strips = 0);

struct DecodedJpeg {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;  // packed rows of width * 4 bytes
};
// For the loopback checker and tests: decodes a JPEG stream back to BGRA.
std::expected<DecodedJpeg, std::string> decode_jpeg_to_bgra(std::span<const std::uint8_t> jpeg);

}  // namespace velmar::remote_control
