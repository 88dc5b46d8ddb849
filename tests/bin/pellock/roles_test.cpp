#include "bin/pellock/roles.hpp"

#include <gtest/gtest.h>

namespace velmar::pellock {
namespace {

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

}  // namespace
}  // namespace velmar::pellock
