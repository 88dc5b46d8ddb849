#include "remote_control/video/h264_depacketizer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "remote_control/video/h264_decoder.hpp"
#include "testing/h264_stream.hpp"

namespace velmar::remote_control {
namespace {

using testing::TestH264Encoder;
using testing::TestRtpPacketizer;

// Annex B with every start code written as 00 00 00 01: the form the builder produces.
std::vector<std::uint8_t> normalized(const std::vector<std::uint8_t>& annexb) {
  std::vector<std::uint8_t> out;
  for (const auto& u : testing::split_annexb(annexb)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct Stream {
  std::vector<std::vector<std::uint8_t>> units;  // expected access units, normalized
  std::vector<std::vector<RtpPacket>> frames;    // packets of each unit
};

// A real libx264 stream: an IDR first, then P pictures; frame i at RTP time 3000 * i.
Stream make_stream(int count, int width = 640, int height = 360) {
  TestH264Encoder encoder(width, height);
  TestRtpPacketizer packetizer;
  Stream s;
  for (int i = 0; i < count; ++i) {
    auto au = encoder.encode(i, i == 0);
    s.units.push_back(normalized(au));
    s.frames.push_back(packetizer.packetize(au, 1000 + 3000u * std::uint32_t(i)));
  }
  return s;
}

std::vector<H264Sample> drain(H264SampleBuilder& b) {
  std::vector<H264Sample> out;
  while (auto s = b.pop()) out.push_back(std::move(*s));
  return out;
}

std::vector<RtpPacket> flatten(const Stream& s) {
  std::vector<RtpPacket> all;
  for (const auto& f : s.frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST(H264SampleBuilder, RoundTripsRealAccessUnitsThroughAllPacketForms) {
  const auto s = make_stream(12);
  bool saw_stap = false, saw_fu = false, saw_single = false;
  H264SampleBuilder builder(2048, 180000);
  std::vector<H264Sample> got;
  for (const auto& frame : s.frames) {
    for (const auto& p : frame) {
      const std::uint8_t type = p.payload[0] & 0x1F;
      saw_stap |= type == 24;
      saw_fu |= type == 28;
      saw_single |= type >= 1 && type <= 23;
      builder.push(p);
    }
    // Each unit is ready as soon as its marker packet is in: nothing waits for the next frame.
    auto ready = drain(builder);
    ASSERT_EQ(ready.size(), 1u);
    got.push_back(std::move(ready[0]));
  }
  EXPECT_TRUE(saw_stap && saw_fu && saw_single);

  ASSERT_EQ(got.size(), s.units.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, s.units[i]) << i;
    EXPECT_EQ(got[i].timestamp, 1000 + 3000u * i);
    EXPECT_EQ(got[i].prev_dropped_packets, 0);
  }
  EXPECT_TRUE(has_parameter_sets(got[0].data) && is_idr_access_unit(got[0].data));
  EXPECT_FALSE(is_idr_access_unit(got[1].data));
}

TEST(H264SampleBuilder, ReordersDuplicatesAndWrapsSequenceNumbers) {
  const auto s = make_stream(8);
  auto packets = flatten(s);
  ASSERT_GT(packets.size(), 40u);  // wraps past 65535 (the packetizer starts at 65500)
  // Swap neighbours across the whole stream, frame boundaries included, and repeat some. The
  // very first packet stays first: it fixes where the stream begins.
  for (std::size_t i = 1; i + 1 < packets.size(); i += 3) std::swap(packets[i], packets[i + 1]);
  std::vector<RtpPacket> fed;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    fed.push_back(packets[i]);
    if (i % 7 == 0) fed.push_back(packets[i]);
  }
  H264SampleBuilder builder(2048, 180000, 16);
  std::vector<H264Sample> got;
  for (auto& p : fed) {
    builder.push(p);
    for (auto& x : drain(builder)) got.push_back(std::move(x));
  }
  ASSERT_EQ(got.size(), s.units.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, s.units[i]) << i;
  EXPECT_GT(builder.duplicate_packets(), 0u);
  EXPECT_EQ(builder.buffered_packets(), 0u);
}

TEST(H264SampleBuilder, LossDropsTheBrokenFrameAndReportsItWithTheNextOne) {
  const auto s = make_stream(10);
  const std::size_t broken = 4;
  ASSERT_GE(s.frames[broken].size(), 1u);
  struct Case {
    const char* name;
    std::uint16_t reorder;
    std::size_t lost_index;  // within the broken frame
  };
  const Case cases[] = {{"first packet, reorder window", 16, 0},
                        {"last packet, reorder window", 16, s.frames[broken].size() - 1},
                        {"first packet, only the RTP time limit", 0, 0}};
  for (const auto& c : cases) {
    // RTP time limit 10 frames' worth: the gap is only given up once later frames span more.
    H264SampleBuilder builder(2048, c.reorder == 0 ? 3000 * 3 : 180000, c.reorder);
    std::vector<H264Sample> got;
    RtpPacket lost;
    for (std::size_t f = 0; f < s.frames.size(); ++f) {
      for (std::size_t k = 0; k < s.frames[f].size(); ++k) {
        if (f == broken && k == c.lost_index) {
          lost = s.frames[f][k];
          continue;
        }
        builder.push(s.frames[f][k]);
      }
      for (auto& x : drain(builder)) got.push_back(std::move(x));
    }
    ASSERT_EQ(got.size(), s.units.size() - 1) << c.name;
    for (std::size_t i = 0, f = 0; i < got.size(); ++i, ++f) {
      if (f == broken) ++f;
      EXPECT_EQ(got[i].data, s.units[f]) << c.name << " frame " << f;
      EXPECT_EQ(got[i].prev_dropped_packets, f == broken + 1 ? s.frames[broken].size() : 0u) << c.name << " " << f;
    }
    // The missing packet turning up afterwards is late and changes nothing.
    builder.push(lost);
    EXPECT_FALSE(builder.pop().has_value()) << c.name;
    EXPECT_EQ(builder.late_packets(), 1u) << c.name;
  }
}

// A picture of several slices, each its own NAL unit: a lost packet costs the slice it carried,
// and the slices that arrived whole still come out, marked damaged, with the loss counted.
TEST(H264SampleBuilder, ABrokenFrameKeepsTheUnitsThatArrivedWhole) {
  auto packet = [](std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
    RtpPacket p;
    p.payload_type = 102;
    p.ssrc = 0x1234ABCD;
    p.sequence_number = seq;
    p.timestamp = ts;
    p.marker = marker;
    p.payload = std::move(payload);
    return p;
  };
  const std::vector<std::uint8_t> a{0x41, 1, 1}, c{0x41, 3, 3};
  // Frame 2: slice A, slice B in three FU-A pieces (B = 0x41 2 2 2 2 2 2), slice C.
  const std::vector<std::vector<std::uint8_t>> frame{a, {0x5C, 0x81, 2, 2}, {0x5C, 0x01, 2, 2}, {0x5C, 0x41, 2, 2}, c};
  auto unit = [](std::vector<std::uint8_t> u) {
    std::vector<std::uint8_t> out{0, 0, 0, 1};
    out.insert(out.end(), u.begin(), u.end());
    return out;
  };
  const std::vector<std::uint8_t> b{0x41, 2, 2, 2, 2, 2, 2};
  struct Case {
    const char* name;
    std::size_t lost;  // within frame 2
    std::vector<std::vector<std::uint8_t>> kept;
    std::uint16_t dropped;
    bool damaged;  // a lost first packet looks like a whole frame lost before this one
  };
  const Case cases[] = {{"first slice", 0, {b, c}, 1, false},
                        {"middle piece of a fragmented slice", 2, {a, c}, 3, true},
                        {"last piece of a fragmented slice", 3, {a, c}, 3, true},
                        {"last slice, with the marker", 4, {a, b}, 1, true}};
  for (const auto& cs : cases) {
    H264SampleBuilder builder(2048, 180000, 4);
    std::uint16_t seq = 100;
    std::vector<H264Sample> got;
    auto feed = [&](RtpPacket p) {
      builder.push(std::move(p));
      for (auto& x : drain(builder)) got.push_back(std::move(x));
    };
    feed(packet(seq++, 1000, true, a));
    for (std::size_t i = 0; i < frame.size(); ++i, ++seq)
      if (i != cs.lost) feed(packet(seq, 4000, i + 1 == frame.size(), frame[i]));
    for (std::uint32_t f = 0; f < 6; ++f) feed(packet(seq++, 7000 + 3000 * f, true, c));
    ASSERT_EQ(got.size(), 8u) << cs.name;
    std::vector<std::uint8_t> expected;
    for (const auto& u : cs.kept) {
      const auto bytes = unit(u);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(got[1].timestamp, 4000u) << cs.name;
    EXPECT_EQ(got[1].damaged, cs.damaged) << cs.name;
    EXPECT_EQ(got[1].data, expected) << cs.name;
    EXPECT_EQ(got[1].prev_dropped_packets, cs.dropped) << cs.name;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{7}}) {
      EXPECT_FALSE(got[i].damaged) << cs.name << " " << i;
      EXPECT_EQ(got[i].prev_dropped_packets, 0) << cs.name << " " << i;
    }
  }
}

TEST(H264SampleBuilder, WaitsForAMissingPacketWithinItsLimits) {
  const auto s = make_stream(3);
  const auto packets = flatten(s);
  // Hold back the IDR's second packet while the rest arrives: nothing may come out early.
  H264SampleBuilder builder(2048, 180000);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i != 1) builder.push(packets[i]);
  }
  EXPECT_FALSE(builder.pop().has_value());
  builder.push(packets[1]);
  EXPECT_EQ(drain(builder).size(), 3u);
}

TEST(H264SampleBuilder, LatePacketLimitGivesUpTheGap) {
  const auto s = make_stream(6);
  auto packets = flatten(s);
  const std::uint16_t max_late = 8;
  H264SampleBuilder builder(max_late, 180000);
  const auto lost = s.frames[0].size();  // first packet of frame 1
  std::size_t out = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i != lost) builder.push(packets[i]);
    out += drain(builder).size();
  }
  EXPECT_EQ(out, s.units.size() - 1);
}

