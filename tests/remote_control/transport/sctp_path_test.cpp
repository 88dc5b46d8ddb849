// What the associations read of their packets and how they let them out: the watch that shows a
// retransmission timeout spurious, the pacer of data packets and the packets' checksum, fed SCTP
// packets as the library writes them (a common header, then chunks).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_control/transport/sctp/packet_checksum.hpp"
#include "remote_control/transport/sctp/packet_pacer.hpp"
#include "remote_control/transport/sctp/retransmission_watch.hpp"

namespace velmar::remote_control::sctp {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

Bytes packet(const std::vector<Bytes>& chunks) {
  Bytes p(12, 0);
  for (const auto& c : chunks) {
    p.insert(p.end(), c.begin(), c.end());
    while (p.size() % 4) p.push_back(0);
  }
  return p;
}

// A DATA chunk (I-DATA with `interleaved`) carrying `payload` bytes.
Bytes data(std::uint32_t tsn, bool interleaved = false, std::size_t payload = 100) {
  Bytes c = {std::uint8_t(interleaved ? 64 : 0), 3};
  const std::size_t header = interleaved ? 20 : 16;
  put16(c, std::uint32_t(header + payload));
  put32(c, tsn);
  c.resize(header + payload, 0x5A);
  return c;
}

struct Gap {
  std::uint16_t start, end;  // offsets from the cumulative TSN
};

// A SACK (NR-SACK with `nr`); `claimed_duplicates` overrides the count written, to make one that
// claims more than it holds.
Bytes sack(std::uint32_t cumulative, std::vector<Gap> gaps, std::vector<std::uint32_t> duplicates, bool nr = false,
           int claimed_duplicates = -1) {
  Bytes c = {std::uint8_t(nr ? 16 : 3), 0, 0, 0};
  put32(c, cumulative);
  put32(c, 1 << 20);
  put16(c, std::uint32_t(gaps.size()));
  if (nr) put16(c, 0);
  put16(c, claimed_duplicates >= 0 ? std::uint32_t(claimed_duplicates) : std::uint32_t(duplicates.size()));
  if (nr) put16(c, 0);
  for (auto g : gaps) {
    put16(c, g.start);
    put16(c, g.end);
  }
  for (auto d : duplicates) put32(c, d);
  c[2] = std::uint8_t(c.size() >> 8);
  c[3] = std::uint8_t(c.size());
  return c;
}

// One step: a packet sent (by us) or received (from the peer).
struct Step {
  bool sent;
  Bytes packet;
};
Step out(Bytes p) { return {true, std::move(p)}; }
Step in(Bytes p) { return {false, std::move(p)}; }

std::vector<Step> first_sent(std::uint32_t from, std::uint32_t count) {
  std::vector<Step> steps;
  for (std::uint32_t i = 0; i < count; ++i) steps.push_back(out(packet({data(from + i)})));
  return steps;
}

TEST(RetransmissionWatch, OnlyAResentChunkOfATimeoutThatThePeerHadAlreadyIsSpurious) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool spurious;
    bool late = false;  // the first copy's acknowledgement came on its own, before the report
  };
  std::vector<Case> cases;
  auto with = [](std::vector<Step> a, std::vector<Step> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  cases.push_back({"timeout, the first copy's acknowledgement late",
                   with(first_sent(1, 10), {in(packet({sack(5, {}, {})})), out(packet({data(6)})),
                                            in(packet({sack(10, {}, {})})), in(packet({sack(10, {}, {6})}))}),
                   true, true});
  cases.push_back({"timeout, the acknowledgements lost",
                   with(first_sent(1, 10),
                        {in(packet({sack(5, {}, {})})), out(packet({data(6)})), in(packet({sack(10, {}, {6})}))}),
                   true, false});
  cases.push_back(
      {"timeout, the chunk lost",
       with(first_sent(1, 10), {in(packet({sack(5, {}, {})})), out(packet({data(6)})), in(packet({sack(10, {}, {})}))}),
       false});
  cases.push_back({"fast retransmission of a chunk reported missing",
                   with(first_sent(1, 10),
                        {in(packet({sack(5, {{2, 5}}, {})})), out(packet({data(6)})), in(packet({sack(10, {}, {6})}))}),
                   false});
  cases.push_back(
      {"a duplicate of a chunk never resent", with(first_sent(1, 10), {in(packet({sack(10, {}, {7})}))}), false});
  cases.push_back({"across the wrap of the TSNs, I-DATA, NR-SACK",
                   {out(packet({data(0xfffffffe, true)})), out(packet({data(0xffffffff, true)})),
                    out(packet({data(0, true)})), in(packet({sack(0xfffffffe, {}, {})})),
                    out(packet({data(0xffffffff, true)})), in(packet({sack(0, {}, {0xffffffff}, true)}))},
                   true});
  cases.push_back({"a SACK bundled behind the data of a packet",
                   with(first_sent(1, 4), {in(packet({sack(2, {}, {})})), out(packet({data(3)})),
                                           in(packet({data(77), sack(4, {}, {3})}))}),
                   true});
  // Malformed packets from a peer: read no further than they hold, and count for nothing.
  cases.push_back({"a SACK claiming more duplicates than it holds",
                   with(first_sent(1, 10), {in(packet({sack(5, {}, {})})), out(packet({data(6)})),
                                            in(packet({sack(10, {}, {6}, false, 4000)}))}),
                   false});
  Bytes long_chunk = packet({sack(10, {}, {6})});
  long_chunk[14] = 0xff;  // its length past the packet's end
  cases.push_back({"a chunk longer than its packet",
                   with(first_sent(1, 10), {in(packet({sack(5, {}, {})})), out(packet({data(6)})), in(long_chunk)}),
                   false});
  cases.push_back({"packets shorter than a header", {out(Bytes{1, 2, 3}), in(Bytes(13, 0)), in(Bytes{})}, false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetransmissionWatch watch;
    for (const auto& s : c.steps) {
      if (s.sent)
        watch.sent(s.packet.data(), s.packet.size());
      else
        watch.received(s.packet.data(), s.packet.size());
    }
    const auto told = watch.take_spurious();
    EXPECT_EQ(told.timeout, c.spurious);
    EXPECT_EQ(told.late, c.late);
    EXPECT_FALSE(watch.take_spurious().timeout) << "told twice";
  }
}

TEST(PacketPacer, HoldsOnlyDataPacketsPastItsPaceAndLetsThemOutInOrder) {
  using Clock = PacketPacer::Clock;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::uint32_t> pushed;  // the TSN of each packet let out
  const PacketPacer::Push push = [&](const std::uint8_t* p, std::size_t n) {
    ASSERT_GE(n, 20u);
    pushed.push_back(std::uint32_t(p[16]) << 24 | std::uint32_t(p[17]) << 16 | std::uint32_t(p[18]) << 8 | p[19]);
  };
  PacketPacer pacer;
  // 1,000 bytes a millisecond, bursts of 2,000 bytes; each packet is 128 bytes of data.
  pacer.set_rate(1'000'000, 2'000);
  for (std::uint32_t tsn = 0; tsn < 40; ++tsn) {
    const Bytes p = packet({data(tsn)});
    ASSERT_TRUE(PacketPacer::carries_data(p.data(), p.size()));
    pacer.offer(p.data(), p.size(), t0, push);
  }
  EXPECT_EQ(pushed.size(), 15u) << "the burst";
  EXPECT_TRUE(pacer.holding());
  pacer.release(t0 + std::chrono::milliseconds(1), push);
  EXPECT_EQ(pushed.size(), 15u + 8u) << "a millisecond's worth more";
  pacer.release(t0 + std::chrono::seconds(1), push);
  EXPECT_EQ(pushed.size(), 15u + 8u + 15u) << "no more than a burst after a long wait";
  pacer.set_rate(0, 0);
  pacer.release(t0 + std::chrono::seconds(1), push);
  EXPECT_FALSE(pacer.holding()) << "without a pace, everything goes";
  EXPECT_EQ(pushed.size(), 40u);
  for (std::uint32_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i], i) << "out of order";

  // Packets without data are never the pacer's: acknowledgements, a malformed chunk.
  for (const Bytes& p : {packet({sack(1, {}, {})}), Bytes(12, 0), Bytes{0, 1}})
    EXPECT_FALSE(PacketPacer::carries_data(p.data(), p.size()));
  const Bytes bundled = packet({sack(1, {}, {}), data(9, true)});
  EXPECT_TRUE(PacketPacer::carries_data(bundled.data(), bundled.size()));
}

// CRC32c a bit at a time, as RFC 3309 defines it: what the packets' checksum must equal.
std::uint32_t reference_crc32c(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// The checksum is CRC32c over the packet with its own field taken as zero (RFC 3720 B.4's 32 zero
// bytes give 0x8A9136AA), stored least significant byte first; one flipped bit anywhere is caught.
TEST(PacketChecksum, IsCrc32cOverThePacketAndCatchesAFlippedBit) {
  EXPECT_EQ(packet_checksum(Bytes(32, 0).data(), 32), 0x8A9136AAu);
  std::uint32_t seed = 12345;
  for (std::size_t size : {12u, 13u, 20u, 31u, 100u, 1200u}) {
    SCOPED_TRACE(size);
    Bytes p(size);
    for (auto& b : p) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    Bytes zeroed = p;
    for (std::size_t i = kChecksumOffset; i < kChecksumOffset + 4; ++i) zeroed[i] = 0;
    const std::uint32_t expected = reference_crc32c(zeroed);
    EXPECT_EQ(packet_checksum(p.data(), p.size()), expected);
    seal_packet(p.data(), p.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[kChecksumOffset + i], std::uint8_t(expected >> (8 * i)));
    EXPECT_TRUE(packet_intact(p.data(), p.size()));
    for (std::size_t bit = 0; bit < p.size() * 8; bit += 5) {
      Bytes damaged = p;
      damaged[bit / 8] ^= std::uint8_t(1u << (bit % 8));
      EXPECT_FALSE(packet_intact(damaged.data(), damaged.size())) << "bit " << bit;
    }
  }
  EXPECT_FALSE(packet_intact(nullptr, 0));
}

}  // namespace
}  // namespace velmar::remote_control::sctp
