/*
 * Tests the path of an encoded H.264 picture from raw bytes to paced RTP packets: recognising and
 * splitting the bitstream, packetizing it, and writing it through a track. The bitstream and
 * payloader tests call those functions directly, while the writer tests send frames through a
 * HostVideoTrackState into fake RtpPacketWriter objects that record, refuse or never finish a
 * write. A state either wraps a ready track or follows a path watch that supplies the writer and
 * SSRC. Pacing is measured on the steady clock, whereas the timeout test drives virtual time from
 * the test thread.
 */
#include "remote_control/video/video_track.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "remote_control/video/video_quality.hpp"
#include "support/clock.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

// Flattens the units into one comparable buffer. Each unit, the last included, is followed by
// 0xFF, so a wrong boundary changes the result even when the joined bytes are the same; the unit
// bytes used in these tests must therefore not contain 0xFF.
Bytes as_bytes(const NalUnits& units) {
  Bytes out;
  for (auto u : units) {
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(0xFF);  // separator
  }
  return out;
}

TEST(H264Bitstream, DetectsForms) {
  struct Case {
    Bytes bytes;
    H264BitstreamFormat format;
  };
  // The front of the buffer decides. Length 5 followed by exactly five bytes is Avcc, but length 9
  // with one byte left fits neither form. In the last case a start code does exist, at offset 1,
  // yet the leading four bytes read as length zero, so the answer is Unknown.
  for (const auto& c : std::vector<Case>{{{0, 0, 1, 0x65}, H264BitstreamFormat::AnnexB},
                                         {{0, 0, 0, 1, 0x67}, H264BitstreamFormat::AnnexB},
                                         {{0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0x22}, H264BitstreamFormat::Avcc},
                                         {{0, 0, 0, 9, 0x65}, H264BitstreamFormat::Unknown},
                                         {{1, 0x64, 0, 0x1F, 0xFF, 0xE1}, H264BitstreamFormat::Unknown},
                                         {{0, 0}, H264BitstreamFormat::Unknown},
                                         {{0, 0, 0, 0, 1}, H264BitstreamFormat::Unknown}}) {
    EXPECT_EQ(detect_h264_bitstream_format(c.bytes), c.format) << ::testing::PrintToString(c.bytes);
  }
}

