#pragma once
// The host's check of the access proof a controller presents: made with the permanent access
// key, or with the secret of the one-time password shown now (which it then spends). Each
// outcome goes to the host's count of failed proofs; a one-time code voided by wrong tries is
// replaced at once, so that the card never shows a code that cannot work.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "remote_control/handshake/secret_verifier.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "services/proof_failure_guard.hpp"

namespace velmar::services {

using remote_control::ProofVerification;
using remote_control::SecretVerification;

class HostSecretVerifier final : public remote_control::SecretVerifier {
 public:
  // Without a guard nothing counts the failures.
  HostSecretVerifier(SharedOneTimePasswordService one_time, SharedPermanentAccessPasswordService permanent,
                     SharedProofFailureGuard guard = nullptr)
      : one_time_(std::move(one_time)), permanent_(std::move(permanent)), guard_(std::move(guard)) {}
  ProofVerification verify_proof(std::span<const std::uint8_t> transcript,
                                 std::span<const std::uint8_t> proof) override;

 private:
  ProofVerification verify_either(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> proof,
                                  std::optional<std::uint64_t>& renewed);
  // `renewed`: the generation of the code that replaced one voided here.
  ProofVerification verify_one_time(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> proof,
                                    std::optional<std::uint64_t>& renewed);
  ProofVerification verify_permanent(std::span<const std::uint8_t> transcript, std::span<const std::uint8_t> proof);
  SharedOneTimePasswordService one_time_;
  SharedPermanentAccessPasswordService permanent_;
  SharedProofFailureGuard guard_;
};

}  // namespace velmar::services
