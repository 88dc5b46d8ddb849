#pragma once
// What an SCTP packet carries, read from its chunk headers (RFC 4960 3.2): a 12-byte common
// header, then chunks of a type, flags and a length, each padded to four bytes.
#include <cstddef>
#include <cstdint>

namespace velmar::remote_control::sctp {

// Whether every chunk of the packet is a HEARTBEAT or a HEARTBEAT ACK. False for a packet
// without chunks or whose chunk headers do not fit its bytes.
bool carries_only_heartbeats(const std::uint8_t* packet, std::size_t size);

}  // namespace velmar::remote_control::sctp
