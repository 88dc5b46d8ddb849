#pragma once
// HKDF with HMAC-SHA256 (RFC 5869) over libsodium's HMAC; the output is a wiped buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "support/secret_buffer.hpp"

namespace velmar::support {

// Nothing when the length exceeds 255 * 32 bytes.
std::optional<SecretBuffer> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                        std::span<const std::uint8_t> info, std::size_t length);

// HMAC-SHA256 of the data under the key.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace velmar::support
