/*
 * Derives key material in two steps: the input key is condensed into a 32-byte key under the salt,
 * then HMAC blocks chained under that key fill the output. Intermediate hashes are wiped once
 * used.
 */
#include "support/hkdf_sha256.hpp"

#include <algorithm>

#include <sodium.h>

namespace velmar::support {

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::optional<SecretBuffer> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                        std::span<const std::uint8_t> info, std::size_t length) {
  constexpr std::size_t kHash = 32;
  // The block counter is a single byte that starts at 1, so 255 blocks of 32 bytes, 8160 in all,
  // is the most it can number.
  if (length > 255 * kHash) return std::nullopt;
  // An absent salt is a string of HashLen zeros.
  const std::array<std::uint8_t, kHash> zero_salt{};
  SecretBuffer prk(kHash);
  {
    auto t = hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm);
    std::copy(t.begin(), t.end(), prk.data());
    sodium_memzero(t.data(), t.size());
  }
  SecretBuffer out(length);
  SecretBuffer block;  // T(i-1) || info || i
  std::array<std::uint8_t, kHash> t{};
  std::size_t done = 0;
  // Each block hashes the one before it. A length of 42 takes two rounds, 32 bytes and then 10; a
  // length of 0 takes none.
  for (std::uint8_t i = 1; done < length; ++i) {
    block.clear();
    if (i > 1) block.append(t);
    block.append(info);
    const std::uint8_t counter[1] = {i};
    block.append(counter);
    t = hmac_sha256(prk.bytes(), block.bytes());
    const std::size_t n = std::min(kHash, length - done);
    std::copy_n(t.begin(), n, out.data() + done);
    done += n;
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

}  // namespace velmar::support
