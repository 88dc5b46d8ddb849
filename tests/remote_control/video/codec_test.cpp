#include "remote_control/video/codec.hpp"

#include <cstdlib>
#include <random>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "remote_control/video/h264_decoder.hpp"
#include "remote_control/video/h264_depacketizer.hpp"
#include "remote_control/video/video_track.hpp"

namespace velmar::remote_control {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Bytes out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, 0xFF});
  return out;
}

TEST(Nv12Conversion, KnownColours) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  };
  for (const auto& c : std::vector<Case>{{255, 255, 255, 235, 128, 128},
                                         {0, 0, 0, 16, 128, 128},
                                         {0, 0, 255, 63, 102, 240},
                                         {255, 0, 0, 32, 240, 118},
                                         {0, 255, 0, 173, 42, 26}}) {
    const auto nv12 = convert_bgra_to_nv12(solid(2, 2, c.b, c.g, c.r), 2, 2);
    ASSERT_TRUE(nv12);
    EXPECT_EQ(nv12->data, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(nv12->stride, 2u);
  }
}

TEST(Nv12Conversion, RefusesBadDimensionsAndLengths) {
  auto odd = convert_bgra_to_nv12(Bytes(1921 * 1080 * 4), 1921, 1080);
  ASSERT_FALSE(odd);
  EXPECT_EQ(display_message(odd.error()), "视频帧尺寸必须是非零偶数，实际为 1921x1080");
  EXPECT_FALSE(convert_bgra_to_nv12(Bytes{}, 2, 0));
  auto short_buffer = convert_bgra_to_nv12(Bytes(4 * 4 * 4 - 1), 4, 4);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(display_message(short_buffer.error()), "BGRA8 缓冲区长度错误，预期 64 字节，实际 63 字节");
  EXPECT_FALSE(convert_bgra_to_nv12_even(Bytes(4), 1, 1, 4));
}

// The fast path must give the reference's bytes exactly.
TEST(Nv12Conversion, FastPathMatchesTheReferenceBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto [w, h] : {std::pair{64u, 64u}, std::pair{1920u, 1080u}, std::pair{34u, 6u}}) {
    Bytes bgra(static_cast<std::size_t>(w) * h * 4);
    for (auto& v : bgra) v = static_cast<std::uint8_t>(byte(rng));
    EXPECT_EQ(convert_bgra_to_nv12(bgra, w, h)->data, convert_bgra_to_nv12_reference(bgra, w, h).data) << w << "x" << h;
  }
  // Every red and green value against a few blues, as uniform 2x2 blocks: covers every rounding
  // boundary of the chroma sums, the negative halves included.
  const std::uint32_t w = 2 * 1024, h = 2 * 320;
  Bytes grid(static_cast<std::size_t>(w) * h * 4);
  std::size_t block = 0;
  for (int b : {0, 1, 127, 254, 255})
    for (int r = 0; r < 256; ++r)
      for (int g = 0; g < 256; ++g, ++block) {
        const std::size_t bx = block % 1024, by = block / 1024;
        for (std::size_t dy = 0; dy < 2; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx) {
            std::uint8_t* p = &grid[((2 * by + dy) * w + 2 * bx + dx) * 4];
            p[0] = static_cast<std::uint8_t>(b);
            p[1] = static_cast<std::uint8_t>(g + (dx ^ dy));  // unequal pixels inside a block too
            p[2] = static_cast<std::uint8_t>(r - dy);
          }
      }
  EXPECT_EQ(convert_bgra_to_nv12(grid, w, h)->data, convert_bgra_to_nv12_reference(grid, w, h).data);
}

