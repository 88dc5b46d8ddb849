/*
 * Follows a BGRA picture from the sink to the record a polling reader gets back. The sink shrinks
 * what exceeds 1920x1080, publishes it to the store and announces it through an emitter; the store
 * numbers the picture and answers reads by session and last seen sequence. Tests that publish make
 * their own store, but inside a test the steps depend on their order, since sequence numbers and
 * stored pictures carry over from one step to the next.
 */
#include "remote_control/video/video_frame_store.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "remote_control/video/jpeg_encoder.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

std::vector<std::uint8_t> solid_bgra(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint8_t b,
                                     std::uint8_t g, std::uint8_t r) {
  // Padding at the end of a row stays zero, while every real pixel gets alpha 255.
  std::vector<std::uint8_t> px(std::size_t(stride) * h, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[std::size_t(y) * stride + 4 * x];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  return px;
}

// Keeps every announcement in order. An event is recorded before the failure switch is looked at,
// so failed announcements count in events too.
class RecordingEmitter final : public FrameEventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    events.emplace_back(std::string(event), std::move(payload));
    if (fail) return std::unexpected(std::string("window gone"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  bool fail = false;
};

TEST(VideoFrameStore, DownscalesToFit1920x1080) {
  struct Case {
    std::uint32_t w, h;
    bool scaled;
    std::uint32_t out_w, out_h;
  };
  // The tighter side sets the scale: 2560x1600 shrinks by 1080/1600 = 0.675, giving 1728 wide, not
  // by 1920/2560 = 0.75. 1366x1081 would be 1364.7 wide and comes out as 1364. For 1x5000 the
  // short side would shrink to 0.2 pixels, so no scaled picture is returned, the same answer as
  // for a picture that already fits.
  for (const auto& c : {Case{3840, 2160, true, 1920, 1080}, Case{2560, 1600, true, 1728, 1080},
                        Case{1366, 1081, true, 1364, 1080}, Case{1920, 1080, false, 0, 0}, Case{1, 5000, false, 0, 0},
                        Case{5000, 1, false, 0, 0}, Case{1280, 720, false, 0, 0}}) {
    std::vector<std::uint8_t> px(16, 7);  // only the size matters here
    auto s = downscale_to_fit(px, c.w, c.h, c.w * 4);
    ASSERT_EQ(s.has_value(), c.scaled) << c.w << "x" << c.h;
    if (!s) continue;
    EXPECT_EQ(s->width, c.out_w);
    EXPECT_EQ(s->height, c.out_h);
    // The result is packed without row padding, whatever the stride of the source.
    EXPECT_EQ(s->row_stride, c.out_w * 4);
    EXPECT_EQ(s->pixels.size(), std::size_t(s->row_stride) * s->height);
  }
}

TEST(VideoFrameStore, DownscalePicksNearestPixelsAndZeroFillsBeyondTheBuffer) {
  // 3840x2160, left half blue, right half red, but only the top half of the rows supplied.
  const std::uint32_t w = 3840, h = 2160, stride = w * 4;
  // Half the bytes that the stated height calls for: rows 0 to 1079 exist, rows 1080 to 2159 do
  // not.
  std::vector<std::uint8_t> px(std::size_t(stride) * h / 2);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[std::size_t(y) * stride + 4 * x];
      p[0] = x < w / 2 ? 255 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 255, p[3] = 255;
    }
  auto s = downscale_to_fit(px, w, h, stride);
  ASSERT_TRUE(s.has_value());
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &s->pixels[std::size_t(y) * s->row_stride + 4 * x]; };
  // The scale is exactly one half, so output column 10 comes from around source column 20 in the
  // blue half, and column 1900 from around 3800 in the red half. Output row 1070 maps to around
  // row 2140, past the supplied rows.
  EXPECT_EQ(at(10, 10)[0], 255);
  EXPECT_EQ(at(1900, 10)[2], 255);
  EXPECT_EQ(at(10, 1070)[3], 0);  // its source row lies beyond the supplied bytes
}

