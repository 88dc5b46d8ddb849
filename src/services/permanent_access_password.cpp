/*
 * Manages the long-term access password, which exists as a derived key in memory and as a
 * protected envelope in the single table row with id 1. Setting it validates the text, derives the
 * key with Argon2id, seals it, writes the row and then installs the key; clearing deletes the row
 * and then empties the key. At start the row is read, checked, opened and installed. The two
 * coroutines take the service's update lock around the blocking work, so that row and key change
 * as a pair.
 */
#include "services/permanent_access_password.hpp"

#include <sodium.h>

#include "support/diagnostic.hpp"
#include "support/log.hpp"
#include "support/password_hash.hpp"
#include "support/utf8.hpp"

namespace velmar::services {

using database::AppError;
using domain::KeyProtectionError;
using PAPE = PermanentAccessPasswordError;

// The limits travel inside the error, so the message and the diagnostic text print the same
// numbers the check used.
PAPE PAPE::invalid_length() {
  PAPE e(Kind::InvalidLength);
  e.minimum_ = kPermanentPasswordMinChars;
  e.maximum_ = kPermanentPasswordMaxChars;
  return e;
}

PAPE PAPE::derivation(std::string text) {
  PAPE e(Kind::Derivation);
  e.text_ = std::move(text);
  return e;
}

PAPE PAPE::protection(domain::KeyProtectionError inner) {
  PAPE e(Kind::Protection);
  e.protection_ = inner;
  return e;
}

std::string display_message(const PAPE& e) {
  using K = PAPE::Kind;
  switch (e.kind()) {
    case K::InvalidLength:
      return "长期密码长度必须为 " + std::to_string(e.minimum()) + " 到 " + std::to_string(e.maximum()) + " 个字符";
    case K::SurroundingWhitespace:
      return "长期密码首尾不能包含空格";
    case K::OneTimePasswordFormat:
      return "长期密码不能使用临时验证码的格式";
    case K::NotConfigured:
      return "长期密码尚未设置";
    case K::Rejected:
      return "长期密码不正确";
    case K::StateUnavailable:
      return "长期密码状态不可用";
    case K::InvalidProtectedSecret:
      return "长期密码密文内容无效";
    case K::Derivation:
      return "长期密码派生失败: " + e.text();
    case K::Protection:
      return "长期密码系统保护失败: " + domain::display_message(e.protection_error());
  }
  return "";
}

// Spells each kind as its enumerator name and adds the payload where there is one: both limits for
// InvalidLength, the text for Derivation, the inner error for Protection.
std::string diagnostic_form(const PAPE& e) {
  using K = PAPE::Kind;
  switch (e.kind()) {
    case K::InvalidLength:
      return support::diag_record(
          "InvalidLength", {{"minimum", support::diag_int(e.minimum())}, {"maximum", support::diag_int(e.maximum())}});
    case K::SurroundingWhitespace:
      return "SurroundingWhitespace";
    case K::OneTimePasswordFormat:
      return "OneTimePasswordFormat";
    case K::NotConfigured:
      return "NotConfigured";
    case K::Rejected:
      return "Rejected";
    case K::StateUnavailable:
      return "StateUnavailable";
    case K::InvalidProtectedSecret:
      return "InvalidProtectedSecret";
    case K::Derivation:
      return support::diag_tuple("Derivation", support::diag_text(e.text()));
    case K::Protection:
      return support::diag_tuple("Protection", domain::diagnostic_form(e.protection_error()));
  }
  return "";
}

// Broken password rules become invalid input, because another password can cure them. For
// NotConfigured only the name of the missing thing is passed on, not the full sentence. Everything
// else keeps its display text as a custom error.
AppError app_error_from_password_error(const PAPE& e) {
  using K = PAPE::Kind;
  switch (e.kind()) {
    case K::InvalidLength:
    case K::SurroundingWhitespace:
    case K::OneTimePasswordFormat:
      return AppError::invalid_input(display_message(e));
    case K::NotConfigured:
      return AppError::not_found("长期密码");
    default:
      return AppError::custom(display_message(e));
  }
}

// Reads 26 symbols of five bits each into 16 bytes. Dashes are skipped wherever they stand and
// lower case counts as upper case, so one code has many accepted spellings. A wrong count, a
// symbol outside the alphabet or leftover bits that are not zero give the same
// InvalidDisplayFormat.
std::expected<support::SecretBuffer, OneTimePasswordError> parse_one_time_code(std::string_view text) {
  const auto fail = std::unexpected(OneTimePasswordError(OneTimePasswordError::Kind::InvalidDisplayFormat));
  support::SecretBuffer symbols;
  for (char c : text) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (symbols.size() == 26) return fail;  // longer than a code: no need to collect more
    const std::uint8_t b = static_cast<std::uint8_t>(c);
    symbols.append(std::span(&b, 1));
  }
  if (symbols.size() != 26) return fail;
  support::SecretBuffer out(16);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    const auto at = kOneTimeCodeAlphabet.find(static_cast<char>(symbols.data()[i]));
    if (at == std::string_view::npos) return fail;
    acc = (acc << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    // The first symbol leaves 5 bits waiting; the second makes 10, so one byte is written and 2
    // bits stay. Eight symbols fill exactly five bytes. All 26 symbols cause 16 writes, so o never
    // runs past the buffer.
    if (bits >= 8) {
      bits -= 8;
      out.data()[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;  // only the bits not yet written
    }
  }
  // 130 bits carry 128: the last two must be zero.
  if (o != 16 || bits != 2 || acc != 0) return fail;
  return out;
}

std::expected<void, PAPE> validate_permanent_access_password(std::string_view password) {
  // Must come first, since trimming and counting below work on characters. Malformed UTF-8 is
  // reported as a length error, as there is no kind of its own for it.
  if (!support::is_valid_utf8(password)) return std::unexpected(PAPE::invalid_length());
  // Trimming shortens the text only when white space stands at an end, so comparing sizes is
  // enough. Spaces between words are allowed.
  if (support::trim_unicode_white_space(password).size() != password.size()) {
    return std::unexpected(PAPE(PAPE::Kind::SurroundingWhitespace));
  }
  // The limits apply to Unicode scalar values, not bytes: six Chinese characters of three bytes
  // each count as 6, not 18.
  const auto chars = support::utf8_scalar_count(password).value_or(0);
  if (chars < kPermanentPasswordMinChars || chars > kPermanentPasswordMaxChars) {
    return std::unexpected(PAPE::invalid_length());
  }
  // Success of the parser is the failure here: a password that reads as a 26-symbol code is
  // refused, also when written with dashes or in lower case.
  if (parse_one_time_code(password)) return std::unexpected(PAPE(PAPE::Kind::OneTimePasswordFormat));
  return {};
}

std::expected<support::SecretBuffer, PAPE> hash_permanent_access_password(std::string_view password,
                                                                          std::string_view context) {
  if (auto rule = validate_permanent_access_password(password); !rule) return std::unexpected(rule.error());
  // The Argon2id salt is not random but the start of SHA-256 over the label and the context. The
  // same password and context therefore give the same key each time and no salt has to be stored;
  // changing either part makes an unchanged password derive a different key.
  std::vector<std::uint8_t> salt_input(kPermanentKeyLabel.begin(), kPermanentKeyLabel.end());
  salt_input.insert(salt_input.end(), context.begin(), context.end());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), salt_input.data(), salt_input.size());
  support::SecretBuffer key(kPermanentKeyBytes);
  auto hashed = support::argon2id_hash(key.bytes(), domain::text_bytes(password),
                                       std::span(digest).first(support::kArgon2SaltBytes));
  if (!hashed) return std::unexpected(PAPE::derivation(hashed.error()));
  return key;
}

