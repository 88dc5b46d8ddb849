#include "rendezvous_server/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace velmar::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(RequestRateLimiter, ThirtyPerTenSecondsPerClassAndAddress) {
  const auto t0 = support::SteadyClock::now();
  RequestRateLimiter limiter(t0);
  const auto a = make_address("127.0.0.1");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.allow(RequestClass::Host, a, t0 + i * 100ms)) << i;
  EXPECT_FALSE(limiter.allow(RequestClass::Host, a, t0 + 3100ms));
  // Refused requests are not recorded, so they do not extend the block.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.allow(RequestClass::Host, a, t0 + 9s));
  // The other class and another address (also the IPv6-mapped form) have their own budgets.
  EXPECT_TRUE(limiter.allow(RequestClass::Resolve, a, t0 + 3s));
  EXPECT_TRUE(limiter.allow(RequestClass::Host, make_address("127.0.0.2"), t0 + 3s));
  EXPECT_TRUE(limiter.allow(RequestClass::Host, make_address("::ffff:127.0.0.1"), t0 + 3s));
  // 9.9 s after the oldest recorded request counts as 9 whole seconds: still inside.
  EXPECT_FALSE(limiter.allow(RequestClass::Host, a, t0 + 9900ms));
  EXPECT_TRUE(limiter.allow(RequestClass::Host, a, t0 + 10s));
  EXPECT_FALSE(limiter.allow(RequestClass::Host, a, t0 + 10s));
  EXPECT_TRUE(limiter.allow(RequestClass::Host, a, t0 + 10100ms));
}

TEST(RequestRateLimiter, FullTableRefusesNewAddressesUntilASweepFreesRoom) {
  const auto t0 = support::SteadyClock::now();
  RequestRateLimiter limiter(t0);
  for (std::uint32_t i = 0; i < RequestRateLimiter::kMaxTrackedKeys; ++i)
    ASSERT_TRUE(limiter.allow(RequestClass::Resolve, boost::asio::ip::address_v4(0x0A000000 + i), t0 + 1s));
  const auto newcomer = make_address("192.0.2.1");
  EXPECT_FALSE(limiter.allow(RequestClass::Resolve, newcomer, t0 + 2s));
  // A tracked key is still served while the table is full.
  EXPECT_TRUE(limiter.allow(RequestClass::Resolve, boost::asio::ip::address_v4(0x0A000000), t0 + 2s));
  EXPECT_TRUE(limiter.allow(RequestClass::Resolve, newcomer, t0 + 11s));
  EXPECT_LE(limiter.tracked_keys(), 2u);
}

}  // namespace
}  // namespace velmar::rendezvous_server
