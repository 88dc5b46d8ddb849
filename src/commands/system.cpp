/*
 * Answers the page's general commands: a greeting, system facts, autostart, stored settings and
 * local folder listings. Each command calls into the database or platform layer and turns a
 * failure into a CommandResult through fail, so callers get either JSON or a coded error payload.
 * The setting commands share one guard that refuses changes to reserved keys but leaves reads
 * open. Autostart changes are read back before success is reported. Folder listings are filtered,
 * converted to UTF-8 and sorted before they become JSON.
 */
#include "commands/system.hpp"

#include <algorithm>
#include <filesystem>

#include "commands/page_json.hpp"
#include "database/app_config.hpp"
#include "platform/local_directory.hpp"
#include "remote_control/files/file_channel.hpp"
#include "remote_control/files/file_message.hpp"
#include "services/file_transfer/file_names.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {

using database::AppError;

namespace {

// Only set_config and delete_config consult this list; get_config and get_all_config still return
// these keys.
constexpr std::string_view kReservedKeys[] = {"remote.device_id", "legal.authorization.version",
                                              "legal.authorization.accepted_at"};

#if defined(__x86_64__)
// Chosen at compile time, so it names the architecture the binary was built for.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Gives the error to answer with, or nothing when the key may be changed. Both writers call it
// before they touch the database.
std::optional<AppError> refuse_reserved(std::string_view key) {
  if (!is_reserved_config_key(key)) return std::nullopt;
  return AppError::invalid_input("配置项 '" + std::string(key) + "' 受保护，不能通过通用配置命令修改");
}

}  // namespace

CommandResult greet(std::string_view name) {
  if (name.empty()) return fail(CommandErrorPayload{"INVALID_INPUT", "名称不能为空"});
  return support::Json("Hello, " + std::string(name) + "! 来自 C++ 核心的问候!");
}

// Cannot fail: when the data folder is not available, data_dir reads "unknown" and the other facts
// are still answered.
support::Json get_system_info(const platform::Folders& folders) {
  auto dir = folders.app_data_dir();
  support::Json v = support::Json::object();
  v["os"] = "linux";
  v["arch"] = std::string(kArch);
  v["app_version"] = std::string(kAppVersion);
  // The path is converted lossily because a Linux path may hold bytes that are not UTF-8, while
  // JSON text must be UTF-8.
  v["data_dir"] = dir ? support::lossy_utf8(dir->string()) : std::string("unknown");
  return v;
}

CommandResult get_autostart_enabled(const platform::Autostart& autostart) {
  auto on = autostart.is_enabled();
  if (!on) return fail(AppError::custom("读取开机启动状态失败: " + on.error()));
  return support::Json(*on);
}

// A successful enable or disable is not taken as proof. The state is read again, and the command
// succeeds only when it equals the request, so the returned value is also the observed one.
CommandResult set_autostart_enabled(platform::Autostart& autostart, bool enabled) {
  if (enabled) {
    if (auto r = autostart.enable(); !r) return fail(AppError::custom("启用开机启动失败: " + r.error()));
  } else if (auto r = autostart.disable(); !r) {
    return fail(AppError::custom("停用开机启动失败: " + r.error()));
  }
  auto now = autostart.is_enabled();
  if (!now) return fail(AppError::custom("确认开机启动状态失败: " + now.error()));
  if (*now != enabled) return fail(AppError::custom("开机启动状态未达到请求值"));
  return support::Json(enabled);
}

// The argument may stand at any position but must match whole: "--from-autostart=1" would not
// count.
bool is_autostart_launch(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kAutostartArgument) != arguments.end();
}

// Compares the whole key byte for byte; a key that merely begins with a reserved one is not
// reserved.
bool is_reserved_config_key(std::string_view key) {
  return std::find(std::begin(kReservedKeys), std::end(kReservedKeys), key) != std::end(kReservedKeys);
}

CommandResult get_all_config(database::Database& db) {
  auto list = database::list_app_config(db);
  if (!list) return fail(list.error());
  return app_config_list_json(*list);
}

