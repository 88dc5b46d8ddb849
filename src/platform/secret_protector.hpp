#pragma once
// Protection of secrets at rest for the current user: a sealed blob that only the same user
// (the same key folder) can open again. The Linux backend seals with XChaCha20-Poly1305 under
// a per-user 32-byte key file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "support/random.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::platform {

enum class SecretProtectorError {
  ProtectFailed,    // no usable key, or sealing failed
  UnprotectFailed,  // no key, another key, a damaged or foreign blob
};

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Seals the data; the associated data is bound to the blob and must be given again to open it.
  virtual std::expected<std::vector<std::uint8_t>, SecretProtectorError> protect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t> associated_data = {}) const = 0;
  virtual std::expected<support::SecretBuffer, SecretProtectorError> unprotect(
      std::span<const std::uint8_t> blob, std::span<const std::uint8_t> associated_data = {}) const = 0;
};

// A protector whose key file lies in key_dir (created 0700 on the first protect). The random
// source gives the key and the nonces and must outlive the protector.
std::unique_ptr<SecretProtector> make_key_file_secret_protector(
    std::filesystem::path key_dir, support::RandomSource& random = support::system_random());

// Whether key_dir holds a sealing key file (of any state): the key that sealed what a database
// holds, which a start must not replace along with a lost database.
bool sealing_key_present(const std::filesystem::path& key_dir);

// The current user's protector, with its key folder from the XDG variables of the process.
const SecretProtector& user_secret_protector();

}  // namespace velmar::platform
