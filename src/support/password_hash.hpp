#pragma once
// Argon2id through libsodium, with a strict writer and reader of PHC strings
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", standard Base64 without padding). The
// reader tells a digest it cannot read, or whose parameters this build cannot compute, from a
// well-formed digest that simply does not match.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/secret_buffer.hpp"

namespace velmar::support {

inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::uint32_t kArgon2Version = 19;
inline constexpr std::size_t kArgon2SaltBytes = 16;

// Argon2id v19, one lane, no secret or associated data, out.size() bytes of output.
std::expected<void, std::string> argon2id_hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> password,
                                               std::span<const std::uint8_t> salt,
                                               std::uint32_t memory_kib = kArgon2MemoryKib,
                                               std::uint32_t passes = kArgon2Passes);

// The PHC string of a 32-byte Argon2id hash of the password with the default parameters.
std::expected<std::string, std::string> argon2id_phc_digest(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t, kArgon2SaltBytes> salt);

struct PhcDigest {
  std::string algorithm;
  std::uint32_t version = kArgon2Version;
  std::uint32_t memory_kib = kArgon2MemoryKib;
  std::uint32_t passes = kArgon2Passes;
  std::uint32_t lanes = kArgon2Lanes;
  std::optional<std::vector<std::uint8_t>> key_id;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::vector<std::uint8_t>> salt;
  std::optional<std::vector<std::uint8_t>> hash;
};

// Reads an Argon2 PHC string; the error text says why it cannot be read.
std::expected<PhcDigest, std::string> parse_phc_digest(std::string_view text);

// True on a match, false on a mismatch (a digest without salt or hash never matches); an
// error when the digest asks for what this build cannot compute.
std::expected<bool, std::string> verify_argon2id_digest(const PhcDigest& digest,
                                                        std::span<const std::uint8_t> password);

// Standard Base64 (RFC 4648 section 4) without padding, canonical only.
std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text);

}  // namespace velmar::support