CommandResult get_config(database::Database& db, std::string_view key) {
  auto value = database::read_app_config_value(db, key);
  if (!value) return fail(value.error());
  // The outer check was for a database failure; this one is for a key without a live row, which is
  // answered as an error and not as null.
  if (!*value) return fail(AppError::not_found("配置项 '" + std::string(key) + "' 不存在"));
  return support::Json(std::move(**value));
}

// The empty key is refused first, then the reserved ones. An empty value is accepted, and success
// answers null.
CommandResult set_config(database::Database& db, std::string_view key, std::string_view value) {
  if (key.empty()) return fail(AppError::invalid_input("配置键不能为空"));
  if (auto reserved = refuse_reserved(key)) return fail(*reserved);
  if (auto r = database::upsert_app_config(db, key, value); !r) return fail(r.error());
  return support::Json(nullptr);
}

CommandResult delete_config(database::Database& db, std::string_view key) {
  if (auto reserved = refuse_reserved(key)) return fail(*reserved);
  auto changed = database::soft_delete_app_config(db, key);
  if (!changed) return fail(changed.error());
  // No changed row means the key was never set or is already deleted, so deleting twice answers
  // not found the second time.
  if (!*changed) return fail(AppError::not_found("配置项 '" + std::string(key) + "' 不存在"));
  return support::Json(nullptr);
}

CommandResult list_local_directory(const platform::Folders& folders, const std::optional<std::string>& path) {
  // The default folder is looked up on every call, also when a path is given.
  // A download folder that does not exist (a fresh account, no xdg-user-dirs) is not one: the
  // page would meet a listing failure where it expects its first folder.
  std::string fallback;
  // With an error code passed in, is_directory reports a failed check as false instead of
  // throwing, and the home folder is tried next.
  std::error_code ec;
  auto downloads = folders.download_dir();
  if (downloads && std::filesystem::is_directory(*downloads, ec)) {
    fallback = downloads->string();
  } else if (auto home = folders.home_dir()) {
    fallback = home->string();
  } else {
    // Reached only when neither folder can be had. It ends the call even if a path was given,
    // since the fallback is resolved first.
    return fail(CommandErrorPayload{"PATH_ERROR", "无法获取默认文件目录: " + home.error().message});
  }
  auto listing = platform::read_local_directory(path ? *path : fallback);
  if (!listing) {
    switch (listing.error().kind) {
      case platform::LocalDirectoryError::Kind::Inaccessible:
        return fail(AppError::custom("无法访问目录: " + listing.error().text));
      case platform::LocalDirectoryError::Kind::NotDirectory:
        return fail(AppError::invalid_input("选择的路径不是目录"));
      case platform::LocalDirectoryError::Kind::Io:
        // Leaves the switch for the shared return below, which passes the underlying I/O error on.
        break;
    }
    return fail(AppError::io(listing.error().io));
  }
  std::vector<remote_control::FileEntryView> entries;
  // The root becomes an empty prefix, so "etc" in "/" gives "/etc" and not "//etc"; in "/home" the
  // entry "ann" gives "/home/ann".
  const std::string base = listing->path == "/" ? std::string() : listing->path;
  for (auto& e : listing->entries) {
    // The check uses the raw name, before the lossy conversion can alter it; scratch files of
    // transfers stay hidden from the page.
    if (remote_control::is_transfer_scratch_name(e.name)) continue;
    remote_control::FileEntryView view;
    view.name = support::lossy_utf8(e.name);
    view.path = support::lossy_utf8(base + "/" + e.name);
    view.entry_type = e.folder ? remote_control::FileEntryType::Folder : remote_control::FileEntryType::File;
    // A folder's size is left unset, so it cannot be mistaken for a size of its contents.
    if (!e.folder) view.size_bytes = e.size_bytes;
    view.modified_at_ms = e.modified_at_ms;
    entries.push_back(std::move(view));
  }
  services::file_transfer::sort_directory_entries(entries);
  support::Json v = support::Json::object();
  v["path"] = support::lossy_utf8(listing->path);
  // Null tells the page that there is no folder above this one.
  v["parent"] = listing->parent ? support::Json(support::lossy_utf8(*listing->parent)) : support::Json(nullptr);
  v["entries"] = remote_control::serialize_file_entry_view(entries);
  return v;
}

}  // namespace velmar::commands
