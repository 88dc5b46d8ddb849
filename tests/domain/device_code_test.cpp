/*
 * Checks the nine-digit code derived from a device id and the clean-up of codes as typed, each
 * with fixed results and refused inputs.
 */
#include "domain/device_code.hpp"

#include <array>

#include <gtest/gtest.h>

#include "domain/device_signature.hpp"

namespace velmar::domain {
namespace {

TEST(DeviceCode, VectorsAndRefusals) {
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(derive_device_code(device_key_fingerprint(zero)).value(), "681933215");
  EXPECT_EQ(derive_device_code("abc").value(), "253700074");
  // The code is text and keeps its leading zeros, so passing it through an integer would shorten
  // this one to 5207544.
  EXPECT_EQ(derive_device_code("id-52").value(), "005207544");
  for (std::string_view bad : {"", "   ", " abc", "abc\n", "abc\u3000"}) {
    EXPECT_EQ(derive_device_code(bad).error(), RendezvousTicketError::InvalidHostDevice) << bad;
  }
}

TEST(DeviceCode, TypedTexts) {
  EXPECT_EQ(device_code_digits(" 123-456 789x"), "123456789");
  EXPECT_EQ(normalize_device_code("123456789"), "123456789");
  EXPECT_EQ(normalize_device_code("123 456-789"), "123456789");
  EXPECT_EQ(normalize_device_code(" 0-0 000000 0 "), "000000000");
  // Only spaces and hyphens are dropped. A tab, an underscore, a letter or full-width digits
  // refuse the whole text.
  for (const char* bad :
       {"", "12345678", "1234567890", "12345678a", "123_456_789", "１２３４５６７８９", "123\t456789"})
    EXPECT_FALSE(normalize_device_code(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velmar::domain
