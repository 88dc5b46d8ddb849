/*
 * Checks HKDF-SHA256 against the first RFC 5869 test vector, comparing the derived bytes as
 * lowercase hex.
 */
#include "support/hkdf_sha256.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two hex digits plus the terminating null that snprintf writes.
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(HkdfSha256, Rfc5869TestCase1) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> salt;
  for (std::uint8_t i = 0; i <= 0x0c; ++i) salt.push_back(i);
  std::vector<std::uint8_t> info;
  for (std::uint8_t i = 0xf0; i <= 0xf9; ++i) info.push_back(i);
  auto okm = hkdf_sha256(salt, ikm, info, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(okm->bytes()), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF's one-byte block counter allows at most 255 blocks of 32 bytes, so 8161 bytes must be
  // refused.
  EXPECT_FALSE(hkdf_sha256(salt, ikm, info, 255 * 32 + 1).has_value());
}

}  // namespace
}  // namespace velmar::support
