/*
 * Keeps one device identity in the database and hands it out, creating it on the first run. An
 * app_config entry points to the id of a device_identity row; when the pointer exists the row is
 * read, validated and its key opened as a test, otherwise a key pair is made, sealed by the
 * protector and stored. Row and pointer are written in one transaction, so neither is left without
 * the other. The private key travels in its protected form, and a usable signing key is opened
 * from it on request.
 */
#include "remote_control/identity/device_identity.hpp"

#include <array>
#include <climits>
#include <limits>

#include <sodium.h>
#include <unistd.h>

#include "database/app_config.hpp"
#include "support/unix_time.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {

using database::AppError;
using database::Statement;

// POSIX leaves it open whether a truncated name ends in a null byte, so the last byte is set
// before the buffer is read as a C string.
std::optional<std::string> system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
  name.back() = '\0';
  return std::string(name.data());
}

// The first usable candidate wins, COMPUTERNAME before the host name: "  desk  " becomes "desk",
// while a value that is unset, blank or not UTF-8 passes the turn on. The display text check then
// applies to the winner alone; if it fails there, the default name is used and the other candidate
// is not tried.
std::string default_display_name(const support::Environment& env, const std::optional<std::string>& host_name) {
  const auto usable = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw || !support::is_valid_utf8(*raw)) return std::nullopt;
    const auto trimmed = support::trim_unicode_white_space(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto name = usable(env.get("COMPUTERNAME"));
  if (!name) name = usable(host_name);
  // A name the rendezvous service would refuse would keep the host from ever listening.
  if (!name || !domain::is_valid_display_text(*name, domain::kMaxDisplayNameBytes))
    return std::string(kDefaultDisplayName);
  return *name;
}