// Turns a failed lock into StateUnavailable, so callers handle one error type. What the guard
// gives access to is an optional key, and an empty one means that no password is set.
std::expected<support::Guarded<PermanentAccessPasswordService::Key>::Guard, PAPE> lock_access_password_state(
    PermanentAccessPasswordService& service) {
  auto guard = service.key().lock();
  if (!guard) return std::unexpected(PAPE(PAPE::Kind::StateUnavailable));
  return std::move(*guard);
}

// Installs nothing, whatever its name suggests: it derives the key, seals it and returns both, and
// store_permanent_access_password_blocking writes the row and sets the key in the service.
std::expected<SealedPermanentKey, PAPE> set_permanent_access_password_blocking(
    support::SecretBuffer password, PermanentAccessPasswordService& service,
    const platform::SecretProtector& protector) {
  auto key = hash_permanent_access_password(password.view(), service.context());
  // Cleared before the result is looked at, so the plain password is gone on the failure path too.
  password.clear();
  if (!key) return std::unexpected(key.error());
  auto envelope = domain::protect_sensitive_config(protector, key->bytes());
  if (!envelope) return std::unexpected(PAPE::protection(envelope.error()));
  return SealedPermanentKey{std::move(*key), std::move(*envelope)};
}

std::expected<void, PAPE> restore_permanent_access_password(PermanentAccessPasswordService& service,
                                                            const platform::SecretProtector& protector,
                                                            std::span<const std::uint8_t> envelope) {
  auto plain = domain::unprotect_secret(protector, envelope);
  if (!plain) return std::unexpected(PAPE::protection(plain.error()));
  // A wrong size means the envelope opened but does not hold a key of this kind. This is checked
  // before the lock is taken, so a bad row leaves the key in memory as it was.
  if (plain->size() != kPermanentKeyBytes) return std::unexpected(PAPE(PAPE::Kind::InvalidProtectedSecret));
  auto guard = lock_access_password_state(service);
  if (!guard) return std::unexpected(guard.error());
  **guard = std::move(*plain);  // the previous key is wiped by its buffer
  return {};
}

