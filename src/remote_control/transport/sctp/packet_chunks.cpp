/*
 * Walks an SCTP packet's chunks and tells whether they are all heartbeats or heartbeat
 * acknowledgements; a malformed packet or one without chunks gives false.
 */
#include "remote_control/transport/sctp/packet_chunks.hpp"

namespace velmar::remote_control::sctp {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
constexpr std::uint8_t kHeartbeat = 4;
constexpr std::uint8_t kHeartbeatAck = 5;

}  // namespace

bool carries_only_heartbeats(const std::uint8_t* packet, std::size_t size) {
  if (size < kCommonHeader + kChunkHeader) return false;
  for (std::size_t at = kCommonHeader; at < size;) {
    if (size - at < kChunkHeader) return false;
    const std::uint8_t type = packet[at];
    const std::size_t length = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < kChunkHeader || length > size - at) return false;
    if (type != kHeartbeat && type != kHeartbeatAck) return false;
    // The length leaves out the padding to four bytes: 10 advances by 12. Where the last chunk's
    // padding is absent, this passes size and the loop ends.
    at += (length + 3) & ~std::size_t{3};
  }
  return true;
}

}  // namespace velmar::remote_control::sctp
