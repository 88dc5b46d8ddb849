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

// A signature file whose trusted comment is known to come from the key's holder: the global
// signature covers the file signature and the comment together.
struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
};
// The signature file's text, or the Base64 of it. The key id must be the key's and the
// signature over the trusted comment must verify; the file itself is not looked at.
std::expected<MinisignSignature, MinisignError> open_minisign_signature(const MinisignPublicKey& key,
                                                                        std::string_view signature);
// open_minisign_signature, then the file signature over `data`. Gives the trusted comment.
std::expected<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                                          std::span<const std::uint8_t> data);

}  // namespace velmar::shell
