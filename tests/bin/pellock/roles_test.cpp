#include "bin/pellock/roles.hpp"

#include <gtest/gtest.h>

#include "remote_control/video_frame_store.hpp"

namespace velmar::pellock {
namespace {

namespace rc = remote_control;

TEST(ControllerRole, DimensionsMarkerGivesTwoNonZeroNumbers) {
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> good[] = {
      {"1280 720", {1280, 720}},
      {"1280\n720", {1280, 720}},
      {" \n1920 \t 1080\n ", {1920, 1080}},
      {"+1281 720", {1281, 720}},  // odd sizes pass here; the runtime start refuses them
  };
  for (const auto& [text, size] : good) {
    auto r = parse_video_dimensions(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->width, size.first);
    EXPECT_EQ(r->height, size.second);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "\"stage=video_width_missing\""},
      {" \n ", "\"stage=video_width_missing\""},
      {"1280", "\"stage=video_height_missing\""},
      {"1280 720 3", "\"stage=video_dimensions_invalid\""},
      {"0 720", "\"stage=video_dimensions_invalid\""},
      {"1280 0", "\"stage=video_dimensions_invalid\""},
      {"12a0 720", "ParseIntError { kind: InvalidDigit }"},
      {"1280 4294967296", "ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& [text, form] : bad) EXPECT_EQ(parse_video_dimensions(text).error().diagnostic(), form) << text;
}

TEST(ControllerRole, ReadsTheStoredFrameBackRaw) {
  const std::uint32_t w = 64, h = 32, stride = w * 4;
  const std::vector<std::uint8_t> pixels(std::size_t(stride) * h, 0x7F);
  rc::VideoFrameStore store;
  ASSERT_TRUE(store.publish_video_frame("other", w, h, stride, pixels).has_value());
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h).error().diagnostic(), "\"stage=controller_video_frame_store_empty\"");
  ASSERT_TRUE(store.publish_video_frame("mine", w, h, stride, pixels).has_value());
  // The raw record: every BGRA byte of the picture, not its JPEG form.
  auto read = read_back_stored_frame(store, "mine", w, h);
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
  EXPECT_EQ(read->sequence, 2u);
  EXPECT_EQ(read->pixel_bytes, pixels.size());
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h + 2).error().diagnostic(),
            "\"stage=controller_video_frame_store_invalid\"");
  store.poison_for_test();
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h).error().diagnostic(),
            "\"stage=controller_video_frame_store_read error=远程视频帧缓存暂时不可用\"");
}

}  // namespace
}  // namespace velmar::pellock
