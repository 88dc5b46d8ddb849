#pragma once
// The chunks of an SCTP packet (its 12-byte common header, then chunks of a type, flags and a
// length, each padded to four bytes; RFC 4960 3), for what reads the packets as they pass in
// clear: the timer thread's rest, the pacing and the retransmission watch.
#include <cstddef>
#include <cstdint>

namespace velmar::remote_control::sctp {

inline constexpr std::size_t kCommonHeaderBytes = 12;

// Calls f(type, chunk, length) for each whole chunk of the packet, in order.
template <typename F>
void each_chunk(const std::uint8_t* packet, std::size_t size, F f) {
  for (std::size_t at = kCommonHeaderBytes; at + 4 <= size;) {
    const std::size_t length = std::size_t(packet[at + 2]) << 8 | packet[at + 3];
    if (length < 4 || at + length > size) return;
    f(packet[at], packet + at, length);
    at += (length + 3) & ~std::size_t(3);
  }
}

// Whether the packet carries chunks, and all of them HEARTBEAT or HEARTBEAT ACK.
inline bool only_heartbeats(const std::uint8_t* packet, std::size_t size) {
  constexpr std::uint8_t kHeartbeat = 4, kHeartbeatAck = 5;
  bool any = false, other = false;
  each_chunk(packet, size, [&](std::uint8_t type, const std::uint8_t*, std::size_t) {
    any = true;
    other = other || (type != kHeartbeat && type != kHeartbeatAck);
  });
  return any && !other;
}

}  // namespace velmar::remote_control::sctp
