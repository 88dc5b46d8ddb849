/*
 * Signs and verifies device messages with libsodium's Ed25519 functions, and ties a device id to a
 * public key through a SHA-256 fingerprint. Signing and verifying build their input with the same
 * payload function, so a change to its layout breaks every signature made before. Keys and
 * signatures arrive as canonical Base64 text and must decode to an exact size before they are
 * used. A signing key is created from a seed, and the full secret key is derived from that seed
 * again for each signature. The remaining helpers check identifiers and display text.
 */
#include "domain/device_signature.hpp"

#include <sodium.h>

#include "support/base64url.hpp"
#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::domain {
namespace {

void ensure_sodium() {
  // A function-local static is initialised once, even when several threads arrive together, so
  // each entry point can call this freely.
  static const int ready = sodium_init();
  (void)ready;
}

// Decodes a canonical Base64 text of exactly `size` bytes into `out`, else false. `out` is
// wiped by the caller's buffer type.
bool decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  // The size is compared before decoding, so text of the wrong length never reaches the fixed
  // output span.
  if (support::decoded_base64url_size(text) != out.size()) return false;
  auto n = support::decode_base64url_into(text, out);
  if (!n || *n != out.size()) return false;
  // The decoder already refuses stray trailing bits; comparing the re-encoding keeps the
  // canonical rule explicit.
  return support::encode_base64url(out) == text;
}

}  // namespace

std::string display_message(DeviceSignatureError e) {
  using E = DeviceSignatureError;
  // There is no default case, which lets a compiler warn when a new enumerator lacks its text; the
  // empty string after the switch answers values outside the enum.
  switch (e) {
    case E::RandomSourceFailed:
      return "系统随机源生成设备签名 seed 失败";
    case E::InvalidPrivateKey:
      return "设备签名私钥格式无效";
    case E::InvalidPublicKey:
      return "设备签名公钥格式无效";
    case E::FingerprintMismatch:
      return "设备公钥指纹不匹配";
    case E::EmptyPayload:
      return "设备签名载荷不能为空";
    case E::PayloadTooLarge:
      return "设备签名载荷超过 " + std::to_string(kMaxDeviceSignatureData) + " 字节";
    case E::InvalidSignatureEncoding:
      return "设备签名编码无效";
    case E::InvalidSignature:
      return "设备签名验证失败";
  }
  return "";
}

std::string_view variant_name(DeviceSignatureError e) {
  using E = DeviceSignatureError;
  switch (e) {
    case E::RandomSourceFailed:
      return "RandomSourceFailed";
    case E::InvalidPrivateKey:
      return "InvalidPrivateKey";
    case E::InvalidPublicKey:
      return "InvalidPublicKey";
    case E::FingerprintMismatch:
      return "FingerprintMismatch";
    case E::EmptyPayload:
      return "EmptyPayload";
    case E::PayloadTooLarge:
      return "PayloadTooLarge";
    case E::InvalidSignatureEncoding:
      return "InvalidSignatureEncoding";
    case E::InvalidSignature:
      return "InvalidSignature";
  }
  return "";
}

std::string diagnostic_form(DeviceSignatureError e) {
  // This error alone carries a field, the limit that was exceeded; the others are just their
  // variant name.
  if (e == DeviceSignatureError::PayloadTooLarge) {
    return support::diag_record(variant_name(e),
                                {{"maximum", support::diag_int(std::uint64_t{kMaxDeviceSignatureData})}});
  }
  return std::string(variant_name(e));
}

