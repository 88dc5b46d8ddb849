/*
 * Feeds generated H.264 streams to decoder sessions, one access unit per call, and checks the NV12
 * pictures, sizes and error texts that come back. A result has two layers: the outer one holds an
 * error or a success, and the inner one is empty when the call succeeded without yielding a
 * picture, so both are checked before a frame is read. Each stream starts with a forced key frame,
 * because later pictures refer back to earlier ones. One test swaps the session's libavcodec calls
 * for wrappers to control when input and output are refused.
 */
#include "remote_control/video/h264_decoder.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/h264_stream.hpp"

namespace velmar::remote_control {
namespace {

using testing::PatternLuma;
using testing::TestH264Encoder;

std::uint8_t luma_at(const DecodedNv12Frame& f, std::uint32_t x, std::uint32_t y) {
  // Rows are row_stride bytes apart, which may exceed the width. The caller keeps x and y inside
  // the picture, as nothing is checked here.
  return f.nv12[std::size_t(y) * f.row_stride + x];
}

TEST(H264Decoder, DecodesRealStreamToNv12WithItsLayout) {
  TestH264Encoder encoder(640, 360);
  auto session = open_h264_decoder(640, 360, 30);
  ASSERT_TRUE(session.has_value());
  int frames = 0;
  for (int n = 0; n < 5; ++n) {
    auto out = session->decode_access_unit(encoder.encode(n, n == 0));
    ASSERT_TRUE(out.has_value()) << display_message(out.error());
    ASSERT_TRUE(out->has_value()) << "low delay: one picture per access unit";
    // Refers into out, so it is valid only within this iteration.
    const auto& f = **out;
    ++frames;
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_EQ(f.row_count, 360u);
    // NV12 is a full luma plane followed by interleaved chroma at half the rows. With a stride of
    // 640 that is 640 * 360 * 3 / 2 = 345600 bytes.
    EXPECT_EQ(f.nv12.size(), std::size_t(f.row_stride) * f.row_count * 3 / 2);
    // The picture's thirds survive coding; chroma stays neutral.
    EXPECT_NEAR(luma_at(f, 10, 350), PatternLuma::kLeft, 12);
    EXPECT_NEAR(luma_at(f, 320, 350), PatternLuma::kMiddle, 12);
    EXPECT_NEAR(luma_at(f, 630, 350), PatternLuma::kRight, 12);
    // Chroma starts right after the last luma row, and 128 is its neutral value.
    EXPECT_NEAR(f.nv12[std::size_t(f.row_stride) * f.row_count + 100], 128, 6);
  }
  EXPECT_EQ(frames, 5);
}

// A picture that is not wanted comes out as its size alone, and the stream goes on from it: the
// pictures after it are the same bytes as when every picture is converted.
TEST(H264Decoder, UnwantedPicturesAreSizedNotConvertedAndStillReferenced) {
  TestH264Encoder encoder(640, 360);
  std::vector<std::vector<std::uint8_t>> units;
  // Encoded once up front so that both sessions decode identical bytes.
  for (int n = 0; n < 6; ++n) units.push_back(encoder.encode(n, n == 0));
  auto every = open_h264_decoder(640, 360, 30);
  auto some = open_h264_decoder(640, 360, 30);
  ASSERT_TRUE(every.has_value() && some.has_value());
  for (std::size_t n = 0; n < units.size(); ++n) {
    auto all = every->decode_access_unit(units[n]);
    // Pictures 1 to 4 are skipped. Picture 5 can match only if they were still decoded as
    // references.
    const bool wanted = n == 0 || n == 5;
    int asked = 0;
    auto picked = some->decode_access_unit(units[n], [&] {
      ++asked;
      return wanted;
    });
    ASSERT_TRUE(all.has_value() && all->has_value());
    ASSERT_TRUE(picked.has_value() && picked->has_value()) << n;
    // The callback runs once per picture, also when it answers no.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*picked)->width, 640u);
    EXPECT_EQ((*picked)->height, 360u);
    EXPECT_EQ((*picked)->row_count, 360u);
    if (wanted)
      EXPECT_EQ((*picked)->nv12, (*all)->nv12) << n;
    else
      EXPECT_TRUE((*picked)->nv12.empty()) << n;
  }
}

TEST(H264Decoder, FollowsTheStreamWhenItsSizeChanges) {
  auto session = open_h264_decoder(640, 360, 30);
  ASSERT_TRUE(session.has_value());
  TestH264Encoder first(640, 360), second(320, 240);
  ASSERT_TRUE(session->decode_access_unit(first.encode(0, true)).value().has_value());
  // The second stream opens with its own key frame, so the same session can switch without being
  // reopened.
  auto out = session->decode_access_unit(second.encode(0, true));
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->width, 320u);
  EXPECT_EQ((*out)->height, 240u);
  EXPECT_EQ(session->output_width(), 320u);
  EXPECT_EQ(session->output_height(), 240u);
  EXPECT_EQ(session->width(), 640u);  // the configured size stays as it was
}

TEST(H264Decoder, CropsCodedHeightOf1080pStream) {
  TestH264Encoder encoder(1920, 1080);
  auto session = open_h264_decoder(1920, 1080, 30);
  ASSERT_TRUE(session.has_value());
  auto out = session->decode_access_unit(encoder.encode(0, true));
  ASSERT_TRUE(out.has_value() && out->has_value());
  // H.264 codes whole 16-line macroblocks, so 1080 lines are coded as 1088 and the 8 extra must be
  // cropped.
  EXPECT_EQ((*out)->row_count, 1080u);
  EXPECT_EQ((*out)->width, 1920u);
}

// A decoder that keeps each picture until it is read: the read right after a unit went in
// answers "again", and while it holds a picture it takes no input ("again"). Every unit must
// still go in, and the pictures come one unit late.
TEST(H264Decoder, ADecoderHoldingItsOutputLosesNoAccessUnit) {
  TestH264Encoder encoder(320, 240);
  auto session = open_h264_decoder(320, 240, 30);
  ASSERT_TRUE(session.has_value());
  const auto real = libavcodec_decoder_calls();
  bool holds = false, just_sent = false;
  int taken = 0;
  session->replace_calls_for_test(H264DecoderCalls{[&](void* context, const void* packet) {
                                                     // A refused unit never reaches the real decoder, so
                                                     // the session has to read the held picture and then
                                                     // offer the same unit again.
                                                     if (holds) return -EAGAIN;
                                                     const int r = real.send(context, packet);
                                                     if (r == 0) {
                                                       holds = just_sent = true;
                                                       ++taken;
                                                     }
                                                     return r;
                                                   },
                                                   [&](void* context, void* frame) {
                                                     // The exchange clears the flag as it reads it, so
                                                     // only the first read after a send is refused.
                                                     if (std::exchange(just_sent, false)) return -EAGAIN;
                                                     const int r = real.receive(context, frame);
                                                     if (r == 0) holds = false;
                                                     return r;
                                                   }});
  int pictures = 0;
  for (int n = 0; n < 6; ++n) {
    auto out = session->decode_access_unit(encoder.encode(n, n == 0));
    ASSERT_TRUE(out.has_value()) << display_message(out.error());
    pictures += out->has_value() ? 1 : 0;
  }
  EXPECT_EQ(taken, 6);
  // Unit 0 yields nothing, units 1 to 5 each release the picture before them, and the sixth
  // picture is still held at the end.
  EXPECT_EQ(pictures, 5);
}

TEST(H264Decoder, RefusesBadSettingsAndInput) {
  struct Case {
    std::uint32_t w, h, fps;
    const char* text;
  };
  // In turn: an odd height, a zero width and a zero frame rate. Texts are compared exactly, so
  // rewording a message breaks this test.
  for (const auto& c : {Case{1080, 1921, 30, "视频帧尺寸必须是非零偶数，实际为 1080x1921"},
                        Case{0, 1080, 30, "视频帧尺寸必须是非零偶数，实际为 0x1080"},
                        Case{1920, 1080, 0, "H.264 解码参数无效: frame_rate=0"}}) {
    auto s = open_h264_decoder(c.w, c.h, c.fps);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(display_message(s.error()), c.text);
  }
  auto session = open_h264_decoder(640, 360, 30);
  ASSERT_TRUE(session.has_value());
  auto empty = session->decode_access_unit({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(display_message(empty.error()), "Media Foundation H.264 解码失败: H.264 输入帧不能为空");
  EXPECT_EQ(diagnostic_form(empty.error()), "Decode(\"H.264 输入帧不能为空\")");
  session->close();
  // Not empty, so the error below comes from the closed session and not from the empty-input
  // check.
  const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65, 0x88};
  auto closed = session->decode_access_unit(unit);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(display_message(closed.error()), "Media Foundation H.264 解码失败: Media Foundation 解码会话已关闭");
}

}  // namespace
}  // namespace velmar::remote_control
