#pragma once
// Secrets at rest: protected envelopes (version byte 0x01, then the sealed blob of the
// current user), their checks, and the device signing key opened from its envelope.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/device_signature.hpp"
#include "domain/device_trust_error.hpp"
#include "domain/key_protection_error.hpp"
#include "platform/secret_protector.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::domain {

inline constexpr std::uint8_t kProtectionVersion = 0x01;
inline constexpr std::size_t kMaxSensitiveConfigBytes = 16384;
inline constexpr std::size_t kMaxProtectedEnvelopeBytes = 65536;
inline constexpr std::size_t kMaxProtectedBlobBytes = 65536;

// The version byte followed by the sealed blob; 2 to 65,536 bytes.
using ProtectedEnvelope = std::vector<std::uint8_t>;

// 1..16384 bytes sealed into a validated envelope.
std::expected<ProtectedEnvelope, KeyProtectionError> protect_sensitive_config(
    const platform::SecretProtector& protector, std::span<const std::uint8_t> secret);
// The plaintext of an envelope that has passed a check (the version byte is skipped).
std::expected<support::SecretBuffer, KeyProtectionError> unprotect_secret(const platform::SecretProtector& protector,
                                                                          std::span<const std::uint8_t> envelope);
// The sealed blob of the data (1 to 65,536 bytes of output, else InvalidBlob).
std::expected<std::vector<std::uint8_t>, KeyProtectionError> protect_bytes(const platform::SecretProtector& protector,
                                                                           std::span<const std::uint8_t> data);
std::expected<support::SecretBuffer, KeyProtectionError> unprotect_bytes(const platform::SecretProtector& protector,
                                                                         std::span<const std::uint8_t> blob);
// Too short or another first byte: InvalidBlob; over 65,536 bytes: BlobTooLarge.
std::expected<ProtectedEnvelope, KeyProtectionError> validate_protected_envelope(ProtectedEnvelope envelope);
std::expected<ProtectedEnvelope, KeyProtectionError> validate_private_key_envelope(ProtectedEnvelope envelope);
// The envelope of a 32-byte seed.
std::expected<ProtectedEnvelope, KeyProtectionError> build_private_key_envelope(
    const platform::SecretProtector& protector, std::span<const std::uint8_t> seed);

// 1..256 bytes of 0x21..0x7E, else the caller's error unchanged.
template <typename E>
std::expected<void, E> require_printable_token(std::string_view text, E error) {
  if (!is_printable_token(text)) return std::unexpected(std::move(error));
  return {};
}

// The stored form of the device identity.
struct ProtectedIdentityRecord {
  std::string device_id;
  std::string platform;
  std::string display_name;
  ProtectedEnvelope protected_private_key;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint8_t protection_version = 0;  // the envelope's first byte
};

// updated_at below created_at: InvalidIdentityTimestamps.
std::expected<ProtectedIdentityRecord, DeviceTrustError> new_protected_identity_record(
    std::string device_id, std::string platform, std::string display_name, ProtectedEnvelope envelope,
    std::uint64_t created_at, std::uint64_t updated_at);

// Opens the seed, derives the key pair and proves that it belongs to the device id.
std::expected<DeviceSigningKey, DeviceTrustError> load_device_signing_key(const platform::SecretProtector& protector,
                                                                          std::string_view device_id,
                                                                          std::span<const std::uint8_t> envelope);

}  // namespace velmar::domain
