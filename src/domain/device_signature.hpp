#pragma once
// Device signatures and the checks of identity fields: the bytes an Ed25519 device signature
// covers, device ids of public keys, signature verification and signing, and the text rules
// for device ids, display names and platform names. Shared by both programs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/rendezvous_error.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::domain {

enum class DeviceSignatureError : std::uint8_t {
  RandomSourceFailed,
  InvalidPrivateKey,
  InvalidPublicKey,
  FingerprintMismatch,
  EmptyPayload,
  PayloadTooLarge,  // its `maximum` is always kMaxDeviceSignatureData
  InvalidSignatureEncoding,
  InvalidSignature,
};

std::string display_message(DeviceSignatureError e);
std::string_view variant_name(DeviceSignatureError e);
// `InvalidSignature`, `PayloadTooLarge { maximum: 16384 }`.
std::string diagnostic_form(DeviceSignatureError e);

inline constexpr std::size_t kMaxDeviceSignatureData = 16384;
// Sets device signatures apart from every other signed or hashed input of the system. Every
// party that signs or verifies device signatures uses exactly this text.
inline constexpr std::string_view kDeviceSignatureDomain = "corvane device signature v1 ed25519 domain";
static_assert(kDeviceSignatureDomain.size() == 42);

inline constexpr std::string_view kDeviceIdPrefix = "ed25519-sha256:";
inline constexpr std::size_t kDevicePublicKeySize = 32;
inline constexpr std::size_t kDeviceSeedSize = 32;
inline constexpr std::size_t kDeviceSignatureSize = 64;

enum class DeviceSignaturePurpose : std::uint8_t {
  IdentityProof,      // listen proofs, the controller's PROVE transcript
  ChallengeResponse,  // the host's CHALLENGE transcript
};
// The byte in the payload: index plus one.
constexpr std::uint8_t purpose_byte(DeviceSignaturePurpose p) { return static_cast<std::uint8_t>(p) + 1; }

// A public key that has been read and validated, with its device id.
struct DevicePublicKey {
  std::array<std::uint8_t, kDevicePublicKeySize> public_key{};
  std::string fingerprint;
  friend bool operator==(const DevicePublicKey&, const DevicePublicKey&) = default;
};

// The bytes of a text, for the operations that take byte strings.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends the length as u64 big-endian, then the bytes.
void write_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
inline void write_length_prefixed(std::vector<std::uint8_t>& out, std::string_view text) {
  write_length_prefixed(out, text_bytes(text));
}
// The same into a wiped buffer, for payloads that hold a secret.
void write_length_prefixed(support::SecretBuffer& out, std::span<const std::uint8_t> bytes);
inline void write_length_prefixed(support::SecretBuffer& out, std::string_view text) {
  write_length_prefixed(out, text_bytes(text));
}
// URL-safe Base64 without padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Label (length-prefixed), 00 01, purpose byte, data (length-prefixed, 1..16384 bytes). Wiped
// when released: the data of a PROVE holds the access secret.
std::expected<support::SecretBuffer, DeviceSignatureError> device_signature_payload(DeviceSignaturePurpose purpose,
                                                                                    std::span<const std::uint8_t> data);
// "ed25519-sha256:" + Base64 of the SHA-256 of the key: the device id.
std::string device_key_fingerprint(std::span<const std::uint8_t, kDevicePublicKeySize> public_key);
// Canonical 43-character text of 32 bytes, else InvalidPublicKey. Curve points are not checked.
std::expected<DevicePublicKey, DeviceSignatureError> parse_device_public_key(std::string_view text);
// Byte-for-byte equality (in constant time), else FingerprintMismatch.
std::expected<void, DeviceSignatureError> check_fingerprint_match(std::string_view fingerprint,
                                                                  std::string_view expected);
std::expected<void, DeviceSignatureError> verify_device_signature(const DevicePublicKey& public_key,
                                                                  DeviceSignaturePurpose purpose,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::string_view signature);
// Every failure is InvalidHostPublicKey.
std::expected<void, RendezvousTicketError> verify_public_key_fingerprint(std::string_view public_key,
                                                                         std::string_view device_id);
// 1..256 bytes of 0x21..0x7E, else InvalidControllerDeviceId.
std::expected<void, RendezvousTicketError> is_printable_token(std::string_view text);
// Not blank, no surrounding Unicode white space, at most max_bytes bytes, no control character.
bool is_valid_display_text(std::string_view text, std::size_t max_bytes);
// Any scalar of category Cc (U+0000-U+001F, U+007F-U+009F).
bool contains_control_char(std::string_view text);

inline constexpr std::size_t kMaxDisplayNameBytes = 256;
inline constexpr std::size_t kMaxPlatformBytes = 64;

// The device's loaded Ed25519 key: its device id, seed and public key. The seed is wiped when
// the key is dropped.
class DeviceSigningKey {
 public:
  // Derives the key pair of the 32-byte seed; another length is InvalidPrivateKey.
  static std::expected<DeviceSigningKey, DeviceSignatureError> from_seed(std::span<const std::uint8_t> seed);

  DeviceSigningKey(DeviceSigningKey&&) noexcept = default;
  DeviceSigningKey& operator=(DeviceSigningKey&&) noexcept = default;
  DeviceSigningKey(const DeviceSigningKey&) = delete;
  DeviceSigningKey& operator=(const DeviceSigningKey&) = delete;
  DeviceSigningKey clone() const;

  const std::string& device_id() const { return device_id_; }
  std::span<const std::uint8_t, kDevicePublicKeySize> public_key() const { return public_key_; }
  // The 43-character text form of the public key.
  std::string public_key_text() const { return encode_base64(public_key_); }
  DevicePublicKey device_public_key() const { return DevicePublicKey{public_key_, device_id_}; }
  std::span<const std::uint8_t> seed() const { return seed_.bytes(); }

 private:
  DeviceSigningKey() = default;
  std::string device_id_;
  support::SecretBuffer seed_;
  std::array<std::uint8_t, kDevicePublicKeySize> public_key_{};
};

// Signs the payload of purpose and data with the key (pure Ed25519, key pair derived anew
// from the seed); the 86-character text of the signature.
std::expected<std::string, DeviceSignatureError> sign_device_message(const DeviceSigningKey& key,
                                                                     DeviceSignaturePurpose purpose,
                                                                     std::span<const std::uint8_t> data);

}  // namespace velmar::domain
