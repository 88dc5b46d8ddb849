#pragma once
// The checksum of an SCTP packet (CRC32c, RFC 4960 appendix B), computed here instead of in the
// library: the library's is a table lookup a byte at a time, a few percent of what a data channel
// costs on the threads that send and receive its packets; the processor's CRC32c instruction
// does the same in a tenth of the time. The library is told that its checksums are done
// elsewhere (usrsctp_enable_crc32c_offload) and leaves both the sending and the checking to us.
#include <cstddef>
#include <cstdint>

namespace velmar::remote_control::sctp {

// The offset of the checksum in the common header.
inline constexpr std::size_t kChecksumOffset = 8;

// The checksum of a packet (the four bytes at kChecksumOffset taken as zero).
std::uint32_t packet_checksum(const std::uint8_t* packet, std::size_t size);
// Writes the checksum into the packet's header.
void seal_packet(std::uint8_t* packet, std::size_t size);
// Whether the packet's stored checksum is right.
bool packet_intact(const std::uint8_t* packet, std::size_t size);

}  // namespace velmar::remote_control::sctp
