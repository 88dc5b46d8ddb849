/*
 * Stores favorite devices, keyed by device code, each with an optional access password that is
 * sealed before it reaches the database. Writers check and normalise their input first, seal the
 * password, then run one statement under the database lock. Adding and updating finish by reading
 * the row back, so the caller sees what was stored. Resolving a favorite unseals its password and
 * records the time of use. The lock is taken separately for each statement, and the helpers that
 * take it must be called without holding it.
 */
#include "database/favorite_devices.hpp"

#include <algorithm>

#include "database/integer_columns.hpp"
#include "domain/device_code.hpp"
#include "support/utf8.hpp"

namespace velmar::database {

using domain::KeyProtectionError;
using domain::ProtectedEnvelope;

namespace {

constexpr std::string_view kNotFound = "常用设备";
// read_favorite_row reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kSelectColumns =
    "SELECT device_code, display_name, platform, created_at, last_used_at, protected_password FROM favorite_devices";

// The select with a clause after it, appended into reserved room: GCC 12 takes the temporary
// of `std::string + literal` for a full small-string buffer and warns (-Warray-bounds, its bug
// 105651).
std::string select_columns_with(std::string_view clause) {
  std::string sql;
  sql.reserve(kSelectColumns.size() + 1 + clause.size());
  sql.append(kSelectColumns).append(" ").append(clause);
  return sql;
}

// Converts the current row of a select made with kSelectColumns; step must have returned a row
// before. The first column that does not convert fails the whole row.
std::expected<FavoriteDeviceRow, AppError> read_favorite_row(const Statement& row) {
  FavoriteDeviceRow r;
  std::string* texts[] = {&r.device_code, &r.display_name, &r.platform};
  for (int i = 0; i < 3; ++i) {
    auto t = text_column(row, i);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto created = integer_column(row, 3);
  if (!created) return std::unexpected(created.error());
  auto last = optional_integer_column(row, 4);
  if (!last) return std::unexpected(last.error());
  // NULL means that no password was saved. A blob that is not a valid envelope is an error, not
  // treated as a missing password, so damage does not pass for a choice of the user.
  if (row.column_type(5) != Statement::ColumnType::Null) {
    auto checked = domain::validate_protected_envelope(row.column_blob(5));
    if (!checked) {
      return std::unexpected(AppError::custom("常用设备密码密文无效: " + domain::display_message(checked.error())));
    }
    r.protected_password = std::move(*checked);
  }
  auto created_u = column_u64(*created, "created_at");
  if (!created_u) return std::unexpected(created_u.error());
  r.created_at = *created_u;
  auto last_u = optional_column_u64(*last, "last_used_at");
  if (!last_u) return std::unexpected(last_u.error());
  r.last_used_at = *last_u;
  return r;
}

// Checks the plain text before sealing it, because afterwards the envelope can no longer be
// checked for its form.
std::expected<domain::ProtectedEnvelope, AppError> protect_code(const platform::SecretProtector& protector,
                                                                std::string_view code) {
  if (!is_storable_access_code(code)) {
    return std::unexpected(AppError::invalid_input("要保存的验证码必须是 6 位数字或 8-64 位长期密码"));
  }
  auto sealed = domain::protect_sensitive_config(
      protector, std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  if (!sealed)
    return std::unexpected(AppError::custom("保存连接验证码失败: " + domain::display_message(sealed.error())));
  return std::move(*sealed);
}

struct CheckedInput {
  std::string code;
  std::string name;
  std::string platform;
};
// The device code is checked before the name, so its error wins when both are wrong. The platform
// cannot fail: it is defaulted and shortened instead.
std::expected<CheckedInput, AppError> check_common(std::string_view code, std::string_view name,
                                                   const std::optional<std::string>& platform) {
  auto c = parse_favorite_device_code(code);
  if (!c) return std::unexpected(c.error());
  auto n = validate_favorite_display_name(name);
  if (!n) return std::unexpected(n.error());
  return CheckedInput{std::move(*c), std::move(*n), favorite_platform(platform)};
}

// Turns a missing row into a not-found error, which find_favorite_device reports as an empty
// result. After a write this can still happen, since the lock was released in between and another
// caller may have deleted the row.
std::expected<FavoriteDeviceRow, AppError> read_back(Database& db, std::string_view code) {
  auto row = find_favorite_device(db, code);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(AppError::not_found(std::string(kNotFound)));
  return std::move(**row);
}

// Runs one write with its values bound by the callable and returns the number of changed rows. The
// lock lasts until that count is read, because changes() belongs to the connection and a later
// write would replace it.
template <typename Bind>
std::expected<std::int64_t, AppError> run_write(Database& db, std::string_view sql, Bind&& bind) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = bind(*stmt); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return (*conn)->changes();
}

}  // namespace

// The returned digits, not the text as typed, are the key used in the SQL, so every lookup and
// write has to go through this form.
std::expected<std::string, AppError> parse_favorite_device_code(std::string_view text) {
  auto digits = domain::device_code_digits(text);
  if (digits.size() != domain::kDeviceCodeDigits)
    return std::unexpected(AppError::invalid_input("设备代码必须是 9 位数字"));
  return digits;
}

// Trims first and then counts characters, not bytes: two three-byte characters between spaces
// count as 2. A name of white space alone becomes empty and is refused, and the trimmed text is
// what gets stored.
std::expected<std::string, AppError> validate_favorite_display_name(std::string_view text) {
  auto trimmed = support::trim_unicode_white_space(text);
  auto count = support::utf8_scalar_count(trimmed);
  if (!count || *count == 0 || *count > kMaxFavoriteNameChars) {
    return std::unexpected(AppError::invalid_input("设备备注名长度必须为 1-64 个字符"));
  }
  return std::string(trimmed);
}

// Cuts at a character boundary. The loop advances over up to n characters and the result is what
// it consumed: "abc" with n = 2 leaves "c", so 3 - 1 = 2 bytes are kept. A text shorter than n
// comes back whole.
std::string take_chars(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  for (std::size_t i = 0; i < n && !rest.empty(); ++i) support::next_scalar(rest);
  return std::string(text.substr(0, text.size() - rest.size()));
}

// A platform that is absent or only white space becomes kUnknownPlatform; a long one is shortened,
// not refused.
std::string favorite_platform(const std::optional<std::string>& platform) {
  std::string_view p = platform ? support::trim_unicode_white_space(*platform) : std::string_view{};
  if (p.empty()) p = kUnknownPlatform;
  return take_chars(p, kMaxFavoritePlatformChars);
}

// Accepts two forms: exactly 6 ASCII digits, or 8 to 64 characters without white space at either
// end. "123456" passes by the first; "1234567" fails both, being too long for one and too short
// for the other.
bool is_storable_access_code(std::string_view text) {
  auto count = support::utf8_scalar_count(text);
  if (!count) return false;
  if (text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  if (*count < 8 || *count > 64) return false;
  // Trimming is used only as a test. A password with outer white space is refused, not silently
  // changed into a different one.
  return support::trim_unicode_white_space(text).size() == text.size();
}

std::expected<std::uint64_t, AppError> current_unix_seconds(const support::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  // A time before 1970 is refused because the cast to unsigned would wrap: -1 second would become
  // 18446744073709551615.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(AppError::custom("系统时间早于 Unix 纪元"));
  // Whole seconds only; the fraction is dropped, so 1.9 s gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Expects a code already put through parse_favorite_device_code, since it is compared as given. An
// absent row is an empty result, not an error.
std::expected<std::optional<FavoriteDeviceRow>, AppError> find_favorite_device(Database& db, std::string_view code) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(select_columns_with("WHERE device_code = ?1"));
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, code); !b) return std::unexpected(AppError::database(b.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(AppError::database(step.error()));
  if (!*step) return std::optional<FavoriteDeviceRow>{};
  auto row = read_favorite_row(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<FavoriteDeviceRow>{std::move(*row)};
}

// Most recently used first. SQLite sorts NULL below every value, so with DESC the favorites never
// used come last, newest first among themselves. One unreadable row fails the whole list.
std::expected<std::vector<FavoriteDeviceRow>, AppError> list_favorite_devices(Database& db) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(select_columns_with("ORDER BY last_used_at DESC, created_at DESC"));
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::vector<FavoriteDeviceRow> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(AppError::database(step.error()));
    if (!*step) break;
    auto row = read_favorite_row(*stmt);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Adds a favorite or, when the code is already stored, overwrites its name, platform and password.
// The existing created_at and last_used_at stay, as the conflict clause does not name them.
std::expected<FavoriteDeviceRow, AppError> add_favorite_device(Database& db, const platform::SecretProtector& protector,
                                                               const AddFavoriteDeviceInput& input,
                                                               const support::WallClock& clock) {
  auto checked = check_common(input.device_code, input.display_name, input.platform);
  if (!checked) return std::unexpected(checked.error());
  std::optional<domain::ProtectedEnvelope> envelope;
  // access_password is looked at only when it is to be saved, so an unsuitable one does no harm
  // otherwise. Sealing happens before the lock is taken, which keeps other database users from
  // waiting on it.
  if (input.save_password) {
    auto sealed = protect_code(protector, input.access_password);
    if (!sealed) return std::unexpected(sealed.error());
    envelope = std::move(*sealed);
  }
  {
    auto conn = db.lock();
    if (!conn) return std::unexpected(AppError::poisoned());
    auto created = current_unix_seconds(clock);
    if (!created) return std::unexpected(created.error());
    auto created_i = sqlite_integer(*created, "created_at");
    if (!created_i) return std::unexpected(created_i.error());
    auto stmt = (*conn)->prepare(
        "INSERT INTO favorite_devices (device_code, display_name, platform, created_at, last_used_at, "
        "protected_password, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, datetime('now', 'localtime')) "
        "ON CONFLICT(device_code) DO UPDATE SET display_name = excluded.display_name, platform = excluded.platform, "
        "protected_password = excluded.protected_password, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    std::expected<void, SqliteError> b;
    if (b = stmt->bind_text(1, checked->code); !b) return std::unexpected(AppError::database(b.error()));
    if (b = stmt->bind_text(2, checked->name); !b) return std::unexpected(AppError::database(b.error()));
    if (b = stmt->bind_text(3, checked->platform); !b) return std::unexpected(AppError::database(b.error()));
    if (b = stmt->bind_int64(4, *created_i); !b) return std::unexpected(AppError::database(b.error()));
    // NULL is written through to an existing row as well: adding a known device again without
    // saving a password removes the one stored before.
    b = envelope ? stmt->bind_blob(5, *envelope) : stmt->bind_null(5);
    if (!b) return std::unexpected(AppError::database(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  }
  // The block above has ended the lock, which read_back takes again for itself.
  return read_back(db, checked->code);
}

// Changes an existing favorite only, never creating one. Of the password choices, clearing wins
// over a new password, and giving neither leaves the stored one untouched.
std::expected<FavoriteDeviceRow, AppError> update_favorite_device(Database& db,
                                                                  const platform::SecretProtector& protector,
                                                                  const UpdateFavoriteDeviceInput& input) {
  auto checked = check_common(input.device_code, input.display_name, input.platform);
  if (!checked) return std::unexpected(checked.error());
  std::optional<domain::ProtectedEnvelope> envelope;
  // Runs even when clear_password is set, so an unsuitable password refuses the whole update in
  // that case too. A password that is present but empty is also refused; it does not mean clear or
  // keep.
  if (input.access_password) {
    auto sealed = protect_code(protector, *input.access_password);
    if (!sealed) return std::unexpected(sealed.error());
    envelope = std::move(*sealed);
  }
  // The three statements below share ?1 and ?2 for name and platform. The device code is ?3 in the
  // first two but ?4 in the last, where ?3 is the envelope.
  auto names = [&](Statement& s) -> std::expected<void, SqliteError> {
    if (auto b = s.bind_text(1, checked->name); !b) return b;
    return s.bind_text(2, checked->platform);
  };
  std::expected<std::int64_t, AppError> changed;
  if (input.clear_password) {
    changed = run_write(db,
                        "UPDATE favorite_devices SET display_name = ?1, platform = ?2, protected_password = NULL, "
                        "updated_at = datetime('now', 'localtime') WHERE device_code = ?3",
                        [&](Statement& s) -> std::expected<void, SqliteError> {
                          if (auto b = names(s); !b) return b;
                          return s.bind_text(3, checked->code);
                        });
  } else if (!envelope) {
    changed = run_write(db,
                        "UPDATE favorite_devices SET display_name = ?1, platform = ?2, "
                        "updated_at = datetime('now', 'localtime') WHERE device_code = ?3",
                        [&](Statement& s) -> std::expected<void, SqliteError> {
                          if (auto b = names(s); !b) return b;
                          return s.bind_text(3, checked->code);
                        });
  } else {
    changed = run_write(db,
                        "UPDATE favorite_devices SET display_name = ?1, platform = ?2, protected_password = ?3, "
                        "updated_at = datetime('now', 'localtime') WHERE device_code = ?4",
                        [&](Statement& s) -> std::expected<void, SqliteError> {
                          if (auto b = names(s); !b) return b;
                          if (auto b = s.bind_blob(3, *envelope); !b) return b;
                          return s.bind_text(4, checked->code);
                        });
  }
  if (!changed) return std::unexpected(changed.error());
  // The WHERE clause matched nothing, so the device is not a favorite. An update that sets equal
  // values still counts its row in SQLite and does not end here.
  if (*changed == 0) return std::unexpected(AppError::not_found(std::string(kNotFound)));
  return read_back(db, checked->code);
}

// Removes the row for good, with its sealed password. An unknown device gives false, while a
// malformed code is an error.
std::expected<bool, AppError> delete_favorite_device(Database& db, std::string_view device_code) {
  auto code = parse_favorite_device_code(device_code);
  if (!code) return std::unexpected(code.error());
  auto changed = run_write(db, "DELETE FROM favorite_devices WHERE device_code = ?1",
                           [&](Statement& s) { return s.bind_text(1, *code); });
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Gives what is needed to connect and marks the favorite as used. The password is unsealed before
// the time is written, so a favorite whose password cannot be read keeps its old last_used_at and
// its place in the list.
std::expected<FavoriteDeviceConnection, AppError> resolve_favorite_device(Database& db,
                                                                          const platform::SecretProtector& protector,
                                                                          std::string_view device_code,
                                                                          const support::WallClock& clock) {
  auto code = parse_favorite_device_code(device_code);
  if (!code) return std::unexpected(code.error());
  auto row = read_back(db, *code);
  if (!row) return std::unexpected(row.error());
  FavoriteDeviceConnection out{row->device_code, row->display_name, std::nullopt};
  // Without a saved password the result carries none, and the call still succeeds.
  if (row->protected_password) {
    auto plain = domain::unprotect_secret(protector, *row->protected_password);
    if (!plain)
      return std::unexpected(AppError::custom("读取连接验证码失败: " + domain::display_message(plain.error())));
    // Unsealing yields plain bytes, so they are checked to be text before being handed on as a
    // password.
    if (!support::is_valid_utf8(plain->view())) return std::unexpected(AppError::custom("连接验证码编码无效"));
    out.access_password = std::move(*plain);
  }
  {
    auto conn = db.lock();
    if (!conn) return std::unexpected(AppError::poisoned());
    auto now = current_unix_seconds(clock);
    if (!now) return std::unexpected(now.error());
    auto now_i = sqlite_integer(*now, "last_used_at");
    if (!now_i) return std::unexpected(now_i.error());
    // The parameters are numbered, so ?2 may stand before ?1 in the text; the binds below go by
    // number.
    auto stmt = (*conn)->prepare(
        "UPDATE favorite_devices SET last_used_at = ?2, updated_at = datetime('now', 'localtime') "
        "WHERE device_code = ?1");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    if (auto b = stmt->bind_text(1, *code); !b) return std::unexpected(AppError::database(b.error()));
    if (auto b = stmt->bind_int64(2, *now_i); !b) return std::unexpected(AppError::database(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  }
  return out;
}

}  // namespace velmar::database