TEST(Nv12Conversion, OddSizedDisplaysLoseTheirLastColumnAndRow) {
  std::mt19937 rng(3);
  const std::uint32_t w = 7, h = 5;
  const std::size_t row_bytes = w * 4 + 4;  // padded rows as well
  Bytes bgra(row_bytes * h);
  for (auto& v : bgra) v = static_cast<std::uint8_t>(rng());
  Bytes cropped;
  for (std::uint32_t y = 0; y < 4; ++y)
    cropped.insert(cropped.end(), bgra.begin() + y * row_bytes, bgra.begin() + y * row_bytes + 6 * 4);
  const auto nv12 = convert_bgra_to_nv12_even(bgra, w, h, row_bytes);
  ASSERT_TRUE(nv12);
  EXPECT_EQ(nv12->width, 6u);
  EXPECT_EQ(nv12->height, 4u);
  EXPECT_EQ(nv12->data, convert_bgra_to_nv12_reference(cropped, 6, 4).data);
  // A recycled picture of another size, full of old bytes, lends its storage and nothing else.
  for (std::uint32_t old_w : {2u, 6u, 64u}) {
    Nv12Frame old{Bytes(old_w * old_w * 3 / 2, 0xAB), old_w, old_w, old_w};
    const auto again = convert_bgra_to_nv12_even(bgra, w, h, row_bytes, std::move(old));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width, 6u);
    EXPECT_EQ(again->data, nv12->data) << old_w;
  }
}

TEST(Nv12Conversion, ChangedRowsUpdateTheKeptPictureAsAWholeConversionWould) {
  std::mt19937 rng(5);
  const std::uint32_t w = 8, h = 9;  // odd height: the last row is not part of the picture
  const std::size_t row_bytes = w * 4 + 8;
  Bytes before(row_bytes * h);
  for (auto& v : before) v = static_cast<std::uint8_t>(rng());
  struct Case {
    std::uint32_t top, bottom;
  };
  // Bands that start or end inside a row pair, one row, the odd last row, all rows.
  for (const auto& c : {Case{3, 4}, Case{2, 6}, Case{0, 1}, Case{7, 8}, Case{8, 9}, Case{0, 9}}) {
    SCOPED_TRACE(testing::Message() << c.top << ".." << c.bottom);
    Bytes after = before;
    for (std::uint32_t y = c.top; y < c.bottom; ++y)
      for (std::size_t x = 0; x < w * 4; ++x) after[y * row_bytes + x] = static_cast<std::uint8_t>(rng());
    auto kept = convert_bgra_to_nv12_even(before, w, h, row_bytes);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(update_nv12_rows(after, w, h, row_bytes, c.top, c.bottom, *kept));
    EXPECT_EQ(kept->data, convert_bgra_to_nv12_even(after, w, h, row_bytes)->data);
  }
  // A kept picture of another size is refused, not written past.
  Nv12Frame small{Bytes(4 * 4 * 3 / 2), 4, 4, 4};
  EXPECT_FALSE(update_nv12_rows(before, w, h, row_bytes, 0, 2, small));
}

Nv12Frame synthetic_nv12(std::uint32_t w, std::uint32_t h, int n) {
  Nv12Frame f{Bytes(static_cast<std::size_t>(w) * h * 3 / 2), w, h, w};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) f.data[y * w + x] = static_cast<std::uint8_t>(16 + (x + y + 4 * n) % 200);
  for (std::size_t i = static_cast<std::size_t>(w) * h; i < f.data.size(); ++i)
    f.data[i] = static_cast<std::uint8_t>(128 + (i % 7));
  return f;
}

std::vector<std::uint8_t> nal_types(const Bytes& au) {
  std::vector<std::uint8_t> types;
  for (auto u : split_annex_b_nal_units(au)) types.push_back(nal_unit_type(u[0]));
  return types;
}