TEST(H264Bitstream, FindsStartCodesAndSplitsUnits) {
  const Bytes b{9, 0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0xAA};
  // A result is the offset and length of the start code, and the four-byte form wins when the
  // search begins at its first zero. Beginning at 2 skips that zero, leaving the three-byte form
  // at 2.
  EXPECT_EQ(find_start_code(b, b.size(), 0), (StartCode{1, 4}));
  EXPECT_EQ(find_start_code(b, b.size(), 2), (StartCode{2, 3}));
  EXPECT_EQ(find_start_code(b, b.size(), 6), (StartCode{6, 3}));
  // The second argument is an exclusive end: the code at 6 needs the 1 at index 8, which a limit
  // of 8 cuts off.
  EXPECT_EQ(find_start_code(b, 8, 6), std::nullopt);
  EXPECT_EQ(as_bytes(split_annex_b_nal_units(b)), (Bytes{0x67, 0xFF, 0x68, 0xAA, 0xFF}));
  // Zero bytes in front of a 4-byte start code that are not part of it stay with the unit before.
  const Bytes padded{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x65};
  EXPECT_EQ(as_bytes(split_annex_b_nal_units(padded)), (Bytes{0x41, 0, 0xFF, 0x65, 0xFF}));
  EXPECT_TRUE(split_annex_b_nal_units(Bytes{0, 0, 1}).empty());
  // The unit type is the low five bits of the header: 0x65 gives 5, an IDR slice, while the units
  // of b, 0x67 and 0x68, give 7 and 8.
  EXPECT_TRUE(annex_b_contains_idr(padded));
  EXPECT_FALSE(annex_b_contains_idr(b));

  EXPECT_EQ(as_bytes(*split_avcc_nal_units(Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x68, 1})),
            (Bytes{0x67, 0xFF, 0x68, 1, 0xFF}));
  // Splitting is all or nothing: a zero length, empty input, a length past the end, or a stray
  // byte after a complete unit yields no list at all, not the units read so far.
  EXPECT_EQ(split_avcc_nal_units(Bytes{0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(split_avcc_nal_units(Bytes{}), std::nullopt);
  EXPECT_EQ(split_avcc_nal_units(Bytes{0, 0, 0, 3, 0x67}), std::nullopt);
  EXPECT_EQ(split_avcc_nal_units(Bytes{0, 0, 0, 1, 0x67, 0}), std::nullopt);
}

TEST(H264Bitstream, ExtractsParameterSetsFromEveryForm) {
  const Bytes expected{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  // An avcC record: after five bytes of version, profile and length size, 0xE1 holds the SPS count
  // 1 in its low five bits, then come a two-byte length and the SPS, a PPS count of 1, and the PPS
  // in the same way. Index 12 is thus the low byte of the PPS length.
  const Bytes avcc_record{1, 0x42, 0xE0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 1, 1, 0, 2, 0x68, 2};
  EXPECT_EQ(extract_h264_parameter_sets(avcc_record), expected);
  Bytes cut = avcc_record;
  cut[12] = 9;  // PPS length past the end
  EXPECT_EQ(extract_h264_parameter_sets(cut), std::nullopt);
  EXPECT_EQ(extract_h264_parameter_sets(Bytes{0, 0, 0, 1, 0x65, 1, 2}), std::nullopt);  // only an IDR slice
  // Length-prefixed input gives the same Annex B result as the record, with the IDR slice dropped.
  EXPECT_EQ(extract_h264_parameter_sets(Bytes{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 2, 0, 0, 0, 1, 0x65}), expected);
  // SPS, SPS, PPS, IDR: both SPS then the PPS; PPS first in the input changes nothing.
  const Bytes annex_b{0, 0, 1, 0x68, 2, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 3, 0, 0, 1, 0x65, 4};
  EXPECT_EQ(extract_h264_parameter_sets(annex_b),
            (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x67, 3, 0, 0, 0, 1, 0x68, 2}));
  EXPECT_EQ(extract_h264_parameter_sets(Bytes{1, 2, 3}), std::nullopt);
}

TEST(VideoTrackError, TextsAndForms) {
  EXPECT_EQ(display_message(VideoTrackError::unsupported_bitstream(H264BitstreamFormat::Avcc)),
            "WebRTC 视频轨道只接受 Annex B H.264，实际为 Avcc");
  EXPECT_EQ(display_message(VideoTrackError::invalid_frame_rate(121)), "H.264 视频帧率无效: 121");
  EXPECT_EQ(display_message(VideoTrackError::random("x")), "无法生成视频轨道 SSRC: x");
  // The diagnostic form escapes the quote inside the text, unlike the display form, which inserts
  // the text as it is.
  EXPECT_EQ(diagnostic_form(VideoTrackError::web_rtc("a\"b")), "WebRtc(\"a\\\"b\")");
  EXPECT_EQ(diagnostic_form(VideoTrackError::unsupported_bitstream(H264BitstreamFormat::Unknown)),
            "UnsupportedBitstream(Unknown)");
  EXPECT_EQ(diagnostic_form(VideoTrackError::track_state_unavailable()), "TrackStateUnavailable");
}

// Reassembles RFC 6184 single NAL and FU-A payloads into an Annex B access unit.
Bytes depacketize(const std::vector<RtpPacket>& packets) {
  // Packets must be complete and in order, since nothing here checks sequence numbers. Output
  // always uses four-byte start codes, so a round trip compares equal only if the input used them
  // too.
  Bytes out;
  for (const auto& p : packets) {
    const auto type = p.payload[0] & 0x1F;
    if (type == 28) {
      if (p.payload[1] & 0x80) {
        out.insert(out.end(), {0, 0, 0, 1});
        // Fragmentation removes the unit's header byte. It is rebuilt from the top three bits of
        // the FU indicator and the type in the low five bits of the FU header, so 0x65 comes back
        // from type 5.
        out.push_back(static_cast<std::uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
      }
      out.insert(out.end(), p.payload.begin() + 2, p.payload.end());
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
  }
  return out;
}

TEST(H264RtpPayloader, FragmentsLargeUnitsWithinTheMtuAndRoundTrips) {
  // Both counters start just below their limits so that they wrap: sequence numbers run 65534,
  // 65535, 0, and the timestamp after this picture is 4294967000 + 2999 - 2^32 = 2703.
  H264RtpPayloader payloader(0x11223344, 65534, 4'294'967'000u);
  Bytes au{0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65};
  // Neighbouring bytes differ by 7 modulo 256, so two zeros never meet and the filler cannot form
  // a start code that would split the IDR unit.
  for (int i = 0; i < 5000; ++i) au.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  const auto packets = payloader.packetize(au, 2999);
  // The header byte travels in the FU bytes, leaving 5000 to split: four full fragments take 4744
  // and the fifth carries 256.
  ASSERT_EQ(packets.size(), 2u + 5u);  // SPS, PPS, then 5001 bytes of IDR in 1186-byte fragments
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(serialize_rtp(packets[i]).size(), kRtpMtu);
    EXPECT_EQ(packets[i].payload_type, kH264PayloadType);
    EXPECT_EQ(packets[i].ssrc, 0x11223344u);
    EXPECT_EQ(packets[i].timestamp, 4'294'967'000u);
    EXPECT_EQ(packets[i].sequence_number, static_cast<std::uint16_t>(65534 + i));
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
  }
  EXPECT_EQ(packets[2].payload[1], 0x85);  // FU-A start, type 5
  EXPECT_EQ(packets[6].payload[1], 0x45);  // FU-A end
  EXPECT_EQ(depacketize(packets), au);
  EXPECT_EQ(payloader.next_timestamp(), static_cast<std::uint32_t>(4'294'967'000ull + 2999));
  // A unit of exactly the largest single payload is not fragmented.
  Bytes exact{0, 0, 1, 0x41};
  // The three start code bytes are not sent, and 12 bytes go to the RTP header, so this unit makes
  // a packet of exactly kRtpMtu bytes.
  exact.resize(3 + kRtpMtu - 12, 0x11);
  EXPECT_EQ(payloader.packetize(exact, 1).size(), 1u);
}

TEST(VideoTrackWriter, SamplesPerFrame) {
  // 90000 / 30 is 3000, but the expected value is one lower, as a frame duration cut to whole
  // nanoseconds gives: 33333333 ns is 2999.99997 ticks, rounded down. The same happens at 120,
  // while 20, 10 and 1 divide evenly.
  EXPECT_EQ(rtp_samples_per_frame(30), 2999u);
  EXPECT_EQ(rtp_samples_per_frame(20), 4500u);
  EXPECT_EQ(rtp_samples_per_frame(10), 9000u);
  EXPECT_EQ(rtp_samples_per_frame(1), 90000u);
  EXPECT_EQ(rtp_samples_per_frame(120), 749u);
}

// A writer that may wait (its writes are awaited), or one that never waits (the transport's
// kind, whose packets the track sends at once).
class CollectingWriter final : public RtpPacketWriter {
 public:
  explicit CollectingWriter(bool at_once = false) : at_once_(at_once) {}
  support::Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) override {
    // Counted on the coroutine route alone, so a test can tell which of the two routes the track
    // used.
    ++awaited;
    co_return collect(packet);
  }
  bool never_waits() const override { return at_once_; }
  std::expected<void, std::string> try_write_rtp(std::vector<std::uint8_t> packet) override {
    // Without the at-once mode the base class answers, and nothing is recorded here.
    if (!at_once_) return RtpPacketWriter::try_write_rtp(std::move(packet));
    return collect(packet);
  }
  std::mutex mutex;
  std::vector<RtpPacket> packets;
  // Parallel to packets: times[i] is when packets[i] was accepted. Both grow under the mutex.
  std::vector<support::SteadyClock::time_point> times;
  // A limit on the total number of stored packets, not on those of the next frame; once it is
  // reached, writes fail without storing anything.
  std::optional<std::size_t> fail_after;
  std::atomic<std::size_t> awaited{0};

 private:
  std::expected<void, std::string> collect(const std::vector<std::uint8_t>& packet) {
    std::lock_guard lock(mutex);
    if (fail_after && packets.size() >= *fail_after) return std::unexpected(std::string("peer gone"));
    packets.push_back(*parse_rtp(packet));
    times.push_back(support::SteadyClock::now());
    return {};
  }
  bool at_once_;
};

class HangingWriter final : public RtpPacketWriter {
 public:
  explicit HangingWriter(support::Executor ex) : never(ex, 1) {}
  support::Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t>) override {
    // Nothing puts a value in this queue, so the write stays suspended until the caller gives up
    // on it.
    co_await never.receive();
    co_return std::expected<void, std::string>{};
  }
  support::BoundedQueue<int> never;
};

// The format label is AnnexB whatever the bytes are, which lets a test pass mislabelled data.
EncodedVideoFrame frame_of(Bytes data, std::uint32_t rate = 30) {
  return EncodedVideoFrame{
      .data = std::move(data), .frame_rate = rate, .bitstream_format = H264BitstreamFormat::AnnexB};
}

TEST(VideoTrackWriter, RefusesBadFramesBeforeTouchingTheTrack) {
  support::Runtime rt(2);
  auto writer = std::make_shared<CollectingWriter>();
  support::FixedRandom random({0, 0, 0, 0, 1, 2, 3, 4, 5, 6});
  auto track = HostVideoTrack::create(rt.executor(), writer, random);
  EXPECT_EQ(track->ssrc(), 1u);  // a drawn 0 becomes 1
  EXPECT_EQ(HostVideoTrack::create_with_ssrc(rt.executor(), writer, 0xABCD, random)->ssrc(), 0xABCDu);
  auto state = std::make_shared<HostVideoTrackState>(track);
  struct Case {
    EncodedVideoFrame frame;
    VideoTrackError error;
  };
  // These bytes also begin with a valid Annex B start code, so the refusal comes from the declared
  // format and not from the content. The last case below is the reverse: length-prefixed bytes
  // labelled AnnexB.
  auto avcc = frame_of({0, 0, 0, 1, 0x65});
  avcc.bitstream_format = H264BitstreamFormat::Avcc;
  for (auto& c : std::vector<Case>{{frame_of({}), VideoTrackError::empty_frame()},
                                   {frame_of({0, 0, 1, 0x65}, 0), VideoTrackError::invalid_frame_rate(0)},
                                   {frame_of({0, 0, 1, 0x65}, 121), VideoTrackError::invalid_frame_rate(121)},
                                   {avcc, VideoTrackError::unsupported_bitstream(H264BitstreamFormat::Avcc)},
                                   {frame_of({0, 0, 0, 2, 0x65, 1}), VideoTrackError::invalid_annex_b()}}) {
    auto r = rt.block_on(write_video_track_sample(state, c.frame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << display_message(c.error);
  }
  EXPECT_TRUE(writer->packets.empty());
  // The refusals left the track usable, and 120 is the highest rate accepted, 121 having been
  // refused above.
  EXPECT_TRUE(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x65}, 120))));
  state->poison_for_test();
  EXPECT_EQ(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x65}))).error(),
            VideoTrackError::track_state_unavailable());
}

