/*
 * Computes a packet's CRC32c, writes it into the header and checks it. Sealing and checking both
 * go through packet_checksum, which feeds four zero bytes in place of the stored field, so what
 * the field held before does not affect the result. The processor's instruction is used when a
 * run-time check finds it, the table otherwise; both must give the same value, whichever end
 * computes it.
 */
#include "remote_control/transport/sctp/packet_checksum.hpp"

#include <cstring>

namespace velmar::remote_control::sctp {
namespace {

// CRC32c (Castagnoli, reflected, polynomial 0x82F63B78) a byte at a time from a table, for a
// processor without the instruction.
struct Table {
  std::uint32_t t[256];
  constexpr Table() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // For example, 128 shifts down to 1 in seven steps and the eighth gives 0x82F63B78, so
      // t[128] is the polynomial itself.
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};
constexpr Table kTable;

std::uint32_t crc_bytes(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = kTable.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_instruction(std::uint32_t crc, const std::uint8_t* p,
                                                                std::size_t n) {
  std::uint64_t c = crc;
  // Copied with memcpy because p need not be aligned. Twenty bytes take two rounds here and four
  // single steps below.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  crc = std::uint32_t(c);
  for (; n > 0; ++p, --n) crc = __builtin_ia32_crc32qi(crc, *p);
  return crc;
}
const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

std::uint32_t crc(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  if (kHasInstruction) return crc_instruction(c, p, n);
#endif
  return crc_bytes(c, p, n);
}

}  // namespace

std::uint32_t packet_checksum(const std::uint8_t* packet, std::size_t size) {
  if (size < kChecksumOffset + 4) return 0;
  static constexpr std::uint8_t kZero[4] = {};
  // The register is carried through the three pieces uninverted; inverting it between them would
  // change the result.
  std::uint32_t c = crc(0xFFFFFFFFu, packet, kChecksumOffset);
  c = crc(c, kZero, 4);
  c = crc(c, packet + kChecksumOffset + 4, size - kChecksumOffset - 4);
  return ~c;
}

// The CRC's least significant byte goes first on the wire (RFC 4960 appendix B).
void seal_packet(std::uint8_t* packet, std::size_t size) {
  if (size < kChecksumOffset + 4) return;
  const std::uint32_t c = packet_checksum(packet, size);
  // A value of 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) packet[kChecksumOffset + i] = std::uint8_t(c >> (8 * i));
}

bool packet_intact(const std::uint8_t* packet, std::size_t size) {
  if (size < kChecksumOffset + 4) return false;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= std::uint32_t(packet[kChecksumOffset + i]) << (8 * i);
  return stored == packet_checksum(packet, size);
}

}  // namespace velmar::remote_control::sctp