namespace {

// Text that is not valid UTF-8 counts as blank, and is tested first so that the trimming sees only
// valid text.
bool blank(std::string_view text) {
  return !support::is_valid_utf8(text) || support::trim_unicode_white_space(text).empty();
}

// Reports a wrongly typed column in the same form as a failed SQLite call, with the column's name
// in the message.
AppError mismatch(const char* column) {
  return AppError::database({20 /* SQLITE_MISMATCH */, std::string("device_identity.") + column + " 的类型不符"});
}

// The row as SQLite gives it, before validation. The integers stay signed and 64 bits wide so that
// negative or oversized values can still be recognised and refused.
struct StoredRow {
  std::string device_id, platform, display_name;
  std::int64_t protection_version = 0;
  std::vector<std::uint8_t> envelope;
  std::int64_t created_at = 0, updated_at = 0;
};

// Reads by position, so the indexes 0 to 6 must follow the column order of the SELECT in
// find_record. Each type is checked before the value is read, because SQLite lets a column hold
// values of other types and would convert them silently; a NULL fails the check too.
std::expected<StoredRow, AppError> read_row(const Statement& s) {
  using T = Statement::ColumnType;
  StoredRow row;
  const char* texts[] = {"device_id", "platform", "display_name"};
  std::string* fields[] = {&row.device_id, &row.platform, &row.display_name};
  for (int i = 0; i < 3; ++i) {
    if (s.column_type(i) != T::Text) return std::unexpected(mismatch(texts[i]));
    *fields[i] = s.column_text(i).value_or("");
  }
  if (s.column_type(3) != T::Integer) return std::unexpected(mismatch("protection_version"));
  row.protection_version = s.column_int64(3);
  if (s.column_type(4) != T::Blob) return std::unexpected(mismatch("protected_private_key"));
  row.envelope = s.column_blob(4);
  if (s.column_type(5) != T::Integer) return std::unexpected(mismatch("created_at"));
  row.created_at = s.column_int64(5);
  if (s.column_type(6) != T::Integer) return std::unexpected(mismatch("updated_at"));
  row.updated_at = s.column_int64(6);
  return row;
}

// The validated record of the row named by the pointer, or nothing when there is no such row.
std::expected<std::optional<domain::ProtectedIdentityRecord>, AppError> find_record(database::Database& db,
                                                                                    const std::string& device_id) {
  // The lock is held until the function returns, and the statement, declared after it, is
  // destroyed before the lock is released.
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "SELECT device_id, platform, display_name, protection_version,\n"
      "protected_private_key, created_at, updated_at\n"
      "FROM device_identity\n"
      "WHERE device_id = ?1");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_text(1, device_id); !b) return std::unexpected(AppError::database(b.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(AppError::database(has_row.error()));
  // A missing row is a success with an empty optional here; load_identity decides that it is an
  // error.
  if (!*has_row) return std::optional<domain::ProtectedIdentityRecord>{};
  auto row = read_row(*stmt);
  if (!row) return std::unexpected(row.error());

  // Checked on the full 64-bit value: 300 or -1 is refused here, while a value within 0..255 can
  // still fail the comparison with the record's own version at the end.
  if (row->protection_version < 0 || row->protection_version > 255) {
    return std::unexpected(AppError::invalid_input("设备身份保护格式版本无效"));
  }
  const auto invalid_record = [](const domain::DeviceTrustError& e) {
    return AppError::invalid_input("设备身份记录无效: " + display_message(e));
  };
  if (blank(row->device_id)) return std::unexpected(invalid_record(domain::DeviceTrustError::Kind::EmptyDeviceId));
  if (blank(row->platform)) return std::unexpected(invalid_record(domain::DeviceTrustError::Kind::EmptyPlatform));
  auto envelope = domain::validate_private_key_envelope(std::move(row->envelope));
  if (!envelope)
    return std::unexpected(AppError::invalid_input("设备私钥密文无效: " + display_message(envelope.error())));
  // Negative times must be refused before the casts below, where -1 would turn into
  // 18446744073709551615.
  if (row->created_at < 0) return std::unexpected(AppError::invalid_input("created_at 不能为负数"));
  if (row->updated_at < 0) return std::unexpected(AppError::invalid_input("updated_at 不能为负数"));
  auto record = domain::new_protected_identity_record(
      std::move(row->device_id), std::move(row->platform), std::move(row->display_name), std::move(*envelope),
      static_cast<std::uint64_t>(row->created_at), static_cast<std::uint64_t>(row->updated_at));
  if (!record) return std::unexpected(invalid_record(record.error()));
  // The record is built without the stored version and carries its own, so the column has to be
  // compared separately or a row written in another format would pass as the current one.
  if (row->protection_version != record->protection_version) {
    return std::unexpected(invalid_record(domain::DeviceTrustError::Kind::ProtectionVersionMismatch));
  }
  return std::optional<domain::ProtectedIdentityRecord>(std::move(*record));
}

std::expected<DeviceIdentity, AppError> load_identity(database::Database& db, const std::string& pointer,
                                                      const platform::SecretProtector& protector) {
  if (blank(pointer)) return std::unexpected(AppError::invalid_input("设备 ID 不能为空"));
  auto record = find_record(db, pointer);
  if (!record) return std::unexpected(record.error());
  // A pointer without its row is an error and no reason to create a new identity, which would
  // silently give the device another id.
  if (!*record) return std::unexpected(AppError::not_found("设备身份记录"));
  auto& r = **record;
  // Prove that the stored key opens for this user and belongs to the stored id; the key
  // itself is dropped (and wiped) at once.
  const auto restore_failed = [](const domain::DeviceTrustError& e) {
    return AppError::invalid_input("设备身份恢复失败: " + display_message(e));
  };
  // Passed without a move, since the same envelope goes into the returned identity below.
  auto envelope = domain::validate_private_key_envelope(r.protected_private_key);
  if (!envelope)
    return std::unexpected(restore_failed(domain::DeviceTrustError::device_key_protection(envelope.error())));
  if (auto key = domain::load_device_signing_key(protector, r.device_id, *envelope); !key) {
    return std::unexpected(restore_failed(key.error()));
  }
  return DeviceIdentity{std::move(r.device_id), std::move(r.platform), std::move(r.display_name),
                        std::move(r.protected_private_key)};
}

// Makes a key from a random seed, takes the device id from that key and seals the seed with the
// protector. Nothing is stored here; the caller persists the result.
std::expected<DeviceIdentity, domain::DeviceTrustError> new_identity(const platform::SecretProtector& protector,
                                                                     support::RandomSource& random,
                                                                     std::string display_name) {
  support::SecretBuffer seed(domain::kDeviceSeedSize);
  random.fill(seed.bytes());
  auto key = domain::DeviceSigningKey::from_seed(seed.bytes());
  // Cleared before the key is checked, so that the failure path does not keep the seed any longer
  // than the successful one.
  seed.clear();
  if (!key)
    return std::unexpected(
        domain::DeviceTrustError::invalid_signing_key(domain::DeviceSignatureError::InvalidPrivateKey));
  // The id comes from the key itself, which is what lets a later load detect a stored key that
  // belongs to another id.
  std::string device_id = key->device_id();
  const std::string platform(kDevicePlatform);
  if (blank(device_id)) return std::unexpected(domain::DeviceTrustError::Kind::EmptyDeviceId);
  if (blank(platform)) return std::unexpected(domain::DeviceTrustError::Kind::EmptyPlatform);
  if (auto m = domain::check_fingerprint_match(key->device_id(), device_id); !m) {
    return std::unexpected(domain::DeviceTrustError::invalid_signing_key(m.error()));
  }
  auto envelope = domain::build_private_key_envelope(protector, key->seed());
  if (!envelope) return std::unexpected(domain::DeviceTrustError::device_key_protection(envelope.error()));
  // The fresh envelope goes through the same validation as one read from the database, so an
  // envelope that a later start would refuse is not stored.
  auto checked = domain::validate_private_key_envelope(std::move(*envelope));
  if (!checked) return std::unexpected(domain::DeviceTrustError::device_key_protection(checked.error()));
  return DeviceIdentity{std::move(device_id), platform, std::move(display_name), std::move(*checked)};
}

// SQLite integers are signed 64-bit: 9223372036854775807 still fits, one more is refused instead
// of becoming negative.
std::expected<std::int64_t, AppError> to_sqlite_integer(std::uint64_t value, const char* column) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(AppError::invalid_input(std::string(column) + " 超出 SQLite INTEGER 范围"));
  }
  return static_cast<std::int64_t>(value);
}