// The state follows the transport's path: nothing before the first, one track per path (its
// SSRC, its writer), a new one after a fall-back, and the pictures go where the path now leads.
TEST(VideoTrackWriter, AStateFollowingThePathMakesATrackForEachPath) {
  support::Runtime rt(2);
  auto path = std::make_shared<LocalVideoPathWatch>(std::nullopt);
  auto state = HostVideoTrackState::following(path, rt.executor());
  // Having no path yet is not an error: the result holds a value, and that value is a null track.
  // Writing a frame in this condition does fail.
  EXPECT_EQ(*state->current(), nullptr);
  EXPECT_EQ(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x65}))).error(),
            VideoTrackError::web_rtc("视频轨道尚未创建"));

  auto first = std::make_shared<CollectingWriter>();
  path->set(LocalVideoPath{first, 0x1111});
  auto track = *state->current();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->ssrc(), 0x1111u);
  EXPECT_EQ(*state->current(), track) << "the same path keeps its track";
  ASSERT_TRUE(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x65}))));

  auto second = std::make_shared<CollectingWriter>();
  path->set(LocalVideoPath{second, 0x2222});
  // No call to current() comes between the path change and this write, so the write itself has to
  // notice the new path.
  ASSERT_TRUE(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x65}))));
  EXPECT_EQ((*state->current())->ssrc(), 0x2222u);
  ASSERT_EQ(first->packets.size(), 1u);
  ASSERT_EQ(second->packets.size(), 1u);
  EXPECT_EQ(second->packets[0].ssrc, 0x2222u);
}

