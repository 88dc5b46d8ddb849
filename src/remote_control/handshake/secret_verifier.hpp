#pragma once
// What the host's handshake asks of the check of an access secret; the services layer
// implements it against the one-time and permanent passwords.

#include <cstdint>
#include <memory>
#include <span>

namespace velmar::remote_control {

enum class SecretVerification : std::uint8_t { Rejected = 0, Unavailable = 1, Accepted = 2 };

class SecretVerifier {
 public:
  virtual ~SecretVerifier() = default;
  // May run Argon2id: call it on the blocking pool with a copy of the secret.
  virtual SecretVerification verify_password_digest(std::span<const std::uint8_t> secret) = 0;
};
using SharedSecretVerifier = std::shared_ptr<SecretVerifier>;

}  // namespace velmar::remote_control