TEST(VideoFrameStore, StoresJpegRecordWithTrailerAndFiltersBySession) {
  VideoFrameStore store;
  const std::uint32_t w = 64, h = 32, stride = 64 * 4 + 16;  // decoder strides may be wider than 4 x width
  auto px = solid_bgra(w, h, stride, 30, 160, 220);
  // The quick look of the empty polls: never "nothing newer" while a newer record is stored.
  EXPECT_FALSE(store.may_hold_newer(0));
  auto notice = store.publish_video_frame("session-a", w, h, stride, px);
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(store.may_hold_newer(0));
  // Newer means strictly greater: a reader that has already seen number 1 is not offered it again.
  EXPECT_FALSE(store.may_hold_newer(1));
  EXPECT_EQ(*notice, (RemoteVideoFrameNotice{"session-a", 1, w, h, stride}));
  EXPECT_EQ(notice_json(*notice), R"({"sessionId":"session-a","sequence":1,"width":64,"height":32,"rowStride":272})");

  auto record = store.latest_video_record("session-a", 0).value();
  ASSERT_TRUE(record.has_value());
  // The trailer sits at the end, so the JPEG or the pixels start at byte 0 of a record. It holds
  // four tag bytes, then little-endian numbers: the sequence in 8 bytes, and width, height and row
  // stride in 4 each. The stride 272 is 0x110, hence the bytes 0x10, 0x01.
  const std::vector<std::uint8_t> trailer(record->end() - 24, record->end());
  EXPECT_EQ(trailer, (std::vector<std::uint8_t>{'C', 'V', 'F', '1', 1,  0, 0, 0, 0,    0,    0, 0,
                                                64,  0,   0,   0,   32, 0, 0, 0, 0x10, 0x01, 0, 0}));
  const std::span<const std::uint8_t> jpeg(record->data(), record->size() - 24);
  // Stops the test before the header bytes up to index 12 are read from a record that is too
  // short.
  ASSERT_GE(jpeg.size(), 13u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[11], 1);  // JFIF 1.02
  EXPECT_EQ(jpeg[12], 2);
  auto decoded = decode_jpeg_to_bgra(jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, w);
  EXPECT_EQ(decoded->height, h);
  // JPEG is lossy, so even a solid colour may come back a few steps off.
  EXPECT_NEAR(decoded->bgra[0], 30, 4);
  EXPECT_NEAR(decoded->bgra[1], 160, 4);
  EXPECT_NEAR(decoded->bgra[2], 220, 4);

  EXPECT_FALSE(store.latest_video_record("session-a", 1).value().has_value());
  EXPECT_FALSE(store.latest_video_record("session-b", 0).value().has_value());
  // A mere prefix of a stored session name must not match.
  EXPECT_FALSE(store.latest_video_record("session-", 0).value().has_value());
  EXPECT_FALSE(store.latest_raw_video_record("session-b", 0).has_value());
  auto raw = store.latest_raw_video_record("session-a", 0);
  ASSERT_TRUE(raw.has_value());
  // The raw record keeps the row padding: 272 * 32 + 24 = 8728 bytes.
  EXPECT_EQ(raw->size(), std::size_t(stride) * h + 24);
  EXPECT_TRUE(std::equal(px.begin(), px.end(), raw->begin()));
  EXPECT_EQ(read_video_frame_trailer(*raw), (VideoFrameTrailer{1, w, h, stride}));

  // Two sessions at once, presenting in turn: each keeps its own latest picture under the one
  // rising sequence, and the end of one session leaves the other's picture in place.
  auto other = solid_bgra(w, h, stride, 200, 10, 10);
  // Number 1 is already taken, so the rounds use 2 and 3, 4 and 5, then 6 and 7; session-b ends at
  // 6 and session-a at 7.
  for (std::uint64_t round = 0; round < 3; ++round) {
    ASSERT_EQ(store.publish_video_frame("session-b", w, h, stride, other)->sequence, 2 + 2 * round);
    ASSERT_EQ(store.publish_video_frame("session-a", w, h, stride, px)->sequence, 3 + 2 * round);
    for (const auto& [session, sequence] :
         {std::pair{"session-b", 2 + 2 * round}, std::pair{"session-a", 3 + 2 * round}}) {
      const auto raw = store.latest_raw_video_record(session, 0);
      ASSERT_TRUE(raw.has_value()) << session << " round " << round;
      EXPECT_EQ(read_video_frame_trailer(*raw)->sequence, sequence) << session;
    }
  }
  // The quick look takes no session. It says yes for 6 because session-a holds 7, although
  // session-b has nothing after 6, as the read below shows. A yes therefore still needs the real
  // read.
  EXPECT_TRUE(store.may_hold_newer(6));
  EXPECT_FALSE(store.may_hold_newer(7));
  auto raw_b = store.latest_raw_video_record("session-b", 5);
  ASSERT_TRUE(raw_b.has_value());
  EXPECT_TRUE(std::equal(other.begin(), other.end(), raw_b->begin()));
  EXPECT_FALSE(store.latest_video_record("session-b", 6).value().has_value());
  store.forget_session_frame("session-a");
  EXPECT_FALSE(store.latest_video_record("session-a", 0).value().has_value());
  EXPECT_TRUE(store.latest_video_record("session-b", 5).value().has_value());
  store.forget_session_frame("session-b");
  EXPECT_FALSE(store.latest_video_record("session-b", 0).value().has_value());
}

