#include "services/host_secret_verifier.hpp"

#include "remote_control/handshake/handshake_transcript.hpp"
#include "support/password_hash.hpp"
#include "support/utf8.hpp"

namespace velmar::services {

namespace {
ProofVerification verdict(SecretVerification v) { return ProofVerification{v, {}}; }
}  // namespace

ProofVerification HostSecretVerifier::verify_proof(std::span<const std::uint8_t> transcript,
                                                   std::span<const std::uint8_t> proof) {
  std::optional<std::uint64_t> renewed;
  auto result = verify_either(transcript, proof, renewed);
  if (guard_) {
    // Told outside the password locks: the guard writes app.db and tells the page. A good proof
    // is the door's to tell: whether it ends the count depends on who sent it.
    if (renewed) guard_->one_time_password_renewed(*renewed);
    if (result.verdict == SecretVerification::Rejected) guard_->record(ProofFailure::WrongProof);
  }
  return result;
}

ProofVerification HostSecretVerifier::verify_either(std::span<const std::uint8_t> transcript,
                                                    std::span<const std::uint8_t> proof,
                                                    std::optional<std::uint64_t>& renewed) {
  if (proof.size() != remote_control::kProveProofBytes) return verdict(SecretVerification::Rejected);
  // The permanent key first: a proof made with it must not count as a wrong one-time password.
  auto permanent = verify_permanent(transcript, proof);
  if (permanent.verdict != SecretVerification::Rejected) return permanent;
  return verify_one_time(transcript, proof, renewed);
}

ProofVerification HostSecretVerifier::verify_permanent(std::span<const std::uint8_t> transcript,
                                                       std::span<const std::uint8_t> proof) {
  if (!permanent_) return verdict(SecretVerification::Rejected);
  auto guard = lock_access_password_state(*permanent_);
  if (!guard) return verdict(SecretVerification::Unavailable);
  const auto& key = **guard;
  if (!key || key->size() != kPermanentKeyBytes) return verdict(SecretVerification::Rejected);
  if (!remote_control::check_prove_proof(key->bytes(), transcript, proof)) return verdict(SecretVerification::Rejected);
  return ProofVerification{SecretVerification::Accepted, key->clone()};
}

ProofVerification HostSecretVerifier::verify_one_time(std::span<const std::uint8_t> transcript,
                                                      std::span<const std::uint8_t> proof,
                                                      std::optional<std::uint64_t>& renewed) {
  if (!one_time_) return verdict(SecretVerification::Rejected);
  auto now = one_time_password_now(one_time_->clock());
  if (!now) return verdict(SecretVerification::Unavailable);
  auto guard = lock_one_time_password_state(*one_time_);
  if (!guard) return verdict(SecretVerification::Unavailable);
  auto& state = **guard;
  const auto clear = [&state] {
    state.current.reset();
    state.view.reset();
    state.failed_attempts = 0;
  };
  if (!state.view || !state.current) return verdict(SecretVerification::Rejected);
  if (state.current->generation != state.view->generation) return verdict(SecretVerification::Rejected);
  if (!support::constant_time_equal(domain::text_bytes(state.current->binding),
                                    domain::text_bytes(one_time_->device_id()))) {
    return verdict(SecretVerification::Rejected);
  }
  if (*now >= state.current->expires_at) {
    clear();
    return verdict(SecretVerification::Rejected);
  }
  if (!support::is_valid_utf8(state.current->digest)) return verdict(SecretVerification::Unavailable);
  auto digest = support::parse_phc_digest(state.current->digest);
  if (!digest || digest->algorithm != "argon2id") return verdict(SecretVerification::Unavailable);
  // The secret of the code shown now, derived as the controller derives it from the typed code;
  // the stored digest must still be that secret's.
  auto secret = derive_one_time_secret(state.view->code(), one_time_->device_id());
  if (!secret) return verdict(SecretVerification::Unavailable);
  if (remote_control::check_prove_proof(secret->bytes(), transcript, proof)) {
    auto matched = support::verify_argon2id_digest(*digest, secret->bytes());
    if (!matched) return verdict(SecretVerification::Unavailable);
    if (*matched) {
      clear();
      return ProofVerification{SecretVerification::Accepted, support::SecretBuffer(secret->bytes())};
    }
  }
  if (state.failed_attempts < 255) ++state.failed_attempts;
  if (state.failed_attempts >= 5) {
    clear();
    // The next code at once: the card would otherwise go on showing the voided one.
    if (auto next = generate_one_time_password(one_time_->device_id(), state, *now, one_time_->random()))
      renewed = next->generation;
  }
  return verdict(SecretVerification::Rejected);
}

}  // namespace velmar::services
