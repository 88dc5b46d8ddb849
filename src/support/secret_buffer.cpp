/*
 * Overwrites secrets in memory through libsodium, whose wipe the compiler does not optimise away,
 * and compares them without stopping at the first differing byte.
 */
#include "support/secret_buffer.hpp"

#include <sodium.h>

namespace velmar::support {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) noexcept {
  // The whole capacity: a shrunken secret leaves its old tail behind the terminator.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

SecretBuffer SecretBuffer::take_string(std::string& text) {
  // Copied first, since the wipe destroys the source.
  SecretBuffer out(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe_string(text);
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty span may hold a null pointer, so it never reaches the comparison.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmar::support