TEST(VideoFrameStore, RefusesBadPicturesAndNumbersFailedEncodings) {
  VideoFrameStore store;
  auto px = solid_bgra(8, 8, 32, 1, 2, 3);
  struct Case {
    const char* session;
    std::uint32_t w, h, stride;
    std::size_t bytes;
    const char* text;
  };
  // Each case breaks one rule: an empty session name, a stride of 28 where 8 pixels need 32, and
  // 255 bytes where 32 * 8 = 256 are needed. An empty session is reported with the same text as
  // bad dimensions.
  for (const auto& c :
       {Case{"", 8, 8, 32, px.size(), "远程视频帧尺寸无效"}, Case{"s", 8, 8, 28, px.size(), "远程视频帧尺寸无效"},
        Case{"s", 8, 8, 32, px.size() - 1, "远程视频帧像素长度无效"}}) {
    auto r = store.publish_video_frame(c.session, c.w, c.h, c.stride, std::span(px).first(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(frame_store_error_to_string(r.error()), c.text);
  }
  // Checks before the lock consume no number; the first stored picture is 1.
  EXPECT_EQ(store.publish_video_frame("s", 8, 8, 32, px)->sequence, 1u);
  // The buffer has the full 4 * 70000 bytes, so the length check passes and the refusal comes from
  // the encoder: a JPEG frame header stores the height in 16 bits, at most 65535.
  std::vector<std::uint8_t> tall(std::size_t(4) * 70000, 9);
  auto failed = store.publish_video_frame("s", 1, 70000, 4, tall);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(frame_store_error_to_string(failed.error()).starts_with("远程视频帧 JPEG 编码失败: "));
  EXPECT_TRUE(diagnostic_form(failed.error()).starts_with("JpegEncode(\""));
  EXPECT_EQ(store.latest_video_record("s", 0).value().value().size() > 24, true);  // the old picture stays
  EXPECT_FALSE(store.may_hold_newer(1)) << "a number used up by a failed encoding stores nothing newer";
  EXPECT_EQ(store.publish_video_frame("s", 8, 8, 32, px)->sequence, 3u);  // 2 was used up

  // With the largest 64-bit number used there is no next one. Publishing must fail rather than
  // wrap to 0, which readers would take as older than everything they have seen.
  store.set_last_sequence_for_test(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = store.publish_video_frame("s", 8, 8, 32, px);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(frame_store_error_to_string(exhausted.error()), "远程视频帧序号已耗尽");

  // The sequence is still exhausted here, yet the error below is the unavailable cache: that
  // condition is reported first.
  store.poison_for_test();
  auto broken = store.publish_video_frame("s", 8, 8, 32, px);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(frame_store_error_to_string(broken.error()), "远程视频帧缓存暂时不可用");
  auto read = store.latest_video_record("s", 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(diagnostic_form(read.error()), "CacheUnavailable");
  // The raw read returns a plain optional, so an unusable cache looks the same as no picture.
  EXPECT_FALSE(store.latest_raw_video_record("s", 0).has_value());
}

// The decode loop's form: the store keeps the converted rows' buffer as its copy and hands its
// previous one back; a picture that must be scaled, or that is refused, is copied or kept.
TEST(VideoFrameSink, OwnedPicturesTradeBuffersWithTheStore) {
  auto store = std::make_shared<VideoFrameStore>();
  // Without an emitter the sink still stores pictures and reports success.
  VideoFrameSink sink(nullptr, "sess", store);
  auto first = solid_bgra(16, 8, 64, 1, 2, 3);
  // The address is kept to tell a traded buffer from a copied one, which equal contents could not
  // show.
  const auto* first_buffer = first.data();
  ASSERT_TRUE(sink.present_owned_video_frame(first, 16, 8, 64).has_value());
  EXPECT_TRUE(first.empty());  // the store held nothing before
  auto second = solid_bgra(16, 8, 64, 4, 5, 6);
  // A copy is needed because presenting gives the pixels of second away.
  const auto expected = second;
  ASSERT_TRUE(sink.present_owned_video_frame(second, 16, 8, 64).has_value());
  EXPECT_EQ(second.data(), first_buffer);  // the first picture's buffer comes back for reuse
  auto raw = store->latest_raw_video_record("sess", 0);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw->begin()));
  EXPECT_EQ(raw->size(), expected.size() + kVideoFrameTrailerSize);

  auto large = solid_bgra(3840, 2160, 3840 * 4, 10, 20, 30);
  const auto* large_buffer = large.data();
  ASSERT_TRUE(sink.present_owned_video_frame(large, 3840, 2160, 3840 * 4).has_value());
  EXPECT_EQ(large.data(), large_buffer);  // scaled: the store keeps its own smaller copy
  EXPECT_EQ(read_video_frame_trailer(*store->latest_raw_video_record("sess", 0))->width, 1920u);

  // 10 bytes against the 64 * 8 = 512 required: a refusal must leave the caller's buffer as it
  // was.
  std::vector<std::uint8_t> too_short(10, 1);
  EXPECT_FALSE(sink.present_owned_video_frame(too_short, 16, 8, 64).has_value());
  EXPECT_EQ(too_short.size(), 10u);
}

TEST(VideoFrameSink, PresentsAnnouncesAndLogs) {
  // Set up before the first picture is presented, so that its log line is caught.
  support::ScopedLogCapture capture;
  auto store = std::make_shared<VideoFrameStore>();
  auto emitter = std::make_shared<RecordingEmitter>();
  VideoFrameSink sink(emitter, "sess", store);
  auto px = solid_bgra(3840, 2160, 3840 * 4, 10, 20, 30);
  EXPECT_EQ(sink.present_video_frame({}, 4, 4, 16).error(), "远端视频呈现帧为空");
  EXPECT_EQ(sink.present_video_frame(px, 0, 2160, 3840 * 4).error(), "远端视频呈现帧为空");
  ASSERT_TRUE(sink.present_video_frame(px, 3840, 2160, 3840 * 4).has_value());
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].first, "remote-session://video-frame-available");
  // The announcement gives the stored size after scaling, not the 3840x2160 that was presented.
  EXPECT_EQ(emitter->events[0].second,
            R"({"sessionId":"sess","sequence":1,"width":1920,"height":1080,"rowStride":7680})");
  auto small = solid_bgra(16, 16, 64, 1, 1, 1);
  emitter->fail = true;
  // These 49 and the large picture before them make 50, the count at which the progress line is
  // expected. Each call succeeds although its announcement fails, because the picture is already
  // stored and a polling reader can still fetch it.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(sink.present_video_frame(small, 16, 16, 64).has_value());
  EXPECT_EQ(sink.presented_frames(), 50u);
  const auto lines = capture.sink().texts("velmar_lib::services::remote_session");
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("远程视频阶段: role=controller stage=first_frame_presented size=1920x1080 stride=7680"), 1);
  EXPECT_EQ(count("远程视频阶段: role=controller stage=frame_present_progress frames=50 sequence=50 size=16x16"), 1);
  // One line for each failed announcement; the first picture was announced before the failures
  // began.
  EXPECT_EQ(count("远程视频事件通知失败，将由前端轮询补偿: window gone"), 49);
  // The sink drops the picture of its own session from the shared store.
  sink.release_session_frame();
  EXPECT_FALSE(store->latest_video_record("sess", 0).value().has_value());
}

}  // namespace
}  // namespace velmar::remote_control