// With either kind of writer: the one that may wait has each write awaited, the one that never
// waits has none (its packets go out at once), and both are paced alike.
TEST(VideoTrackWriter, PacesBurstsOfFourOverTheFrameDurationAndAdvancesTime) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "a writer that never waits" : "a writer that may wait");
    support::Runtime rt(2);
    auto writer = std::make_shared<CollectingWriter>(at_once);
    auto track = HostVideoTrack::create(rt.executor(), writer, support::system_random());
    auto state = std::make_shared<HostVideoTrackState>(track);
    Bytes nine;
    for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {0, 0, 0, 1, 0x41, static_cast<std::uint8_t>(i)});
    // Taken before the first write, so the elapsed times include any start-up delay. The checks
    // below are lower bounds because a busy machine can only make packets later.
    const auto start = support::SteadyClock::now();
    ASSERT_TRUE(rt.block_on(write_video_track_sample(state, frame_of(nine))));
    ASSERT_TRUE(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x41, 9}))));
    ASSERT_EQ(writer->packets.size(), 10u);
    EXPECT_EQ(writer->awaited, at_once ? 0u : 10u);
    const auto pacing = sample_duration_floor(nine.size(), 30);
    // Packets 5 and 9 leave no earlier than 4/9 and 8/9 of the pacing duration.
    EXPECT_GE(writer->times[4] - start, pacing * 4 / 9);
    EXPECT_GE(writer->times[8] - start, pacing * 8 / 9);
    EXPECT_EQ(writer->packets[9].timestamp - writer->packets[0].timestamp, 2999u);
    // The starting sequence number is random and may wrap between the two packets. Subtraction
    // promotes to int, so the cast brings the difference back to 16 bits.
    EXPECT_EQ(static_cast<std::uint16_t>(writer->packets[9].sequence_number - writer->packets[0].sequence_number), 9u);
    EXPECT_TRUE(writer->packets[8].marker);

    // Ten packets are already stored, so the first of the next nine is accepted and the second
    // fails.
    writer->fail_after = 11;
    auto r = rt.block_on(write_video_track_sample(state, frame_of(nine)));
    EXPECT_EQ(r.error(), VideoTrackError::web_rtc("peer gone"));
    EXPECT_EQ(writer->packets.size(), 11u);  // what was written before the failure stays sent
    // The frame lock was released on the failure path: the next frame goes out.
    writer->fail_after.reset();
    EXPECT_TRUE(rt.block_on(write_video_track_sample(state, frame_of({0, 0, 1, 0x41, 9}))));
  }
}

TEST(VideoTrackWriter, AbandonsAHangingPacketWriteAfterTwoSeconds) {
  support::VirtualTime time;
  support::Runtime rt(2);
  auto writer = std::make_shared<HangingWriter>(rt.executor());
  auto state =
      std::make_shared<HostVideoTrackState>(HostVideoTrack::create(rt.executor(), writer, support::system_random()));
  // Spawned with a future instead of block_on, because this thread must stay free to advance the
  // virtual clock while the write hangs.
  auto pending = asio::co_spawn(asio::make_strand(rt.executor()),
                                write_video_track_sample(state, frame_of({0, 0, 1, 0x41})), asio::use_future);
  // Up to 300 steps of 10 ms cover 3 s of virtual time, beyond the 2000 ms limit. Each step first
  // waits 1 ms of real time so the coroutine can run and arm its timer; a single jump made before
  // that would be lost on it.
  for (int i = 0; i < 300 && pending.wait_for(1ms) != std::future_status::ready; ++i) time.advance(10ms);
  // A real-time bound: if the write never gives up, the test stops here instead of blocking in
  // get().
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), VideoTrackError::web_rtc("RTP 包发送超时，超时 2000 ms"));
}

}  // namespace
}  // namespace velmar::remote_control
