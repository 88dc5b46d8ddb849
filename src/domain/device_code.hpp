#pragma once
// The device code, as every end reads it: the nine digits a device id is shown as, and the
// text a person types for one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/rendezvous_error.hpp"

namespace velmar::domain {

inline constexpr std::size_t kDeviceCodeDigits = 9;

// SHA-256 of the id, first eight bytes big-endian, modulo 10^9, zero-padded to 9 digits.
// Blank ids and ids with surrounding white space are InvalidHostDevice.
std::expected<std::string, RendezvousTicketError> derive_device_code(std::string_view device_id);

// The ASCII digits of the text, in order.
std::string device_code_digits(std::string_view text);

// Digits in order with spaces and hyphens dropped, only when exactly nine remain and nothing
// else was there.
std::optional<std::string> normalize_device_code(std::string_view text);

}  // namespace velmar::domain