TEST(H264Encoder, FirstPictureAndForcedPicturesAreIdrsWithParameterSetsFirst) {
  for (auto [w, h] : {std::pair{64u, 64u}, std::pair{1920u, 1080u}}) {
    auto session = create_h264_encoder(w, h, 30, 8'000'000);
    ASSERT_TRUE(session) << display_message(session.error());
    auto first = session->encode_frame(synthetic_nv12(w, h, 0));
    ASSERT_TRUE(first) << display_message(first.error());
    EXPECT_TRUE(first->key_frame);
    ASSERT_EQ(detect_h264_bitstream_format(first->data), H264BitstreamFormat::AnnexB);
    const auto types = nal_types(first->data);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], kNalSps);
    EXPECT_EQ(types[1], kNalPps);
    EXPECT_TRUE(annex_b_contains_idr(first->data));
    const auto sps = split_annex_b_nal_units(first->data)[0];
    EXPECT_EQ(sps[1], 66);        // baseline
    EXPECT_NE(sps[2] & 0x40, 0);  // constraint_set1: constrained baseline

    auto second = session->encode_frame(synthetic_nv12(w, h, 1));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->key_frame);
    EXPECT_FALSE(annex_b_contains_idr(second->data));

    ASSERT_TRUE(session->force_keyframe());
    auto forced = session->encode_frame(synthetic_nv12(w, h, 2));
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->key_frame);
    EXPECT_TRUE(annex_b_contains_idr(forced->data));
    EXPECT_EQ(nal_types(forced->data)[0], kNalSps);
  }
}

