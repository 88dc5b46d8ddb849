/*
 * Picks the check by the secret's length and answers with one of three results. Rejected means the
 * secret does not match or there is nothing valid to match it against; Unavailable means the check
 * itself could not be made. The one-time path also changes shared state: success, expiry or too
 * many wrong tries remove the password.
 */
#include "services/secret_verifier.hpp"

#include <sodium.h>

#include "support/password_hash.hpp"
#include "support/utf8.hpp"

namespace velmar::services {

SecretVerification HostSecretVerifier::verify_password_digest(std::span<const std::uint8_t> secret) {
  return secret.size() == kOneTimeSecretBytes ? verify_one_time(secret) : verify_permanent(secret);
}

SecretVerification HostSecretVerifier::verify_permanent(std::span<const std::uint8_t> secret) {
  if (!permanent_ || secret.size() != kPermanentKeyBytes) return SecretVerification::Rejected;
  auto guard = lock_access_password_state(*permanent_);
  if (!guard) return SecretVerification::Unavailable;
  const auto& key = **guard;
  // crypto_verify_32 reads 32 bytes from each side whatever the spans hold, so both lengths are
  // checked before it.
  if (!key || key->size() != kPermanentKeyBytes) return SecretVerification::Rejected;
  return crypto_verify_32(key->data(), secret.data()) == 0 ? SecretVerification::Accepted : SecretVerification::Rejected;
}

SecretVerification HostSecretVerifier::verify_one_time(std::span<const std::uint8_t> presented) {
  if (!one_time_) return SecretVerification::Rejected;
  auto now = one_time_password_now(one_time_->clock());
  if (!now) return SecretVerification::Unavailable;
  auto secret = one_time_secret_from_bytes(presented);  // wiped when this check ends
  if (!secret) return SecretVerification::Rejected;
  // Held until the return, so that comparing, counting and clearing are one step and two callers
  // cannot both use up the same password.
  auto guard = lock_one_time_password_state(*one_time_);
  if (!guard) return SecretVerification::Unavailable;
  auto& state = **guard;
  const auto clear = [&state] {
    state.current.reset();
    state.view.reset();
    state.failed_attempts = 0;
  };
  if (!state.view || !state.current) return SecretVerification::Rejected;
  if (state.current->generation != state.view->generation) return SecretVerification::Rejected;
  if (!support::constant_time_equal(remote_control::text_bytes(state.current->binding),
                                    remote_control::text_bytes(one_time_->device_id()))) {
    return SecretVerification::Rejected;
  }
  // The expiry instant itself counts as expired.
  if (*now >= state.current->expires_at) {
    clear();
    return SecretVerification::Rejected;
  }
  if (!support::is_valid_utf8(state.current->digest)) return SecretVerification::Unavailable;
  auto digest = support::parse_phc_digest(state.current->digest);
  if (!digest || digest->algorithm != "argon2id") return SecretVerification::Unavailable;
  auto matched = support::verify_argon2id_digest(*digest, secret->bytes());
  if (!matched) return SecretVerification::Unavailable;
  // A match consumes the password: presenting it again finds no current one and is rejected.
  if (*matched) {
    clear();
    return SecretVerification::Accepted;
  }
  // Only a digest mismatch counts as a try; the fifth removes the password, so even the right
  // secret is rejected afterwards.
  if (state.failed_attempts < 255) ++state.failed_attempts;
  if (state.failed_attempts >= 5) clear();
  return SecretVerification::Rejected;
}

}  // namespace velmar::services
