/*
 * Seals secrets into versioned envelopes through a platform protector, and opens them again up to
 * the point of a usable signing key. An envelope is one version byte followed by the protector's
 * blob; sealing puts the byte in front and validates the result, and opening strips it before
 * calling the protector. The private key and the sensitive configuration share this path and
 * differ in the checks before it. Loading a key also ties it to a device id, so an envelope that
 * belongs to another device is refused.
 */
#include "domain/key_protection.hpp"

#include "support/diagnostic.hpp"

namespace velmar::domain {

std::string display_message(const KeyProtectionError& e) {
  using K = KeyProtectionError::Kind;
  // Read for every kind to keep the cases short, though only the three size-limit messages print
  // it.
  const auto max = std::to_string(e.maximum());
  switch (e.kind()) {
    case K::EmptyPrivateKey:
      return "私钥不能为空";
    case K::PrivateKeyTooLarge:
      return "私钥超过 " + max + " 字节上限";
    case K::EmptySecret:
      return "敏感配置不能为空";
    case K::SecretTooLarge:
      return "敏感配置超过 " + max + " 字节上限";
    case K::BlobTooLarge:
      return "受保护密文超过 " + max + " 字节上限";
    case K::InvalidBlob:
      return "受保护密文格式或版本无效";
    // This host seals with a per-user key of our own, not the system's data protection.
    case K::ProtectFailed:
      return "本用户密封密钥加密失败";
    case K::UnprotectFailed:
      return "本用户密封密钥解密失败";
    case K::UnsupportedPlatform:
      return "当前平台没有可用的私钥安全存储";
  }
  return "";
}

std::string_view variant_name(KeyProtectionError::Kind kind) {
  using K = KeyProtectionError::Kind;
  switch (kind) {
    case K::EmptyPrivateKey:
      return "EmptyPrivateKey";
    case K::PrivateKeyTooLarge:
      return "PrivateKeyTooLarge";
    case K::EmptySecret:
      return "EmptySecret";
    case K::SecretTooLarge:
      return "SecretTooLarge";
    case K::BlobTooLarge:
      return "BlobTooLarge";
    case K::InvalidBlob:
      return "InvalidBlob";
    case K::ProtectFailed:
      return "ProtectFailed";
    case K::UnprotectFailed:
      return "UnprotectFailed";
    case K::UnsupportedPlatform:
      return "UnsupportedPlatform";
  }
  return "";
}

// Only the size-limit kinds carry a number, the limit that was exceeded; the others are printed as
// the bare name.
std::string diagnostic_form(const KeyProtectionError& e) {
  using K = KeyProtectionError::Kind;
  const auto name = variant_name(e.kind());
  switch (e.kind()) {
    case K::PrivateKeyTooLarge:
    case K::SecretTooLarge:
    case K::BlobTooLarge:
      return support::diag_record(name, {{"maximum", support::diag_int(e.maximum())}});
    default:
      return std::string(name);
  }
}

// A failed protector call becomes ProtectFailed, while a call that succeeds with an empty or
// oversized blob becomes InvalidBlob. The protector's own error detail isn't passed on.
std::expected<std::vector<std::uint8_t>, KeyProtectionError> protect_bytes(const platform::SecretProtector& protector,
                                                                           std::span<const std::uint8_t> data) {
  auto blob = protector.protect(data);
  if (!blob) return std::unexpected(KeyProtectionError::Kind::ProtectFailed);
  if (blob->empty() || blob->size() > kMaxProtectedBlobBytes)
    return std::unexpected(KeyProtectionError::Kind::InvalidBlob);
  return std::move(*blob);
}

// Mirrors protect_bytes, but the plaintext stays in a SecretBuffer, which is wiped on release;
// copying it into an ordinary vector would lose that.
std::expected<support::SecretBuffer, KeyProtectionError> unprotect_bytes(const platform::SecretProtector& protector,
                                                                         std::span<const std::uint8_t> blob) {
  // Refuses a blob whose length doesn't fit in 32 bits before the protector sees it.
  if (blob.size() > 0xFFFFFFFFull) return std::unexpected(KeyProtectionError::Kind::InvalidBlob);
  auto plain = protector.unprotect(blob);
  if (!plain) return std::unexpected(KeyProtectionError::Kind::UnprotectFailed);
  // An empty plaintext counts as a bad blob, so callers never receive an empty secret as a
  // success.
  if (plain->empty() || plain->size() > kMaxProtectedBlobBytes)
    return std::unexpected(KeyProtectionError::Kind::InvalidBlob);
  return std::move(*plain);
}

std::expected<ProtectedEnvelope, KeyProtectionError> validate_protected_envelope(ProtectedEnvelope envelope) {
  // Two bytes is the minimum: the version and at least one byte of blob. The size test must stay
  // first, since it keeps envelope[0] from reading an empty vector. An oversized envelope with a
  // wrong version is reported as InvalidBlob, not BlobTooLarge.
  if (envelope.size() < 2 || envelope[0] != kProtectionVersion)
    return std::unexpected(KeyProtectionError::Kind::InvalidBlob);
  if (envelope.size() > kMaxProtectedEnvelopeBytes) {
    return std::unexpected(KeyProtectionError(KeyProtectionError::Kind::BlobTooLarge, kMaxProtectedEnvelopeBytes));
  }
  return envelope;
}

std::expected<ProtectedEnvelope, KeyProtectionError> validate_private_key_envelope(ProtectedEnvelope envelope) {
  return validate_protected_envelope(std::move(envelope));
}

namespace {

// The version byte is written first and the blob appended after it, so a 100-byte blob gives a
// 101-byte envelope. The finished envelope goes through the general validator, which applies the
// envelope's own size limit.
std::expected<ProtectedEnvelope, KeyProtectionError> seal_into_envelope(const platform::SecretProtector& protector,
                                                                        std::span<const std::uint8_t> secret) {
  ProtectedEnvelope envelope{kProtectionVersion};
  auto blob = protect_bytes(protector, secret);
  if (!blob) return std::unexpected(blob.error());
  envelope.insert(envelope.end(), blob->begin(), blob->end());
  return validate_protected_envelope(std::move(envelope));
}

}  // namespace

std::expected<ProtectedEnvelope, KeyProtectionError> protect_sensitive_config(
    const platform::SecretProtector& protector, std::span<const std::uint8_t> secret) {
  // The secret's size is checked before the protector is called, so these two errors speak about
  // the input, whereas InvalidBlob and BlobTooLarge speak about the sealed result.
  if (secret.empty()) return std::unexpected(KeyProtectionError::Kind::EmptySecret);
  if (secret.size() > kMaxSensitiveConfigBytes) {
    return std::unexpected(KeyProtectionError(KeyProtectionError::Kind::SecretTooLarge, kMaxSensitiveConfigBytes));
  }
  return seal_into_envelope(protector, secret);
}

// Hands the seed on at the length it is given; the 32-byte rule is applied by
// DeviceSigningKey::from_seed when the key is loaded.
std::expected<ProtectedEnvelope, KeyProtectionError> build_private_key_envelope(
    const platform::SecretProtector& protector, std::span<const std::uint8_t> seed) {
  return seal_into_envelope(protector, seed);
}

std::expected<support::SecretBuffer, KeyProtectionError> unprotect_secret(const platform::SecretProtector& protector,
                                                                          std::span<const std::uint8_t> envelope) {
  // Needed before subspan(1), which has undefined behavior on an empty span.
  if (envelope.empty()) return std::unexpected(KeyProtectionError::Kind::InvalidBlob);
  return unprotect_bytes(protector, envelope.subspan(1));
}

// Equal timestamps are accepted, as for a record that has not been updated since it was created.
std::expected<ProtectedIdentityRecord, DeviceTrustError> new_protected_identity_record(
    std::string device_id, std::string platform, std::string display_name, ProtectedEnvelope envelope,
    std::uint64_t created_at, std::uint64_t updated_at) {
  if (updated_at < created_at) return std::unexpected(DeviceTrustError::Kind::InvalidIdentityTimestamps);
  ProtectedIdentityRecord record;
  // Copies the version out of the envelope so that the two agree, and must run before the envelope
  // is moved into the record below. An empty envelope gives version 0.
  record.protection_version = envelope.empty() ? 0 : envelope[0];
  record.device_id = std::move(device_id);
  record.platform = std::move(platform);
  record.display_name = std::move(display_name);
  record.protected_private_key = std::move(envelope);
  record.created_at = created_at;
  record.updated_at = updated_at;
  return record;
}

// Opens the envelope, derives the key pair from the seed and compares the resulting device id with
// the expected one. The error kind tells the stages apart: DeviceKeyProtection means the envelope
// couldn't be opened, InvalidSigningKey that the seed or the id was wrong.
std::expected<DeviceSigningKey, DeviceTrustError> load_device_signing_key(const platform::SecretProtector& protector,
                                                                          std::string_view device_id,
                                                                          std::span<const std::uint8_t> envelope) {
  auto plain = unprotect_secret(protector, envelope);
  if (!plain) return std::unexpected(DeviceTrustError::device_key_protection(plain.error()));
  // DeviceSigningKey copies the seed; `plain` is wiped when it goes out of scope.
  auto key = DeviceSigningKey::from_seed(plain->bytes());
  // Whatever from_seed reports is given as InvalidPrivateKey, for instance when the seed isn't 32
  // bytes long.
  if (!key) return std::unexpected(DeviceTrustError::invalid_signing_key(DeviceSignatureError::InvalidPrivateKey));
  // The device id is derived from the public key, so a match shows that this seed belongs to
  // device_id. A valid key of another device ends here with FingerprintMismatch.
  if (auto match = check_fingerprint_match(key->device_id(), device_id); !match) {
    return std::unexpected(DeviceTrustError::invalid_signing_key(match.error()));
  }
  return std::move(*key);
}

}  // namespace velmar::domain