// Writes the length as eight big-endian bytes, then the data: 300 bytes start with 00 00 00 00 00
// 00 01 2C. The fixed-width length keeps field borders distinct, so "ab" then "c" never gives the
// same bytes as "a" then "bc".
void write_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::uint64_t>(bytes.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Must produce the same bytes as the vector overload. The shift runs from 56 at i = 0 down to 0 at
// i = 7.
void write_length_prefixed(support::SecretBuffer& out, std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::uint64_t>(bytes.size());
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  out.append(length);
  out.append(bytes);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) { return support::encode_base64url(bytes); }

// The layout is the domain with its length, three header bytes, then the data with its length. The
// purpose is part of the signed bytes, so a signature made for one purpose does not verify under
// another whose byte differs.
std::expected<support::SecretBuffer, DeviceSignatureError> device_signature_payload(
    DeviceSignaturePurpose purpose, std::span<const std::uint8_t> data) {
  if (data.empty()) return std::unexpected(DeviceSignatureError::EmptyPayload);
  // Data of exactly the maximum size is still accepted. Since signing and verifying both pass
  // through here, they share the same limits.
  if (data.size() > kMaxDeviceSignatureData) return std::unexpected(DeviceSignatureError::PayloadTooLarge);
  support::SecretBuffer out;
  // This is the exact final size, so the buffer need not grow while it is filled: 10 data bytes
  // take 8 + 3 + 8 + 10 = 29 bytes plus the domain.
  out.reserve(8 + kDeviceSignatureDomain.size() + 3 + 8 + data.size());
  write_length_prefixed(out, kDeviceSignatureDomain);
  const std::uint8_t head[3] = {0x00, 0x01, purpose_byte(purpose)};
  out.append(head);
  write_length_prefixed(out, data);
  return out;
}

// The prefix is included, so the result has the form of a device id; from_seed uses it as the
// key's own id.
std::string device_key_fingerprint(std::span<const std::uint8_t, kDevicePublicKeySize> public_key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  return std::string(kDeviceIdPrefix) + encode_base64(digest);
}

// The fingerprint is computed from the decoded bytes, so the two fields of the result belong
// together. Success means that encoding and length are right; it does not test the key against a
// signature.
std::expected<DevicePublicKey, DeviceSignatureError> parse_device_public_key(std::string_view text) {
  support::SecretBuffer decoded(kDevicePublicKeySize);
  if (!decode_exact(text, decoded.bytes())) return std::unexpected(DeviceSignatureError::InvalidPublicKey);
  DevicePublicKey key;
  std::copy(decoded.bytes().begin(), decoded.bytes().end(), key.public_key.begin());
  key.fingerprint = device_key_fingerprint(key.public_key);
  return key;
}

std::expected<void, DeviceSignatureError> check_fingerprint_match(std::string_view fingerprint,
                                                                  std::string_view expected) {
  // The whole texts are compared, prefix included, so a bare digest does not match.
  if (!support::constant_time_equal(text_bytes(fingerprint), text_bytes(expected))) {
    return std::unexpected(DeviceSignatureError::FingerprintMismatch);
  }
  return {};
}

std::expected<void, DeviceSignatureError> verify_device_signature(const DevicePublicKey& public_key,
                                                                  DeviceSignaturePurpose purpose,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::string_view signature) {
  // Built before the signature is decoded, so empty or oversized data is reported ahead of a badly
  // encoded signature.
  auto payload = device_signature_payload(purpose, data);
  if (!payload) return std::unexpected(payload.error());
  support::SecretBuffer sig(kDeviceSignatureSize);
  if (!decode_exact(signature, sig.bytes())) return std::unexpected(DeviceSignatureError::InvalidSignatureEncoding);
  ensure_sodium();
  // libsodium answers 0 for a valid signature alone, so a key it rejects is also reported as
  // InvalidSignature.
  if (crypto_sign_verify_detached(sig.data(), payload->data(), payload->size(), public_key.public_key.data()) != 0) {
    return std::unexpected(DeviceSignatureError::InvalidSignature);
  }
  return {};
}

std::expected<void, RendezvousTicketError> verify_public_key_fingerprint(std::string_view public_key,
                                                                         std::string_view device_id) {
  auto key = parse_device_public_key(public_key);
  // The key is tested first, so its fingerprint is read only after a successful parse. A malformed
  // key and a mismatch give the caller the same error.
  if (!key || !check_fingerprint_match(key->fingerprint, device_id)) {
    return std::unexpected(RendezvousTicketError::InvalidHostPublicKey);
  }
  return {};
}

std::expected<void, RendezvousTicketError> is_printable_token(std::string_view text) {
  if (text.empty() || text.size() > 256) return std::unexpected(RendezvousTicketError::InvalidControllerDeviceId);
  // Accepts 0x21 to 0x7E, which is printable ASCII without the space. Reading as unsigned char
  // puts bytes from 0x80 up above the range; as signed values they would be negative.
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return std::unexpected(RendezvousTicketError::InvalidControllerDeviceId);
  }
  return {};
}