TEST(H264SampleBuilder, PaddingAndUnusablePayloadsCountAsDropped) {
  TestRtpPacketizer packetizer;
  const std::vector<std::uint8_t> au{0, 0, 0, 1, 0x65, 1, 2, 3};
  auto first = packetizer.packetize(au, 100);
  // A padding-only packet, then a frame made of an FU-A continuation without its start.
  RtpPacket padding = first[0];
  padding.payload.clear();
  padding.marker = false;
  padding.sequence_number = packetizer.next_sequence();
  RtpPacket orphan = padding;
  orphan.sequence_number = std::uint16_t(padding.sequence_number + 1);
  orphan.timestamp = 200;
  orphan.marker = true;
  orphan.payload = {0x7C, 0x45, 9, 9};  // FU-A, end bit only
  TestRtpPacketizer rest(0x1234ABCD, std::uint16_t(orphan.sequence_number + 1));
  auto last = rest.packetize(au, 300);
  H264SampleBuilder builder(2048, 180000);
  for (auto* group : {&first})
    for (auto& p : *group) builder.push(p);
  builder.push(padding);
  builder.push(orphan);
  for (auto& p : last) builder.push(p);
  auto got = drain(builder);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].timestamp, 100u);
  EXPECT_EQ(got[1].timestamp, 300u);
  EXPECT_EQ(got[1].prev_dropped_packets, 2);
  EXPECT_EQ(got[1].prev_padding_packets, 1);
}