std::expected<bool, PAPE> permanent_access_password_status(PermanentAccessPasswordService& service) {
  auto guard = lock_access_password_state(service);
  if (!guard) return std::unexpected(guard.error());
  return (*guard)->has_value();
}

std::string serialize_permanent_access_password_status(bool enabled) {
  return enabled ? "{\"enabled\":true}" : "{\"enabled\":false}";
}

namespace {

// A row copied out of the statement, so it can be written back later. The version is also the
// first byte of the envelope; see replace_row.
struct StoredRow {
  std::int64_t protection_version = 0;
  std::vector<std::uint8_t> envelope;
};

// Has three outcomes: an error when the query fails, an empty optional when there is no row, and
// otherwise the row. Callers must test both layers.
std::expected<std::optional<StoredRow>, AppError> read_row(database::Connection& conn) {
  auto stmt = conn.prepare("SELECT protection_version, protected_secret FROM remote_access_password WHERE id = 1");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(AppError::database(row.error()));
  if (!*row) return std::optional<StoredRow>{};
  return std::optional<StoredRow>(StoredRow{stmt->column_int64(0), stmt->column_blob(1)});
}

std::expected<void, AppError> write_row(database::Connection& conn, std::int64_t version,
                                        std::span<const std::uint8_t> envelope) {
  // Insert and update in one statement: the fixed id 1 makes a second password replace the first
  // instead of adding a row. The update time is set on each write.
  auto stmt = conn.prepare(
      "INSERT INTO remote_access_password (id, protection_version, protected_secret, updated_at) "
      "VALUES (1, ?1, ?2, datetime('now', 'localtime')) "
      "ON CONFLICT(id) DO UPDATE SET protection_version = excluded.protection_version, "
      "protected_secret = excluded.protected_secret, updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::expected<void, database::SqliteError> b = stmt->bind_int64(1, version);
  if (b) b = stmt->bind_blob(2, envelope);
  if (!b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

// Deleting when there is no row is a success as well, so clearing twice does no harm.
std::expected<void, AppError> delete_row(database::Connection& conn) {
  if (auto r = conn.execute("DELETE FROM remote_access_password WHERE id = 1"); !r) {
    return std::unexpected(AppError::database(r.error()));
  }
  return {};
}

// Writes the new row and gives back the one it replaced.
std::expected<std::optional<StoredRow>, AppError> replace_row(database::Database& db,
                                                              const domain::ProtectedEnvelope& envelope) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // BEGIN IMMEDIATE takes SQLite's write lock before the read, so no other connection can change
  // the row between reading the old one and writing the new one.
  if (auto r = (*conn)->execute("BEGIN IMMEDIATE"); !r) return std::unexpected(AppError::database(r.error()));
  auto previous = read_row(**conn);
  // The envelope's first byte is stored as its protection version. If the old row could not be
  // read, nothing is written and the read error goes on to the rollback below.
  std::expected<void, AppError> written =
      previous ? write_row(**conn, envelope.at(0), envelope) : std::unexpected(previous.error());
  if (written) {
    // A failed COMMIT can leave the transaction open, so it is treated like a failed write and
    // rolled back; otherwise the next BEGIN on this connection would fail.
    if (auto r = (*conn)->execute("COMMIT"); !r) written = std::unexpected(AppError::database(r.error()));
  }
  if (!written) {
    (void)(*conn)->execute("ROLLBACK");
    return std::unexpected(written.error());
  }
  return previous;
}

}  // namespace

// Derives and seals first, writes the row second and installs the key last, so a password that
// breaks a rule or cannot be sealed touches neither table nor memory. True means that long-term
// access is now enabled.
std::expected<bool, AppError> store_permanent_access_password_blocking(support::SecretBuffer password,
                                                                       PermanentAccessPasswordService& service,
                                                                       database::Database& db,
                                                                       const platform::SecretProtector& protector) {
  auto sealed = set_permanent_access_password_blocking(std::move(password), service, protector);
  if (!sealed) return std::unexpected(app_error_from_password_error(sealed.error()));
  // A key that could never be installed must not reach the table either.
  if (auto probe = lock_access_password_state(service); !probe) {
    return std::unexpected(app_error_from_password_error(probe.error()));
  }
  // The probe's guard ended with its if statement, so the key lock is not held during the database
  // work and taking it again below can still fail. The replaced row is kept for that case.
  auto previous = replace_row(db, sealed->envelope);
  if (!previous) return std::unexpected(previous.error());
  // The key derived above is installed as it is: opening the envelope again could fail and
  // leave a row that only the next start would honour.
  if (auto guard = lock_access_password_state(service); guard) {
    **guard = std::move(sealed->key);
    return true;
  }
  // Put the table back as it was so that memory and row agree.
  if (auto conn = db.lock(); conn) {
    // Restores the earlier row, or deletes the new one if there was none before. Results are
    // ignored because the caller is told about the unavailable state either way. A row written
    // back gets the current time as its update time.
    if (*previous)
      (void)write_row(**conn, (*previous)->protection_version, (*previous)->envelope);
    else
      (void)delete_row(**conn);
  }
  return std::unexpected(app_error_from_password_error(PAPE(PAPE::Kind::StateUnavailable)));
}

std::expected<bool, AppError> clear_permanent_access_password_blocking(PermanentAccessPasswordService& service,
                                                                       database::Database& db) {
  {
    // The row goes first: if the delete fails, the key in memory stays and both still agree. The
    // block ends the database lock before the key lock is taken, so the two are not held together
    // here.
    auto conn = db.lock();
    if (!conn) return std::unexpected(AppError::poisoned());
    if (auto r = delete_row(**conn); !r) return std::unexpected(r.error());
  }
  auto guard = lock_access_password_state(service);
  if (!guard) return std::unexpected(app_error_from_password_error(guard.error()));
  (*guard)->reset();
  // The value is the new enabled state, not a sign of failure.
  return false;
}

support::Awaitable<std::expected<bool, AppError>> set_permanent_access_password(
    SharedPermanentAccessPasswordService service, std::shared_ptr<database::Database> db,
    const platform::SecretProtector& protector, support::asio::thread_pool& pool, support::SecretBuffer password) {
  // Held until the coroutine ends, across the wait for the pool. Without it, two updates could
  // overlap, with one leaving its row and the other its key.
  auto held = co_await service->update_lock().lock();
  // The lambda borrows the coroutine's own parameters by reference, so the job has to be awaited
  // here and must not be detached. The two shared pointers keep service and database alive
  // meanwhile; protector and pool must be kept alive by the caller.
  auto result = co_await support::run_blocking(
      pool, [&] { return store_permanent_access_password_blocking(std::move(password), *service, *db, protector); });
  // Two results are nested: the outer error says the background job itself failed, the inner one
  // is the answer of the store.
  if (!result) co_return std::unexpected(AppError::custom("长期密码后台任务失败: " + diagnostic_form(result.error())));
  co_return std::move(*result);
}

support::Awaitable<std::expected<bool, AppError>> clear_permanent_access_password(
    SharedPermanentAccessPasswordService service, std::shared_ptr<database::Database> db,
    support::asio::thread_pool& pool) {
  // The same lock as for setting, so a clear cannot slip in between another call's row write and
  // key install.
  auto held = co_await service->update_lock().lock();
  auto result =
      co_await support::run_blocking(pool, [&] { return clear_permanent_access_password_blocking(*service, *db); });
  if (!result) co_return std::unexpected(AppError::custom("长期密码后台任务失败: " + diagnostic_form(result.error())));
  co_return std::move(*result);
}

// Accepts an object with the one string field password and nothing else. Unknown fields are looked
// for first, so an object with only a wrong name is reported as an unknown field, not as a missing
// password.
std::expected<support::SecretBuffer, AppError> take_set_permanent_access_password_input(support::Json& input) {
  if (!input.is_object()) {
    return std::unexpected(AppError::json({"invalid type: " + std::string(support::json_type_name(input)) +
                                           ", expected struct SetPermanentAccessPasswordInput"}));
  }
  for (auto it = input.begin(); it != input.end(); ++it) {
    if (it.key() != "password") return std::unexpected(AppError::json({"unknown field `" + it.key() + "`"}));
  }
  auto field = input.find("password");
  if (field == input.end()) return std::unexpected(AppError::json({"missing field `password`"}));
  if (!field->is_string()) {
    return std::unexpected(AppError::json(
        {"invalid type: " + std::string(support::json_type_name(*field)) + ", expected a string for `password`"}));
  }
  // The string is passed by reference from inside the Json tree, so no further copy of the
  // password is made here. This is why input is not const.
  return support::SecretBuffer::take_string(field->get_ref<std::string&>());
}

std::expected<support::SecretBuffer, AppError> read_set_permanent_access_password_input(std::string& text) {
  auto parsed = support::parse_json_strict(text);
  // Wiped before the parse result is checked, so malformed text is cleared as well. The caller's
  // string is no longer usable afterwards.
  support::wipe_string(text);
  if (!parsed) return std::unexpected(AppError::json(parsed.error()));
  return take_set_permanent_access_password_input(*parsed);
}

// True means a key was installed, false that no password is stored. Each failure is logged as a
// warning and returned as the same text.
std::expected<bool, std::string> restore_stored_permanent_access_password(PermanentAccessPasswordService& service,
                                                                          database::Database& db,
                                                                          const platform::SecretProtector& protector) {
  auto log = support::logger("velmar_lib::state");
  // Starts out as the poisoned error, so a database lock that fails needs no branch of its own and
  // is reported with the read errors below.
  std::expected<std::optional<StoredRow>, AppError> row = std::unexpected(AppError::poisoned());
  if (auto conn = db.lock(); conn) row = read_row(**conn);
  if (row && *row) {
    // The envelope is checked before the protector sees it. A bad one replaces the row with an
    // error, which sends it through the same report as a failed read.
    if (auto checked = domain::validate_protected_envelope((*row)->envelope); !checked) {
      row = std::unexpected(AppError::custom("长期密码密文无效: " + domain::display_message(checked.error())));
    }
  }
  if (!row) {
    std::string text = "长期密码密文读取失败，长期访问保持关闭: " + display_message(row.error());
    log->warn("{}", text);
    return std::unexpected(std::move(text));
  }
  if (!*row) return false;
  // The database lock was released right after the read, so opening the envelope does not hold up
  // other database work.
  if (auto restored = restore_permanent_access_password(service, protector, (*row)->envelope); !restored) {
    std::string text = "长期密码恢复失败，长期访问保持关闭: " + display_message(restored.error());
    log->warn("{}", text);
    return std::unexpected(std::move(text));
  }
  return true;
}

}  // namespace velmar::services
