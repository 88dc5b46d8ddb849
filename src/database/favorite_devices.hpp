#pragma once
// favorite_devices: remote devices kept by their 9-digit code with a name, a platform text and,
// optionally, a saved connection code that lies in the table only as a protected envelope and
// is opened only when the favourite is resolved.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "domain/key_protection.hpp"
#include "platform/secret_protector.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::database {

inline constexpr std::string_view kUnknownPlatform = "未知平台";
inline constexpr std::size_t kMaxFavoriteNameChars = 64;
inline constexpr std::size_t kMaxFavoritePlatformChars = 32;

struct FavoriteDeviceRow {
  std::string device_code;
  std::string display_name;
  std::string platform;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  std::optional<domain::ProtectedEnvelope> protected_password;
};

// The saved code travels in wiping strings; the destructors wipe what the page sent.
struct AddFavoriteDeviceInput {
  std::string device_code;
  std::string display_name;
  std::optional<std::string> platform;
  std::string access_password;
  bool save_password = false;
  ~AddFavoriteDeviceInput() { support::wipe_string(access_password); }
};

struct UpdateFavoriteDeviceInput {
  std::string device_code;
  std::string display_name;
  std::optional<std::string> platform;
  std::optional<std::string> access_password;
  bool clear_password = false;
  ~UpdateFavoriteDeviceInput() {
    if (access_password) support::wipe_string(*access_password);
  }
};

struct FavoriteDeviceConnection {
  std::string device_code;
  std::string display_name;
  std::optional<support::SecretBuffer> access_password;  // the clear code, for its one caller
};

// Keeps the ASCII digits in order; exactly 9, else InvalidInput "设备代码必须是 9 位数字".
std::expected<std::string, database::AppError> parse_favorite_device_code(std::string_view text);
// Trimmed; 1..64 characters, else InvalidInput "设备备注名长度必须为 1-64 个字符".
std::expected<std::string, database::AppError> validate_favorite_display_name(std::string_view text);
// The trimmed text or "未知平台", cut to 32 characters.
std::string favorite_platform(const std::optional<std::string>& platform);
// Six ASCII digits, or 8..64 characters without white space at either end.
bool is_storable_access_code(std::string_view text);
// The first n Unicode scalar values of valid UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);
// Whole seconds; a clock before 1970 is Custom "系统时间早于 Unix 纪元".
std::expected<std::uint64_t, database::AppError> current_unix_seconds(const support::WallClock& clock);

std::expected<std::optional<FavoriteDeviceRow>, database::AppError> find_favorite_device(Database& db,
                                                                                         std::string_view code);
std::expected<std::vector<FavoriteDeviceRow>, database::AppError> list_favorite_devices(Database& db);
std::expected<FavoriteDeviceRow, database::AppError> add_favorite_device(
    Database& db, const platform::SecretProtector& protector, const AddFavoriteDeviceInput& input,
    const support::WallClock& clock = support::system_wall_clock());
std::expected<FavoriteDeviceRow, database::AppError> update_favorite_device(Database& db,
                                                                            const platform::SecretProtector& protector,
                                                                            const UpdateFavoriteDeviceInput& input);
std::expected<bool, database::AppError> delete_favorite_device(Database& db, std::string_view device_code);
// Opens the saved code and stamps last_used_at.
std::expected<FavoriteDeviceConnection, database::AppError> resolve_favorite_device(
    Database& db, const platform::SecretProtector& protector, std::string_view device_code,
    const support::WallClock& clock = support::system_wall_clock());

}  // namespace velmar::database
