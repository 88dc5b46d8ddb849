#pragma once
// The permanent access password: its rule, the 32-byte key that host and controller derive
// from it, and the host's service that keeps the key in memory and sealed in app.db.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "domain/key_protection.hpp"
#include "platform/secret_protector.hpp"
#include "services/one_time_password.hpp"
#include "support/async.hpp"
#include "support/async_mutex.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::services {

// Starts the salt input of every permanent access key; the same in both programs.
inline constexpr std::string_view kPermanentKeyLabel = "permanent-key salt corvane";
static_assert(kPermanentKeyLabel.size() == 26);
inline constexpr std::size_t kPermanentPasswordMinChars = 8;
inline constexpr std::size_t kPermanentPasswordMaxChars = 64;
inline constexpr std::size_t kPermanentKeyBytes = 32;
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789": the symbols of a 26-character one-time code.
inline constexpr std::string_view kOneTimeCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

class PermanentAccessPasswordError {
 public:
  enum class Kind : std::uint8_t {
    InvalidLength,  // minimum, maximum
    SurroundingWhitespace,
    OneTimePasswordFormat,
    NotConfigured,
    Rejected,
    StateUnavailable,
    InvalidProtectedSecret,
    Derivation,  // text
    Protection,  // KeyProtectionError
  };
  PermanentAccessPasswordError(Kind kind) : kind_(kind) {}  // NOLINT: unit variants convert implicitly
  static PermanentAccessPasswordError invalid_length();
  static PermanentAccessPasswordError derivation(std::string text);
  static PermanentAccessPasswordError protection(domain::KeyProtectionError e);

  Kind kind() const { return kind_; }
  std::uint64_t minimum() const { return minimum_; }
  std::uint64_t maximum() const { return maximum_; }
  const std::string& text() const { return text_; }
  const domain::KeyProtectionError& protection_error() const { return protection_; }
  friend bool operator==(const PermanentAccessPasswordError&, const PermanentAccessPasswordError&) = default;

 private:
  Kind kind_;
  std::uint64_t minimum_ = 0, maximum_ = 0;
  std::string text_;
  domain::KeyProtectionError protection_ = domain::KeyProtectionError::Kind::InvalidBlob;
};

std::string display_message(const PermanentAccessPasswordError& e);
std::string diagnostic_form(const PermanentAccessPasswordError& e);
database::AppError app_error_from_password_error(const PermanentAccessPasswordError& e);

// 8..64 scalars, no surrounding Unicode white space, not a 26-character one-time code.
std::expected<void, PermanentAccessPasswordError> validate_permanent_access_password(std::string_view password);
// The 16 bytes of a 26-symbol one-time code (hyphens ignored, case folded).
std::expected<support::SecretBuffer, OneTimePasswordError> parse_one_time_code(std::string_view text);
// Argon2id of the password with SHA-256(label || context)[0..16] as salt: 32 bytes.
std::expected<support::SecretBuffer, PermanentAccessPasswordError> hash_permanent_access_password(
    std::string_view password, std::string_view context);

class PermanentAccessPasswordService {
 public:
  using Key = std::optional<support::SecretBuffer>;
  explicit PermanentAccessPasswordService(std::string context) : context_(std::move(context)) {}
  const std::string& context() const { return context_; }
  support::Guarded<Key>& key() { return key_; }
  // Serialises set and clear, so that the row and the key always change together.
  support::AsyncMutex& update_lock() { return update_lock_; }

 private:
  std::string context_;
  support::Guarded<Key> key_;
  support::AsyncMutex update_lock_;
};
using SharedPermanentAccessPasswordService = std::shared_ptr<PermanentAccessPasswordService>;

std::expected<support::Guarded<PermanentAccessPasswordService::Key>::Guard, PermanentAccessPasswordError>
lock_access_password_state(PermanentAccessPasswordService& service);

// Derives and seals the key; returns the key and its envelope.
struct SealedPermanentKey {
  support::SecretBuffer key;
  domain::ProtectedEnvelope envelope;
};
std::expected<SealedPermanentKey, PermanentAccessPasswordError> set_permanent_access_password_blocking(
    support::SecretBuffer password, PermanentAccessPasswordService& service,
    const platform::SecretProtector& protector);

// Opens the envelope and installs its 32-byte key.
std::expected<void, PermanentAccessPasswordError> restore_permanent_access_password(
    PermanentAccessPasswordService& service, const platform::SecretProtector& protector,
    std::span<const std::uint8_t> envelope);

std::expected<bool, PermanentAccessPasswordError> permanent_access_password_status(
    PermanentAccessPasswordService& service);
// {"enabled":true} or {"enabled":false}.
std::string serialize_permanent_access_password_status(bool enabled);

// The whole set command, blocking: derive, seal, store row 1, install the derived key; when
// the key cannot be installed the previous row is put back. Run under update_lock().
std::expected<bool, database::AppError> store_permanent_access_password_blocking(
    support::SecretBuffer password, PermanentAccessPasswordService& service, database::Database& db,
    const platform::SecretProtector& protector);
// Deletes row 1, then the key. Run under update_lock().
std::expected<bool, database::AppError> clear_permanent_access_password_blocking(
    PermanentAccessPasswordService& service, database::Database& db);

// The commands' bodies: serialised by the service's update lock, blocking work on the pool.
// The answer is the new `enabled` state.
support::Awaitable<std::expected<bool, database::AppError>> set_permanent_access_password(
    SharedPermanentAccessPasswordService service, std::shared_ptr<database::Database> db,
    const platform::SecretProtector& protector, support::asio::thread_pool& pool, support::SecretBuffer password);
support::Awaitable<std::expected<bool, database::AppError>> clear_permanent_access_password(
    SharedPermanentAccessPasswordService service, std::shared_ptr<database::Database> db,
    support::asio::thread_pool& pool);

// The `input` argument of the set command ({"password": "..."}, nothing else): takes the
// password out of the value and wipes the string that carried it.
std::expected<support::SecretBuffer, database::AppError> take_set_permanent_access_password_input(support::Json& input);
// The same from the argument's JSON text, which is wiped as well.
std::expected<support::SecretBuffer, database::AppError> read_set_permanent_access_password_input(std::string& text);

// Start-up: installs the stored key, if any. Failures only leave the feature off; they are
// logged as warnings and returned as the logged text.
std::expected<bool, std::string> restore_stored_permanent_access_password(PermanentAccessPasswordService& service,
                                                                          database::Database& db,
                                                                          const platform::SecretProtector& protector);

}  // namespace velmar::services
