#pragma once
// The local device identity and the 9-digit device code derived from a device id.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/rendezvous_error.hpp"

namespace velmar::remote_control {

// SHA-256 of the id, first eight bytes big-endian, modulo 10^9, zero-padded to 9 digits.
// Blank ids and ids with surrounding white space are InvalidHostDevice.
std::expected<std::string, RendezvousTicketError> derive_device_code(std::string_view device_id);

}  // namespace velmar::remote_control