// Outer white space makes the text invalid; nothing is trimmed for the caller. The limit counts
// bytes, not characters: two Chinese characters of three UTF-8 bytes each need max_bytes of at
// least 6.
bool is_valid_display_text(std::string_view text, std::size_t max_bytes) {
  if (!support::is_valid_utf8(text)) return false;
  const auto trimmed = support::trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.size() != text.size()) return false;
  if (text.size() > max_bytes) return false;
  return !support::contains_control_char(text);
}

bool contains_control_char(std::string_view text) { return support::contains_control_char(text); }

std::expected<DeviceSigningKey, DeviceSignatureError> DeviceSigningKey::from_seed(std::span<const std::uint8_t> seed) {
  // The length must be checked here, because the key derivation takes a bare pointer and reads a
  // fixed number of bytes.
  if (seed.size() != kDeviceSeedSize) return std::unexpected(DeviceSignatureError::InvalidPrivateKey);
  ensure_sodium();
  DeviceSigningKey key;
  key.seed_ = support::SecretBuffer(seed);
  // The derivation has to write a secret key, but it is dropped on return; sign_device_message
  // derives it again from the seed.
  support::SecretBuffer secret_key(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(key.public_key_.data(), secret_key.data(), key.seed_.data()) != 0) {
    return std::unexpected(DeviceSignatureError::InvalidPrivateKey);
  }
  // The id follows from the public key, so the same seed gives the same device id each time.
  key.device_id_ = device_key_fingerprint(key.public_key_);
  return key;
}

// The seed goes through SecretBuffer's own clone, while the public key and id are copied and not
// derived again.
DeviceSigningKey DeviceSigningKey::clone() const {
  DeviceSigningKey copy;
  copy.device_id_ = device_id_;
  copy.seed_ = seed_.clone();
  copy.public_key_ = public_key_;
  return copy;
}

std::expected<std::string, DeviceSignatureError> sign_device_message(const DeviceSigningKey& key,
                                                                     DeviceSignaturePurpose purpose,
                                                                     std::span<const std::uint8_t> data) {
  auto payload = device_signature_payload(purpose, data);
  if (!payload) return std::unexpected(payload.error());
  // Repeats the check of from_seed because the derivation below reads the seed through a bare
  // pointer with no length.
  if (key.seed().size() != kDeviceSeedSize) return std::unexpected(DeviceSignatureError::InvalidPrivateKey);
  ensure_sodium();
  // The key pair is derived anew for each signature; its secret half lives only here.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  support::SecretBuffer secret_key(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(public_key.data(), secret_key.data(), key.seed().data()) != 0) {
    return std::unexpected(DeviceSignatureError::InvalidPrivateKey);
  }
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The length output is not requested, since an Ed25519 signature has the fixed size of the
  // array. A failure here is reported as a private key error, like one in the derivation above.
  if (crypto_sign_detached(signature.data(), nullptr, payload->data(), payload->size(), secret_key.data()) != 0) {
    return std::unexpected(DeviceSignatureError::InvalidPrivateKey);
  }
  return encode_base64(signature);
}

}  // namespace velmar::domain
