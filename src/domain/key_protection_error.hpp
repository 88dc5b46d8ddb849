#pragma once
// The error of key protection (secrets sealed at rest for the current user).

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::domain {

class KeyProtectionError {
 public:
  enum class Kind : std::uint8_t {
    EmptyPrivateKey,
    PrivateKeyTooLarge,  // maximum
    EmptySecret,
    SecretTooLarge,  // maximum
    BlobTooLarge,    // maximum
    InvalidBlob,
    ProtectFailed,
    UnprotectFailed,
    UnsupportedPlatform,
  };

  KeyProtectionError(Kind kind, std::uint64_t maximum = 0) : kind_(kind), maximum_(maximum) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::uint64_t maximum() const { return maximum_; }
  friend bool operator==(const KeyProtectionError&, const KeyProtectionError&) = default;

 private:
  Kind kind_;
  std::uint64_t maximum_;
};

std::string display_message(const KeyProtectionError& e);
std::string_view variant_name(KeyProtectionError::Kind kind);
// `UnprotectFailed`, `BlobTooLarge { maximum: 65536 }`.
std::string diagnostic_form(const KeyProtectionError& e);

}  // namespace velmar::domain
