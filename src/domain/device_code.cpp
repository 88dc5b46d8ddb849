/*
 * Hashes a device id into a short decimal code and reduces typed text to the same bare digits, so
 * the two can be compared as plain strings.
 */
#include "domain/device_code.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "support/utf8.hpp"

namespace velmar::domain {

std::expected<std::string, RendezvousTicketError> derive_device_code(std::string_view device_id) {
  if (!support::is_valid_utf8(device_id)) return std::unexpected(RendezvousTicketError::InvalidHostDevice);
  const auto trimmed = support::trim_unicode_white_space(device_id);
  // Outer white space is refused, not removed, because the hash below covers the exact bytes of
  // the id.
  if (trimmed.empty() || trimmed.size() != device_id.size()) {
    return std::unexpected(RendezvousTicketError::InvalidHostDevice);
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(device_id.data()), device_id.size());
  std::uint64_t value = 0;
  // The first byte ends up highest: six zero bytes followed by 1 and 2 give 258.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  std::string code = std::to_string(value % 1'000'000'000ULL);
  // The remainder is at most 999999999, so the subtraction cannot wrap; 258 becomes "000000258".
  return std::string(kDeviceCodeDigits - code.size(), '0') + code;
}

std::string device_code_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::optional<std::string> normalize_device_code(std::string_view text) {
  // Checked first because device_code_digits drops foreign characters silently. "123-456 789"
  // passes, while "123456789a" is refused.
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != ' ' && c != '-') return std::nullopt;
  }
  auto digits = device_code_digits(text);
  if (digits.size() != kDeviceCodeDigits) return std::nullopt;
  return digits;
}

}  // namespace velmar::domain
