/*
 * Pairs an error kind with the few values some kinds carry, and declares the functions that render
 * the pair as text. Callers look at the kind first and then read the accessor that belongs to it,
 * because the other accessors just return defaults.
 */
#pragma once
// The error of the device-trust layer: the stored identity and its signing key, the one-time
// key record, and trusted-device records.

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/device_signature.hpp"
#include "domain/key_protection_error.hpp"

namespace velmar::domain {

class DeviceTrustError {
 public:
  enum class Kind : std::uint8_t {
    EmptyDeviceId,
    EmptyPlatform,
    MissingViewCapability,
    OneTimeKeyTooShort,  // minimum
    EmptyTicketBinding,
    InvalidOneTimeKeyLifetime,
    OneTimeKeyMissing,
    OneTimeKeyStale,
    OneTimeKeyBindingMismatch,
    OneTimeKeyExpired,
    OneTimeKeyRejected,
    AuthorizationVersionOverflow,
    InvalidAuthorizationVersion,
    RevokedDeviceCapabilities,
    KeyDigester,          // text
    DeviceKeyProtection,  // KeyProtectionError
    InvalidSigningKey,    // DeviceSignatureError
    InvalidIdentityTimestamps,
    ProtectionVersionMismatch,
  };

  DeviceTrustError(Kind kind) : kind_(kind) {}  // NOLINT: unit variants convert implicitly
  // For kinds with a value, use these functions instead of the bare Kind constructor, which would
  // leave the default in the value's place.
  static DeviceTrustError one_time_key_too_short(std::uint64_t minimum);
  static DeviceTrustError key_digester(std::string text);
  static DeviceTrustError device_key_protection(KeyProtectionError e);
  static DeviceTrustError invalid_signing_key(DeviceSignatureError e);

  Kind kind() const { return kind_; }
  std::uint64_t minimum() const { return minimum_; }
  const std::string& text() const { return text_; }
  KeyProtectionError protection_error() const { return protection_; }
  DeviceSignatureError signature_error() const { return signature_; }

  // Compares the kind and all the value fields, including those the kind doesn't use.
  friend bool operator==(const DeviceTrustError&, const DeviceTrustError&) = default;

 private:
  Kind kind_;
  std::uint64_t minimum_ = 0;
  std::string text_;
  KeyProtectionError protection_ = KeyProtectionError(KeyProtectionError::Kind::InvalidBlob);
  // InvalidPrivateKey is also a real reason, so an error made from Kind::InvalidSigningKey alone
  // equals invalid_signing_key(InvalidPrivateKey). The field has a meaning only under that kind.
  DeviceSignatureError signature_ = DeviceSignatureError::InvalidPrivateKey;
};

std::string display_message(const DeviceTrustError& e);
std::string_view variant_name(DeviceTrustError::Kind kind);
std::string diagnostic_form(const DeviceTrustError& e);

}  // namespace velmar::domain
