/*
 * Issues the short-lived six-digit code and hands it out. A request reads the clock, takes the
 * state lock and, under it, returns the code still shown or makes a new one: digits are drawn, a
 * secret bound to the device id is derived from them, and its Argon2id digest goes into the state
 * next to the view. Inside, failures are OneTimePasswordError values; the two blocking entry
 * points turn them into AppError through with_state.
 */
#include "services/one_time_password.hpp"

#include <array>
#include <limits>

#include <sodium.h>

#include "support/password_hash.hpp"
#include "support/unix_time.hpp"
#include "support/utf8.hpp"

namespace velmar::services {

using database::AppError;
using domain::DeviceTrustError;

// Sixteen bytes is a minimum, not an exact size: longer input is accepted whole, shorter input is
// refused before a secret exists.
std::expected<OneTimeSecret, domain::DeviceTrustError> one_time_secret_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kOneTimeSecretBytes)
    return std::unexpected(domain::DeviceTrustError::one_time_key_too_short(kOneTimeSecretBytes));
  OneTimeSecret secret;
  secret.bytes_ = support::SecretBuffer(bytes);
  return secret;
}

AppError app_error_from_one_time_password_error(const OneTimePasswordError& e) {
  using K = OneTimePasswordError::Kind;
  switch (e.kind()) {
    case K::Trust:
      return AppError::invalid_input("一次性密码操作失败: " + domain::display_message(e.trust()));
    case K::StateUnavailable:
      return AppError::custom("一次性密码状态不可用");
    case K::NotIssued:
      return AppError::not_found("一次性密码");
    case K::InvalidDisplayFormat:
      return AppError::invalid_input("一次性密码显示格式无效");
    case K::InvalidClock:
      return AppError::custom("系统时钟无效");
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is left out.
  return AppError::custom("一次性密码状态不可用");
}

std::expected<std::uint64_t, OneTimePasswordError> one_time_password_now(const support::WallClock& clock) {
  auto now = support::unix_seconds(clock);
  if (!now) return std::unexpected(OneTimePasswordError::Kind::InvalidClock);
  return *now;
}

std::expected<support::Guarded<OneTimePasswordState>::Guard, OneTimePasswordError> lock_one_time_password_state(
    OneTimePasswordService& service) {
  auto guard = service.state().lock();
  if (!guard) return std::unexpected(OneTimePasswordError::Kind::StateUnavailable);
  return std::move(*guard);
}

std::expected<OneTimeSecret, OneTimePasswordError> derive_one_time_secret(std::string_view code,
                                                                          std::string_view context) {
  if (code.size() != 6) return std::unexpected(OneTimePasswordError::Kind::InvalidDisplayFormat);
  for (char c : code) {
    if (c < '0' || c > '9') return std::unexpected(OneTimePasswordError::Kind::InvalidDisplayFormat);
  }
  support::SecretBuffer input;
  input.append(domain::text_bytes(kOneTimeSecretLabel));
  input.append(domain::text_bytes(context));
  // The code is fixed at six digits, so the colon before it always marks where the context ends,
  // even if the context contains colons itself.
  input.append(domain::text_bytes(":"));
  input.append(domain::text_bytes(code));
  support::SecretBuffer digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  // The SHA-256 digest has 32 bytes and the first 16 are kept, which is just the minimum
  // one_time_secret_from_bytes accepts.
  auto secret = one_time_secret_from_bytes(digest.bytes().first(kOneTimeSecretBytes));
  if (!secret) return std::unexpected(OneTimePasswordError(secret.error()));
  return std::move(*secret);
}

namespace {

// Reads four random bytes as a little-endian number and keeps its last six decimal digits. They
// are filled in from the right, so leading zeros stay: 1000042 leaves 42 and becomes 000042.
support::SecretBuffer draw_code(support::RandomSource& random) {
  std::array<std::uint8_t, 4> raw{};
  random.fill(raw);
  const std::uint32_t value = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 8) |
                              (static_cast<std::uint32_t>(raw[2]) << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
  support::wipe_bytes(raw.data(), raw.size());
  support::SecretBuffer code(6);
  std::uint32_t rest = value % 1'000'000;
  for (int i = 5; i >= 0; --i) {
    code.data()[i] = static_cast<std::uint8_t>('0' + rest % 10);
    rest /= 10;
  }
  return code;
}

}  // namespace

std::expected<OneTimePasswordView, OneTimePasswordError> generate_one_time_password(std::string_view device_id,
                                                                                    OneTimePasswordState& state,
                                                                                    std::uint64_t now,
                                                                                    support::RandomSource& random) {
  support::SecretBuffer code = draw_code(random);
  // Draws again until the code differs from the one shown, so a refresh always changes what the
  // user sees. Without a view there is nothing to compare with and the first draw stands.
  while (state.view && support::constant_time_equal(code.bytes(), state.view->password.bytes()))
    code = draw_code(random);
  OneTimePasswordView fresh(std::move(code), 0, 0);
  auto secret = derive_one_time_secret(fresh.code(), device_id);
  if (!secret) return std::unexpected(secret.error());

  std::string binding(device_id);
  if (!support::is_valid_utf8(binding) || support::trim_unicode_white_space(binding).empty()) {
    return std::unexpected(domain::DeviceTrustError(domain::DeviceTrustError::Kind::EmptyTicketBinding));
  }
  // Keeps now + 300 from wrapping round to a small expiry. This check and the ones before it run
  // before the counter moves, so a failure up to here leaves the state untouched.
  if (now > std::numeric_limits<std::uint64_t>::max() - kOneTimePasswordLifetimeSeconds) {
    return std::unexpected(domain::DeviceTrustError(domain::DeviceTrustError::Kind::InvalidOneTimeKeyLifetime));
  }
  // The counter stops at its maximum instead of wrapping to 0, so a generation number is not given
  // out twice from the same state.
  if (state.last_generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(domain::DeviceTrustError(domain::DeviceTrustError::Kind::AuthorizationVersionOverflow));
  }
  const std::uint64_t generation = ++state.last_generation;  // spent even if hashing fails

  std::array<std::uint8_t, support::kArgon2SaltBytes> salt{};
  random.fill(salt);
  auto digest = support::argon2id_phc_digest(secret->bytes(), salt);
  if (!digest) return std::unexpected(domain::DeviceTrustError::key_digester(digest.error()));

  // From here on nothing returns an error, so record, view and attempt count change together. The
  // view gets its own clone of the digits, and the count of failed attempts starts over with the
  // new code.
  const std::uint64_t expires_at = now + kOneTimePasswordLifetimeSeconds;
  fresh.generation = generation;
  fresh.expires_at = expires_at;
  state.current = OneTimePasswordRecord{std::move(*digest), std::move(binding), expires_at, generation};
  state.view = fresh;
  state.failed_attempts = 0;
  return fresh;
}

namespace {

// Runs body under the state lock with a time read just before the lock was taken. The guard lives
// until the return, so a body that hashes keeps other users of the state waiting for that long.
template <typename Body>
std::expected<OneTimePasswordView, AppError> with_state(OneTimePasswordService& service, Body body) {
  auto now = one_time_password_now(service.clock());
  if (!now) return std::unexpected(app_error_from_one_time_password_error(now.error()));
  auto guard = lock_one_time_password_state(service);
  if (!guard) return std::unexpected(app_error_from_one_time_password_error(guard.error()));
  auto view = body(**guard, *now);
  if (!view) return std::unexpected(app_error_from_one_time_password_error(view.error()));
  return std::move(*view);
}

}  // namespace

std::expected<OneTimePasswordView, AppError> current_one_time_password_blocking(OneTimePasswordService& service) {
  return with_state(
      service,
      [&](OneTimePasswordState& state, std::uint64_t now) -> std::expected<OneTimePasswordView, OneTimePasswordError> {
        // The expiry second itself no longer counts: a code issued at 1700000000 expires at
        // 1700000300, is returned again at 1700000299 and is replaced at 1700000300.
        if (state.view && now < state.view->expires_at) return *state.view;
        // The expired code is dropped before the new one is made, so if generation fails, no code
        // is left instead of a stale one.
        state.current.reset();
        state.view.reset();
        return generate_one_time_password(service.device_id(), state, now, service.random());
      });
}

std::expected<OneTimePasswordView, AppError> refresh_one_time_password_blocking(OneTimePasswordService& service) {
  // The old view is left in place on purpose: generation compares the new digits with it, and it
  // stays valid if generation fails.
  return with_state(service, [&](OneTimePasswordState& state, std::uint64_t now) {
    return generate_one_time_password(service.device_id(), state, now, service.random());
  });
}

std::string serialize_one_time_password_view(const OneTimePasswordView& view) {
  // Built in one buffer so that no temporary copy of the code is left unwiped.
  std::string out;
  // The longest text is 88 bytes, with both numbers at 20 digits, so the string never grows;
  // growing would free a block that still holds the code.
  out.reserve(96);
  out += "{\"password\":\"";
  out += view.code();  // always six ASCII digits: nothing to escape
  out += "\",\"generation\":";
  out += std::to_string(view.generation);
  out += ",\"expiresAt\":";
  out += std::to_string(view.expires_at);
  out += "}";
  return out;
}

}  // namespace velmar::services
