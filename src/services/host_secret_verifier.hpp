#pragma once
// The host's check of the access proof a controller presents: made with the permanent access
// key, or with the secret of the one-time password shown now (which it then spends).

#include <cstdint>
#include <memory>
#include <span>

#include "remote_control/handshake/secret_verifier.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"

namespace velmar::services {

using remote_control::ProofVerification;
using remote_control::SecretVerification;

class HostSecretVerifier final : public remote_control::SecretVerifier {
 public:
  HostSecretVerifier(SharedOneTimePasswordService one_time, SharedPermanentAccessPasswordService permanent)
      : one_time_(std::move(one_time)), permanent_(std::move(permanent)) {}
  ProofVerification verify_proof(std::span<const std::uint8_t> transcript,
                                 std::span<const std::uint8_t> proof) override;

 private:
  ProofVerification verify_one_time(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> proof);
  ProofVerification verify_permanent(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> proof);
  SharedOneTimePasswordService one_time_;
  SharedPermanentAccessPasswordService permanent_;
};

}  // namespace velmar::services
