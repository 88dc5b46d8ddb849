#pragma once
// Checking minisign signatures (Ed25519; the "ED" form signs the BLAKE2b-512 hash of the file)
// of update packages against the configured public key.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmar::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignError {
  InvalidKey,
  InvalidSignature,
  UnsupportedAlgorithm,
  KeyIdMismatch,
  BadSignature,
  BadTrustedComment
};
std::string_view display_message(MinisignError e);

// The key file's text, or (as the manifest carries it) the Base64 of that text.
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);
// The signature file's text, or the Base64 of it. The key id must be the key's; both the file
// signature and the signature over the trusted comment must verify.
std::expected<void, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                                   std::span<const std::uint8_t> data);

}  // namespace velmar::shell
