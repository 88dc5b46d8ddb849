#pragma once
// The host's one-time password: six digits shown to the user, valid for 300 seconds, kept only
// as an Argon2id digest of the 16-byte secret derived from the code and the device id.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/app_error.hpp"
#include "domain/device_trust_error.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/random.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::services {

// Starts the input of every one-time secret; the same on host and controller.
inline constexpr std::string_view kOneTimeSecretLabel = "one-time secret label of corvane v1";
static_assert(kOneTimeSecretLabel.size() == 35);
inline constexpr std::uint64_t kOneTimePasswordLifetimeSeconds = 300;
inline constexpr std::size_t kOneTimeSecretBytes = 16;

// At least 16 bytes; wiped when dropped.
class OneTimeSecret {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend std::expected<OneTimeSecret, domain::DeviceTrustError> one_time_secret_from_bytes(
      std::span<const std::uint8_t>);
  support::SecretBuffer bytes_;
};
std::expected<OneTimeSecret, domain::DeviceTrustError> one_time_secret_from_bytes(std::span<const std::uint8_t> bytes);

// The code shown to the page. Its six digits live in a wiped buffer on the heap: inside a
// short std::string they would sit in the object itself, and every move would leave them behind.
struct OneTimePasswordView {
  support::SecretBuffer password;
  std::uint64_t generation = 0;
  std::uint64_t expires_at = 0;

  OneTimePasswordView() = default;
  OneTimePasswordView(support::SecretBuffer p, std::uint64_t g, std::uint64_t e)
      : password(std::move(p)), generation(g), expires_at(e) {}
  OneTimePasswordView(std::string_view p, std::uint64_t g, std::uint64_t e)
      : password(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())), generation(g), expires_at(e) {}
  OneTimePasswordView(const OneTimePasswordView& o)
      : password(o.password.clone()), generation(o.generation), expires_at(o.expires_at) {}
  OneTimePasswordView(OneTimePasswordView&&) noexcept = default;
  OneTimePasswordView& operator=(const OneTimePasswordView& o) {
    if (this != &o) {
      password = o.password.clone();
      generation = o.generation;
      expires_at = o.expires_at;
    }
    return *this;
  }
  OneTimePasswordView& operator=(OneTimePasswordView&&) noexcept = default;
  std::string_view code() const { return password.view(); }
  friend bool operator==(const OneTimePasswordView& a, const OneTimePasswordView& b) {
    return a.code() == b.code() && a.generation == b.generation && a.expires_at == b.expires_at;
  }
};

struct OneTimePasswordRecord {
  std::string digest;   // Argon2id PHC string of the one-time secret
  std::string binding;  // the device id at generation
  std::uint64_t expires_at = 0;
  std::uint64_t generation = 0;
};

struct OneTimePasswordState {
  std::optional<OneTimePasswordRecord> current;
  std::uint64_t last_generation = 0;
  std::optional<OneTimePasswordView> view;
  std::uint8_t failed_attempts = 0;
};

class OneTimePasswordError {
 public:
  enum class Kind : std::uint8_t { Trust, StateUnavailable, NotIssued, InvalidDisplayFormat, InvalidClock };
  OneTimePasswordError(Kind kind) : kind_(kind) {}  // NOLINT: unit variants convert implicitly
  OneTimePasswordError(domain::DeviceTrustError trust) : kind_(Kind::Trust), trust_(std::move(trust)) {}  // NOLINT
  Kind kind() const { return kind_; }
  // Trust only.
  const domain::DeviceTrustError& trust() const { return trust_; }
  friend bool operator==(const OneTimePasswordError&, const OneTimePasswordError&) = default;

 private:
  Kind kind_;
  domain::DeviceTrustError trust_ = domain::DeviceTrustError::Kind::EmptyTicketBinding;
};

database::AppError app_error_from_one_time_password_error(const OneTimePasswordError& e);

// One per process; shared by the application state and the host's secret verifier.
class OneTimePasswordService {
 public:
  // The clock and random source must outlive the service.
  explicit OneTimePasswordService(std::string device_id, const support::WallClock& clock = support::system_wall_clock(),
                                  support::RandomSource& random = support::system_random())
      : device_id_(std::move(device_id)), clock_(&clock), random_(&random) {}
  OneTimePasswordService(std::string, const support::WallClock&&,
                         support::RandomSource& = support::system_random()) = delete;

  const std::string& device_id() const { return device_id_; }
  const support::WallClock& clock() const { return *clock_; }
  support::RandomSource& random() const { return *random_; }
  support::Guarded<OneTimePasswordState>& state() { return state_; }

 private:
  std::string device_id_;
  const support::WallClock* clock_;
  support::RandomSource* random_;
  support::Guarded<OneTimePasswordState> state_;
};
using SharedOneTimePasswordService = std::shared_ptr<OneTimePasswordService>;

// Whole Unix seconds, or InvalidClock before 1970.
std::expected<std::uint64_t, OneTimePasswordError> one_time_password_now(const support::WallClock& clock);
std::expected<support::Guarded<OneTimePasswordState>::Guard, OneTimePasswordError> lock_one_time_password_state(
    OneTimePasswordService& service);

// The 16 bytes of SHA-256(label || context || ":" || code) for exactly 6 ASCII digits.
std::expected<OneTimeSecret, OneTimePasswordError> derive_one_time_secret(std::string_view code,
                                                                          std::string_view context);

// Issues a new code into the state (the caller holds the lock); on failure the shown code stays.
std::expected<OneTimePasswordView, OneTimePasswordError> generate_one_time_password(std::string_view device_id,
                                                                                    OneTimePasswordState& state,
                                                                                    std::uint64_t now,
                                                                                    support::RandomSource& random);

// The bodies of get_one_time_password and refresh_one_time_password; they run Argon2id and
// belong on the blocking pool.
std::expected<OneTimePasswordView, database::AppError> current_one_time_password_blocking(
    OneTimePasswordService& service);
std::expected<OneTimePasswordView, database::AppError> refresh_one_time_password_blocking(
    OneTimePasswordService& service);

// {"password":"012345","generation":1,"expiresAt":1700000300}; the caller wipes the text.
std::string serialize_one_time_password_view(const OneTimePasswordView& view);
inline OneTimePasswordView clone_one_time_password_view(const OneTimePasswordView& view) { return view; }

}  // namespace velmar::services