TEST(H264Encoder, KeepsAKeyFrameOncePerFrameRateFrames) {
  auto session = create_h264_encoder(64, 64, 10, 500'000);
  ASSERT_TRUE(session);
  std::vector<int> keys;
  for (int n = 0; n < 21; ++n)
    if (session->encode_frame(synthetic_nv12(64, 64, n))->key_frame) keys.push_back(n);
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
}

TEST(H264Encoder, OpensAtEveryBitRateTheSettingsAccept) {
  // Above 2^31 - 1 bits a second the buffer size no longer fits its field: it must not wrap.
  for (std::uint32_t rate : {8'000'000u, 2'147'483'647u, 2'147'483'648u, 4'294'967'295u}) {
    auto session = create_h264_encoder(64, 64, 30, rate);
    ASSERT_TRUE(session) << rate << ": " << display_message(session.error());
    auto first = session->encode_frame(synthetic_nv12(64, 64, 0));
    ASSERT_TRUE(first) << rate << ": " << display_message(first.error());
    EXPECT_TRUE(first->key_frame) << rate;
    EXPECT_EQ(session->bit_rate(), rate);
    EXPECT_EQ(session->rate_control_buffer_bits(), std::min<std::int64_t>(rate, 2'147'483'647)) << rate;
  }
}

TEST(H264Encoder, TriesCandidatesInOrderAndReportsEveryFailure) {
  const EncoderSettings missing{"no-such-encoder", "superfast", 1};
  const EncoderSettings bad_preset{"libx264", "no-such-preset", 1};
  const EncoderSettings good{"libx264", "ultrafast", 1};
  auto third = create_h264_encoder(64, 64, 30, 1'000'000, {missing, bad_preset, good});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->candidate_index(), 2u);

  auto none = create_h264_encoder(64, 64, 30, 1'000'000, {missing, bad_preset, missing});
  ASSERT_FALSE(none);
  const std::string text = display_message(none.error());
  EXPECT_TRUE(text.starts_with("Media Foundation H.264 编码失败: #0: ")) << text;
  EXPECT_NE(text.find("; #1: "), std::string::npos) << text;
  EXPECT_NE(text.find("; #2: "), std::string::npos) << text;

  EXPECT_EQ(display_message(create_h264_encoder(64, 64, 30, 0).error()),
            "H.264 编码参数无效: frame_rate=30, bit_rate=0");
  EXPECT_FALSE(create_h264_encoder(63, 64, 30, 1).has_value());
  auto mismatch = third->encode_frame(synthetic_nv12(32, 32, 0));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(display_message(mismatch.error()), "编码帧尺寸与会话不一致，预期 64x64，实际 32x32");
}

// Sliced threads code each picture as one slice per thread: four slice NAL units in one access
// unit. The payloader, the access-unit builder, the IDR test and the decoder must keep all four
// together, in order, as one picture.
TEST(H264Encoder, SlicedPicturesSurviveEveryStageOfThePath) {
  constexpr std::uint32_t w = 640, h = 352;
  auto session = create_h264_encoder(w, h, 30, 8'000'000, {EncoderSettings{"libx264", "superfast", 4}});
  ASSERT_TRUE(session) << display_message(session.error());
  auto decoder = open_h264_decoder(w, h, 30);
  ASSERT_TRUE(decoder) << display_message(decoder.error());
  H264RtpPayloader payloader(0x1234, 65530, 90'000);  // the sequence numbers wrap inside the run
  H264SampleBuilder builder(2048, 180'000, 32);
  struct Case {
    const char* name;
    std::uint8_t slice_type;
    bool idr;
  };
  const Case cases[] = {{"IDR", kNalIdr, true}, {"P", 1, false}, {"second P", 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Nv12Frame source = synthetic_nv12(w, h, n++);
    auto unit = session->encode_frame(source);
    ASSERT_TRUE(unit) << display_message(unit.error());
    const auto types = nal_types(unit->data);
    // One slice per thread at least, each cut to fit one RTP packet: a lost packet costs a strip.
    EXPECT_GE(std::count(types.begin(), types.end(), c.slice_type), 4);
    for (const auto& u : split_annex_b_nal_units(unit->data)) EXPECT_LE(u.size(), 1100u);
    EXPECT_EQ(unit->key_frame, c.idr);
    EXPECT_EQ(annex_b_contains_idr(unit->data), c.idr);
    if (c.idr) {
      ASSERT_GE(types.size(), 6u);
      EXPECT_EQ(types[0], kNalSps);
      EXPECT_EQ(types[1], kNalPps);
    }

    // One packet run per picture: one timestamp, the marker on its last packet only.
    auto packets = payloader.packetize(unit->data, 3000);
    ASSERT_GE(packets.size(), 4u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
      EXPECT_LE(packets[i].payload.size() + 12, kRtpMtu);
    }

    // The builder joins them into one access unit holding the same units in the same order.
    for (auto& p : packets) builder.push(std::move(p));
    auto sample = builder.pop();
    ASSERT_TRUE(sample);
    EXPECT_FALSE(builder.pop());
    const auto sent_units = split_annex_b_nal_units(unit->data);
    const auto got_units = split_annex_b_nal_units(sample->data);
    ASSERT_EQ(got_units.size(), sent_units.size());
    for (std::size_t i = 0; i < sent_units.size(); ++i)
      EXPECT_TRUE(std::equal(got_units[i].begin(), got_units[i].end(), sent_units[i].begin(), sent_units[i].end()))
          << i;
    EXPECT_EQ(is_idr_access_unit(sample->data), c.idr);
    EXPECT_EQ(sample->prev_dropped_packets, 0u);

    // The decoder makes one whole picture of it: every quarter of the rows (one slice each)
    // is close to the source.
    auto decoded = decoder->decode_access_unit(sample->data);
    ASSERT_TRUE(decoded) << display_message(decoded.error());
    ASSERT_TRUE(decoded->has_value());
    const auto& picture = **decoded;
    ASSERT_EQ(picture.width, w);
    ASSERT_EQ(picture.height, h);
    for (std::uint32_t band = 0; band < 4; ++band) {
      std::uint64_t diff = 0;
      for (std::uint32_t y = band * h / 4; y < (band + 1) * h / 4; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          diff += static_cast<std::uint64_t>(std::abs(int(picture.nv12[std::size_t(y) * picture.row_stride + x]) -
                                                      int(source.data[std::size_t(y) * w + x])));
      EXPECT_LT(double(diff) / (double(w) * h / 4), 4.0) << "band " << band;
    }
  }
}

// Mean absolute difference of the luma plane against the source.
double luma_error(const DecodedNv12Frame& picture, const Nv12Frame& source) {
  std::uint64_t diff = 0;
  for (std::uint32_t y = 0; y < source.height; ++y)
    for (std::uint32_t x = 0; x < source.width; ++x)
      diff += static_cast<std::uint64_t>(std::abs(int(picture.nv12[std::size_t(y) * picture.row_stride + x]) -
                                                  int(source.data[std::size_t(y) * source.width + x])));
  return double(diff) / (double(source.width) * source.height);
}

// A still screen's repeat is a picture of skipped macroblocks: it decodes to exactly the
// picture before it (so the controller has nothing new to show), one repeat in a row only,
// and the encoder's next pictures still decode right after it.
TEST(H264Encoder, ARepeatDecodesToExactlyThePictureBeforeIt) {
  for (auto [w, h, threads] : {std::tuple{640u, 352u, 4}, std::tuple{1920u, 1080u, 4}, std::tuple{64u, 64u, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto session = create_h264_encoder(w, h, 30, 8'000'000, {EncoderSettings{"libx264", "superfast", threads}});
    ASSERT_TRUE(session) << display_message(session.error());
    auto decoder = open_h264_decoder(w, h, 30);
    ASSERT_TRUE(decoder) << display_message(decoder.error());
    auto decode = [&](const Bytes& au) -> std::optional<DecodedNv12Frame> {
      auto decoded = decoder->decode_access_unit(au);
      EXPECT_TRUE(decoded) << display_message(decoded.error());
      if (!decoded || !decoded->has_value()) return std::nullopt;
      return std::move(**decoded);
    };
    int n = 0;
    // After the key frame, after an ordinary picture, and after a key frame that follows a repeat.
    for (const char* before : {"IDR", "P", "P", "IDR"}) {
      SCOPED_TRACE(before);
      const Nv12Frame source = synthetic_nv12(w, h, n++);
      if (std::string_view(before) == "IDR") {
        ASSERT_TRUE(session->force_keyframe());
      }
      auto unit = session->encode_frame(source);
      ASSERT_TRUE(unit) << display_message(unit.error());
      auto picture = decode(unit->data);
      ASSERT_TRUE(picture);
      EXPECT_LT(luma_error(*picture, source), 4.0);

      auto repeat = session->repeat_last_picture();
      ASSERT_TRUE(repeat);
      EXPECT_FALSE(repeat->key_frame);
      EXPECT_LT(repeat->data.size(), 32u);
      EXPECT_EQ(nal_types(repeat->data), (std::vector<std::uint8_t>{1}));
      auto again = decode(repeat->data);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->nv12 == picture->nv12) << "a repeat changed the picture";
      EXPECT_FALSE(session->repeat_last_picture()) << "two repeats in a row";
    }
  }
}

// A forced key frame of a picture that has not changed since the last key frame is that key
// frame again: the same picture, it answers the force, and after it the stream goes on.
TEST(H264Encoder, TheLastKeyFrameAgainAnswersAForceAndKeepsTheStreamWhole) {
  constexpr std::uint32_t w = 640, h = 352;
  auto session = create_h264_encoder(w, h, 30, 8'000'000, {EncoderSettings{"libx264", "superfast", 4}});
  ASSERT_TRUE(session) << display_message(session.error());
  auto decoder = open_h264_decoder(w, h, 30);
  ASSERT_TRUE(decoder);
  auto decode = [&](const Bytes& au) {
    auto decoded = decoder->decode_access_unit(au);
    EXPECT_TRUE(decoded && decoded->has_value());
    return decoded && decoded->has_value() ? (**decoded).nv12 : Bytes{};
  };
  const Nv12Frame still = synthetic_nv12(w, h, 0);
  auto key = session->encode_frame(still);
  ASSERT_TRUE(key && key->key_frame);
  const Bytes shown = decode(key->data);
  for (int round = 0; round < 2; ++round) {
    auto repeat = session->repeat_last_picture();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(decode(repeat->data), shown);
    ASSERT_TRUE(session->force_keyframe());
    auto again = session->repeat_last_key_frame();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->key_frame);
    EXPECT_EQ(again->data, key->data);
    EXPECT_EQ(decode(again->data), shown);
  }
  // The force was answered: the next picture is an ordinary one, and it decodes right.
  const Nv12Frame moved = synthetic_nv12(w, h, 1);
  auto next = session->encode_frame(moved);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->key_frame);
  auto decoded = decoder->decode_access_unit(next->data);
  ASSERT_TRUE(decoded && decoded->has_value());
  EXPECT_LT(luma_error(**decoded, moved), 4.0);
  EXPECT_FALSE(session->repeat_last_key_frame()) << "the last picture is no key frame";
}

}  // namespace
}  // namespace velmar::remote_control
