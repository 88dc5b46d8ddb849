// How fast a host can answer handshakes: the cost of one Argon2id digest of a one-time
// secret (m=19456 KiB, t=2, p=1) and of one device signature verification.

#include <array>
#include <cstdio>
#include <vector>

#include "domain/device_signature.hpp"
#include "rounds.hpp"
#include "support/password_hash.hpp"

namespace {

template <typename F>
double median_ms(int rounds, F f) {
  return velmar::bench::time_rounds(rounds, f).median_ms;
}

}  // namespace

int main() {
  using namespace velmar;
  const std::array<std::uint8_t, 16> secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 16> salt{};
  salt.fill(0x5A);
  bool ok = true;
  const double argon = median_ms(9, [&] { ok = ok && support::argon2id_phc_digest(secret, salt).has_value(); });

  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto key = domain::DeviceSigningKey::from_seed(seed).value();
  const std::vector<std::uint8_t> transcript(600, 0x42);  // about the size of a handshake transcript
  const auto signature =
      domain::sign_device_message(key, domain::DeviceSignaturePurpose::ChallengeResponse, transcript).value();
  const auto pub = key.device_public_key();
  const double sign = median_ms(201, [&] {
    ok = ok &&
         domain::sign_device_message(key, domain::DeviceSignaturePurpose::ChallengeResponse, transcript).has_value();
  });
  const double verify = median_ms(201, [&] {
    ok = ok &&
         domain::verify_device_signature(pub, domain::DeviceSignaturePurpose::ChallengeResponse, transcript, signature)
             .has_value();
  });
  std::printf("argon2id digest (m=19456 KiB, t=2, p=1): %.2f ms (median of 9)\n", argon);
  std::printf("device signature verification (600-byte data): %.3f ms (median of 201)\n", verify);
  std::printf("device signature (600-byte data): %.3f ms (median of 201)\n", sign);
  return ok ? 0 : 1;
}
