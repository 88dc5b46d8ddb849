#pragma once
// The host's check of the access secret a controller presents: 16 bytes against the current
// one-time password, 32 bytes against the permanent access key.

#include <cstdint>
#include <memory>
#include <span>

#include "remote_control/handshake/secret_verifier.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"

namespace velmar::services {

using remote_control::SecretVerification;

class HostSecretVerifier final : public remote_control::SecretVerifier {
 public:
  HostSecretVerifier(SharedOneTimePasswordService one_time, SharedPermanentAccessPasswordService permanent)
      : one_time_(std::move(one_time)), permanent_(std::move(permanent)) {}
  SecretVerification verify_password_digest(std::span<const std::uint8_t> secret) override;

 private:
  SecretVerification verify_one_time(std::span<const std::uint8_t> secret);
  SecretVerification verify_permanent(std::span<const std::uint8_t> secret);
  SharedOneTimePasswordService one_time_;
  SharedPermanentAccessPasswordService permanent_;
};

}  // namespace velmar::services
