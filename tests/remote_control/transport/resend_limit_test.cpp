// What the host sends again when a peer asks: a packet once in a while, and all of it within its
// share of what was sent, whatever the requests say.
#include <gtest/gtest.h>

#include "remote_control/transport/peer_transport_internal.hpp"

namespace velmar::remote_control::peer_internal {
namespace {

using namespace std::chrono_literals;
using Clock = ResendLimit::Clock;

TEST(ResendLimit, APacketGoesAgainOncePerIntervalAndAllResendsKeepToTheirShare) {
  ResendLimit limit;
  const auto t0 = Clock::time_point{} + 1h;
  // A request repeated at once is the same loss asked twice; once the interval has passed, the
  // packet may go again.
  EXPECT_TRUE(limit.allow(7, 1200, t0));
  EXPECT_FALSE(limit.allow(7, 1200, t0 + 10ms));
  EXPECT_FALSE(limit.allow(7, 1200, t0 + ResendLimit::kInterval - 1ms));
  EXPECT_TRUE(limit.allow(7, 1200, t0 + ResendLimit::kInterval));
  // Another number in the same slot of the window is another packet.
  EXPECT_TRUE(limit.allow(7 + 1024, 1200, t0 + 1ms));

  // A flood of requests for packets never asked before: the burst goes, then only the share of
  // what is sent the first time meanwhile.
  ResendLimit flooded;
  std::size_t resent = 0;
  for (std::uint32_t n = 0; n < 5000; ++n)
    if (flooded.allow(std::uint16_t(n), 1200, t0 + std::chrono::milliseconds(n))) resent += 1200;
  EXPECT_LE(resent, ResendLimit::kBurstBytes);
  EXPECT_GE(resent, ResendLimit::kBurstBytes - 1200);
  for (int i = 0; i < 100; ++i) flooded.sent(1200);  // 120 kB of new media
  std::size_t more = 0;
  for (std::uint32_t n = 5000; n < 10000; ++n)
    if (flooded.allow(std::uint16_t(n), 1200, t0 + 10s)) more += 1200;
  EXPECT_LE(double(more), ResendLimit::kShare * 120'000 + 1200);
  EXPECT_GT(more, 0u);
}

}  // namespace
}  // namespace velmar::remote_control::peer_internal