// Does the writes but neither commits nor rolls back. An error may return after the identity row
// has been written, so the caller must roll back on every failure.
std::expected<void, AppError> persist_in_transaction(database::Connection& conn,
                                                     const domain::ProtectedIdentityRecord& r,
                                                     std::string_view pointer_key) {
  {
    // The caller looked for the pointer before making the key, outside this transaction, so
    // another creator may have stored one since; the check is repeated here to keep that identity
    // from being replaced. An entry with deleted_at set does not count as existing.
    auto stmt = conn.prepare("SELECT value FROM app_config WHERE key = ?1 AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    if (auto b = stmt->bind_text(1, pointer_key); !b) return std::unexpected(AppError::database(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(row.error()));
    if (*row) return std::unexpected(AppError::invalid_input("设备身份启动配置已经存在"));
  }
  auto created = to_sqlite_integer(r.created_at, "created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = to_sqlite_integer(r.updated_at, "updated_at");
  if (!updated) return std::unexpected(updated.error());
  {
    // An existing row is replaced only by a newer one, and its created_at is kept. With updated_at
    // 100 stored, 101 overwrites; 100 is accepted only if all the other values are equal; 99, or
    // 100 with a different envelope, changes nothing.
    auto stmt = conn.prepare(
        "INSERT INTO device_identity (\n"
        "device_id, platform, display_name, protection_version, protected_private_key, created_at, updated_at\n"
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(device_id) DO UPDATE SET\n"
        "platform = excluded.platform,\n"
        "display_name = excluded.display_name,\n"
        "protection_version = excluded.protection_version,\n"
        "protected_private_key = excluded.protected_private_key,\n"
        "updated_at = excluded.updated_at\n"
        "WHERE excluded.updated_at > device_identity.updated_at\n"
        "OR (\n"
        "excluded.updated_at = device_identity.updated_at\n"
        "AND excluded.created_at = device_identity.created_at\n"
        "AND excluded.platform = device_identity.platform\n"
        "AND excluded.display_name = device_identity.display_name\n"
        "AND excluded.protection_version = device_identity.protection_version\n"
        "AND excluded.protected_private_key = device_identity.protected_private_key\n"
        ")");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    // The first failed bind skips the remaining ones, so b holds the error that came first.
    std::expected<void, database::SqliteError> b = stmt->bind_text(1, r.device_id);
    if (b) b = stmt->bind_text(2, r.platform);
    if (b) b = stmt->bind_text(3, r.display_name);
    if (b) b = stmt->bind_int64(4, r.protection_version);
    if (b) b = stmt->bind_blob(5, r.protected_private_key);
    if (b) b = stmt->bind_int64(6, *created);
    if (b) b = stmt->bind_int64(7, *updated);
    if (!b) return std::unexpected(AppError::database(b.error()));
    if (auto run = stmt->run(); !run) return std::unexpected(AppError::database(run.error()));
    // SQLite reports no error when the WHERE of the upsert turns a row away; the change count of 0
    // is the only sign. An accepted identical row still counts as one change.
    if (conn.changes() == 0) return std::unexpected(AppError::invalid_input("设备身份记录更新时间或创建信息发生回退"));
  }
  {
    // The upsert is needed because a deleted entry passes the check above but still occupies the
    // key. Resetting deleted_at brings it back, so the next start finds the pointer.
    auto stmt = conn.prepare(
        "INSERT INTO app_config (key, value, updated_at, deleted_at)\n"
        "VALUES (?1, ?2, datetime('now', 'localtime'), NULL)\n"
        "ON CONFLICT(key) DO UPDATE SET\n"
        "value = excluded.value,\n"
        "updated_at = excluded.updated_at,\n"
        "deleted_at = NULL");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    std::expected<void, database::SqliteError> b = stmt->bind_text(1, pointer_key);
    if (b) b = stmt->bind_text(2, r.device_id);
    if (!b) return std::unexpected(AppError::database(b.error()));
    if (auto run = stmt->run(); !run) return std::unexpected(AppError::database(run.error()));
  }
  return {};
}

// Holds the database lock across the whole transaction, from BEGIN to COMMIT or ROLLBACK, so other
// users of this connection cannot slip statements into it.
std::expected<void, AppError> persist_identity(database::Database& db, const domain::ProtectedIdentityRecord& record,
                                               std::string_view pointer_key) {
  if (blank(pointer_key)) return std::unexpected(AppError::invalid_input("设备身份配置键不能为空"));
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // A deferred transaction takes no database lock until its first statement. A conflict with
  // another connection therefore shows up in a later step, as an error that leads to the rollback.
  if (auto begin = (*conn)->execute("BEGIN DEFERRED"); !begin)
    return std::unexpected(AppError::database(begin.error()));
  auto written = persist_in_transaction(**conn, record, pointer_key);
  if (written) {
    // A failed COMMIT can leave the transaction open, so it is turned into an error here and
    // reaches the ROLLBACK below.
    if (auto commit = (*conn)->execute("COMMIT"); !commit)
      written = std::unexpected(AppError::database(commit.error()));
  }
  // The result of the rollback is dropped so that the caller receives the error that caused it.
  if (!written) (void)(*conn)->execute("ROLLBACK");
  return written;
}

}  // namespace

std::expected<DeviceIdentity, AppError> load_or_create_device_identity(database::Database& db,
                                                                       const DeviceIdentitySources& sources) {
  // Sources left null fall back to those of the system. They are held by reference, so whatever
  // the caller supplies must outlive the call.
  const auto& protector = sources.protector ? *sources.protector : platform::user_secret_protector();
  const auto& env = sources.environment ? *sources.environment : support::process_environment();
  const auto& clock = sources.clock ? *sources.clock : support::system_wall_clock();
  auto& random = sources.random ? *sources.random : support::system_random();

  // A supplied host name wins; without one the system is asked only if the flag allows it, and
  // otherwise the default display name may be the result.
  const auto host_name =
      sources.host_name ? sources.host_name : (sources.use_system_host_name ? system_host_name() : std::nullopt);
  std::string display_name = default_display_name(env, host_name);
  const auto now = support::unix_seconds(clock);
  // Comes before the lookup, so an unusable clock ends the call even where a stored identity would
  // only be loaded.
  if (!now) return std::unexpected(AppError::custom("系统时钟无效: 系统时间早于 1970-01-01 00:00:00 UTC"));

  auto pointer = database::read_app_config_value(db, kDeviceIdConfigKey);
  if (!pointer) return std::unexpected(pointer.error());
  // Once a pointer exists its result is final, errors included. The stored display name is
  // returned, so a later change of the computer's name has no effect on it.
  if (*pointer) return load_identity(db, **pointer, protector);

  auto identity = new_identity(protector, random, std::move(display_name));
  if (!identity)
    return std::unexpected(AppError::invalid_input("设备身份初始化失败: " + display_message(identity.error())));
  // Both times start equal. The fields are copied into the record because the identity itself is
  // returned after the write.
  auto record = domain::new_protected_identity_record(identity->device_id, identity->platform, identity->display_name,
                                                      identity->protected_private_key, *now, *now);
  if (!record)
    return std::unexpected(AppError::invalid_input("设备身份持久化载荷无效: " + display_message(record.error())));
  // The identity is returned only once it is stored; otherwise the device could appear under an id
  // that is gone at the next start.
  if (auto stored = persist_identity(db, *record, kDeviceIdConfigKey); !stored) return std::unexpected(stored.error());
  return std::move(*identity);
}

// Opens the sealed key anew on each call. The protector must be able to open what was sealed at
// creation, and the id is passed along so that the key is checked against it.
std::expected<domain::DeviceSigningKey, domain::DeviceTrustError> load_device_signing_key(
    const platform::SecretProtector& protector, const DeviceIdentity& identity) {
  return domain::load_device_signing_key(protector, identity.device_id, identity.protected_private_key);
}

}  // namespace velmar::remote_control
