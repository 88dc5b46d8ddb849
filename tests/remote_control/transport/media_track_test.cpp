#include "remote_control/transport/media_track.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

TEST(RtpPacket, RoundTripsHeaderExtensionAndPayload) {
  RtpPacket p{.marker = true,
              .payload_type = 102,
              .sequence_number = 65535,
              .timestamp = 0xDEADBEEF,
              .ssrc = 0x01020304,
              .extension_profile = 0xBEDE,
              .extension = {1, 2, 3, 4},
              .payload = {9, 8, 7}};
  const auto bytes = serialize_rtp(p);
  EXPECT_EQ(bytes.size(), 12u + 8u + 3u);
  EXPECT_EQ(parse_rtp(bytes).value(), p);
  p.extension.clear();
  p.extension_profile = 0;
  EXPECT_EQ(parse_rtp(serialize_rtp(p)).value(), p);
}

TEST(RtpPacket, RefusesMalformedPackets) {
  RtpPacket p{.payload_type = 102, .payload = {1, 2, 3}};
  auto good = serialize_rtp(p);
  auto wrong_version = good;
  wrong_version[0] = 0x40;
  auto bad_padding = good;
  bad_padding[0] |= 0x20;
  bad_padding.back() = 200;
  auto cut_extension = good;
  cut_extension[0] |= 0x10;
  cut_extension.resize(14);
  for (const auto& bytes : {std::vector<std::uint8_t>(11, 0x80), wrong_version, bad_padding, cut_extension}) {
    EXPECT_FALSE(parse_rtp(bytes).has_value());
  }
  auto padded = good;
  padded[0] |= 0x20;
  padded.insert(padded.end(), {0, 0, 3});
  EXPECT_EQ(parse_rtp(padded).value().payload, p.payload);
}

// A picture's packets go over together: the one that ends the picture wakes the reader, and a
// picture whose end does not come (lost, or a very large one) still wakes it every 64 packets.
TEST(PictureHandOver, WakesAtTheEndOfEachPictureOrEveryRunOf64) {
  PictureHandOver hand_over;
  RtpPacket middle, last;
  last.marker = true;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(hand_over.wakes(middle));
  EXPECT_TRUE(hand_over.wakes(last));
  EXPECT_TRUE(hand_over.wakes(last)) << "a picture of one packet";
  for (std::size_t i = 1; i < PictureHandOver::kMostPacketsUnwoken; ++i) EXPECT_FALSE(hand_over.wakes(middle)) << i;
  EXPECT_TRUE(hand_over.wakes(middle)) << "the 64th";
  // The run starts again after any packet that woke the reader.
  for (std::size_t i = 1; i < PictureHandOver::kMostPacketsUnwoken; ++i) EXPECT_FALSE(hand_over.wakes(middle)) << i;
  EXPECT_TRUE(hand_over.wakes(last));
  EXPECT_FALSE(hand_over.wakes(middle));
}

}  // namespace
}  // namespace velmar::remote_control
