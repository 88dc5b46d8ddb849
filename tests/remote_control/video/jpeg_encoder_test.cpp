/*
 * Encodes one synthetic picture twice, once with the encoder choosing its own split and once held
 * to a single pass. The raw bytes are searched for markers to tell which route was taken. Both
 * results are then decoded and their pixels compared byte for byte, with no tolerance.
 */
#include "remote_control/video/jpeg_encoder.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

std::vector<std::uint8_t> busy_bgra(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  // Row bytes past w * 4 keep 0xEE; in the 1000 wide case that is 16 of every 4016.
  std::vector<std::uint8_t> out(std::size_t(stride) * h, 0xEE);
  std::uint32_t seed = w * 31 + h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      std::uint8_t* p = &out[std::size_t(y) * stride + std::size_t(x) * 4];
      const bool block = ((x / 40) + (y / 24)) % 5 == 0;
      p[0] = std::uint8_t(block ? seed >> 24 : x * 3);
      p[1] = std::uint8_t(block ? 255 - y : y * 2);
      p[2] = std::uint8_t(x + y);
      p[3] = 255;
    }
  return out;
}

bool has_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
  // In entropy-coded data 0xFF is followed by a stuffed zero unless it begins a marker, so coded
  // pixels cannot pass for one.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

// Strips coded in parallel and joined by restart markers decode to exactly the picture that
// one pass codes, whatever the height (whole 8-row blocks or not) and row stride.
TEST(JpegEncoder, StripsJoinedByRestartMarkersDecodeLikeOnePass) {
  struct Case {
    std::uint32_t w, h, stride;
    bool strips;
  };
  // 64x300 is split although it has fewer pixels than 640x100, which is not: pixel count alone
  // does not decide.
  for (const Case c : {Case{1920, 1080, 1920 * 4, true}, Case{1000, 533, 1000 * 4 + 16, true}, Case{64, 300, 256, true},
                       Case{640, 100, 640 * 4, false}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto pixels = busy_bgra(c.w, c.h, c.stride);
    auto joined = encode_bgra_jpeg(pixels, c.w, c.h, c.stride, 80);
    auto single = encode_bgra_jpeg(pixels, c.w, c.h, c.stride, 80, 1);
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(has_marker(*joined, 0xDD), c.strips);  // DRI
    EXPECT_EQ(has_marker(*joined, 0xD0), c.strips);  // RST0
    EXPECT_FALSE(has_marker(*single, 0xDD));
    EXPECT_EQ((*joined)[12], 2);  // JFIF 1.02 either way
    auto a = decode_jpeg_to_bgra(*joined);
    auto b = decode_jpeg_to_bgra(*single);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->width, c.w);
    EXPECT_EQ(a->height, c.h);
    EXPECT_TRUE(a->bgra == b->bgra);
  }
}

}  // namespace
}  // namespace velmar::remote_control
