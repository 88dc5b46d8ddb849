#pragma once
// What the host's handshake asks of the check of an access proof; the services layer
// implements it against the one-time and permanent passwords.

#include <cstdint>
#include <memory>
#include <span>

#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

enum class SecretVerification : std::uint8_t { Rejected = 0, Unavailable = 1, Accepted = 2 };

// The verdict, and on acceptance the secret the proof was made with (the session key is derived
// from it).
struct ProofVerification {
  SecretVerification verdict = SecretVerification::Rejected;
  support::SecretBuffer secret;
};

class SecretVerifier {
 public:
  virtual ~SecretVerifier() = default;
  // `proof` is what PROVE carries: HMAC-SHA256 of the PROVE transcript bytes `transcript` under
  // the secret of a password this host holds. Call it on the blocking pool with copies.
  virtual ProofVerification verify_proof(std::span<const std::uint8_t> transcript,
                                         std::span<const std::uint8_t> proof) = 0;
};
using SharedSecretVerifier = std::shared_ptr<SecretVerifier>;

}  // namespace velmar::remote_control
