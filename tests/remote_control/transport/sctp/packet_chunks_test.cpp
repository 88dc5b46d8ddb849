// Packets as the library writes and reads them: a common header, then chunks whose lengths
// leave out their padding.
#include "remote_control/transport/sctp/packet_chunks.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::remote_control::sctp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A chunk of `type` whose value is `value_bytes` long, padded to four bytes.
Bytes chunk(std::uint8_t type, std::uint16_t value_bytes) {
  const auto length = static_cast<std::uint16_t>(4 + value_bytes);
  Bytes out{type, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.resize((length + 3u) & ~3u, 0xAB);
  return out;
}

Bytes packet(std::initializer_list<Bytes> chunks) {
  Bytes out(12, 0x11);  // ports, verification tag, checksum
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(PacketChunks, TellsPacketsOfHeartbeatsAlone) {
  constexpr std::uint8_t kData = 0, kSack = 3, kHeartbeat = 4, kHeartbeatAck = 5, kAbort = 6;
  Bytes cut = packet({chunk(kHeartbeat, 40)});
  cut.resize(cut.size() - 8);  // the chunk says it is longer than what is left
  Bytes no_room = packet({chunk(kHeartbeat, 40)});
  no_room.push_back(kHeartbeat);  // a chunk header that does not fit
  struct Case {
    const char* name;
    Bytes bytes;
    bool heartbeats_only;
  };
  const Case cases[] = {
      {"a heartbeat", packet({chunk(kHeartbeat, 37)}), true},
      {"its answer", packet({chunk(kHeartbeatAck, 40)}), true},
      {"both", packet({chunk(kHeartbeatAck, 41), chunk(kHeartbeat, 40)}), true},
      {"a heartbeat beside an acknowledgement", packet({chunk(kSack, 12), chunk(kHeartbeat, 40)}), false},
      {"an answer beside data", packet({chunk(kHeartbeatAck, 40), chunk(kData, 100)}), false},
      {"data", packet({chunk(kData, 1000)}), false},
      {"an abort", packet({chunk(kAbort, 0)}), false},
      {"the common header alone", packet({}), false},
      {"a chunk cut short", cut, false},
      {"a chunk header without room", no_room, false},
      {"a chunk of length 0", packet({Bytes{kHeartbeat, 0, 0, 0}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(carries_only_heartbeats(c.bytes.data(), c.bytes.size()), c.heartbeats_only) << c.name;
}

}  // namespace
}  // namespace velmar::remote_control::sctp