TEST(H264SampleBuilder, AFrameThatNeverEndsIsGivenUpAndTheNextKeyFrameDecodes) {
  // 40,000 packets in sequence, one RTP timestamp, never a marker: one FU-A unit that does
  // not end. Nothing is missing, so only the frame's own bound can end it.
  H264SampleBuilder builder(2048, 180000, 16);
  constexpr std::uint16_t kFirst = 1000;
  constexpr int kPackets = 40'000;
  for (int i = 0; i < kPackets; ++i) {
    RtpPacket p;
    p.payload_type = 102;
    p.ssrc = 0x1234ABCD;
    p.sequence_number = std::uint16_t(kFirst + i);
    p.timestamp = 5000;
    p.payload.assign(1100, 0x5A);
    p.payload[0] = 0x7C;                  // FU-A, NRI 3
    p.payload[1] = i == 0 ? 0x85 : 0x05;  // start bit on the first, type 5
    builder.push(std::move(p));
    ASSERT_FALSE(builder.pop().has_value()) << i;
    ASSERT_LE(builder.buffered_packets(), kMaxFramePackets) << i;
  }
  EXPECT_EQ(builder.oversized_frames(), 1u);

  TestH264Encoder encoder(320, 240);
  TestRtpPacketizer packetizer(0x1234ABCD, std::uint16_t(kFirst + kPackets));
  const auto key = encoder.encode(0, true);
  for (auto& p : packetizer.packetize(key, 8000)) builder.push(p);
  auto got = drain(builder);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, normalized(key));
  EXPECT_EQ(got[0].prev_dropped_packets, kPackets);
  EXPECT_EQ(builder.buffered_packets(), 0u);
  auto decoder = open_h264_decoder(320, 240, 30);
  ASSERT_TRUE(decoder.has_value());
  auto picture = decoder->decode_access_unit(got[0].data);
  ASSERT_TRUE(picture.has_value()) << display_message(picture.error());
  EXPECT_TRUE(picture->has_value());
}

TEST(H264AnnexB, FindsUnitsAndParameterSets) {
  const std::vector<std::uint8_t> sps_pps_idr{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  const std::vector<std::uint8_t> sps_only{0, 0, 0, 1, 0x67, 0xAA};
  EXPECT_TRUE(has_parameter_sets(sps_pps_idr));
  EXPECT_TRUE(is_idr_access_unit(sps_pps_idr));
  EXPECT_FALSE(has_parameter_sets(sps_only));
  EXPECT_EQ(extract_parameter_sets(sps_pps_idr),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}));
  EXPECT_TRUE(extract_parameter_sets(std::vector<std::uint8_t>{0, 0, 1, 0x41, 1}).empty());
  EXPECT_EQ(h264_delay_ticks(std::chrono::seconds(2)), 180000u);
  EXPECT_EQ(h264_delay_ticks(std::chrono::microseconds(1999)), 90u);
}

}  // namespace
}  // namespace velmar::remote_control
