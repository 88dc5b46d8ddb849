/*
 * Keeps the page's settings as one JSON object in memory, guarded by a mutex, and moves it to and
 * from disk. Changes made by set and erase reach the file only when save is called.
 */
#include "shell/settings_store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace velmar::shell {

std::expected<void, std::string> SettingsStore::load() {
  std::lock_guard lock(mutex_);
  // Emptied first, so a failed load leaves no values from an earlier one.
  values_ = support::Json::object();
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return {};
  if (std::filesystem::file_size(file_, ec) > kMaxSettingsFileBytes) return std::unexpected("settings.json 过大");
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = support::parse_json_strict(text.str());
  if (!parsed || !parsed->is_object()) return std::unexpected("settings.json 无法读取");
  values_ = std::move(*parsed);
  return {};
}

support::Json SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  return it == values_.end() ? support::Json(nullptr) : *it;
}

void SettingsStore::set(std::string_view key, support::Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

bool SettingsStore::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

std::expected<void, std::string> SettingsStore::save() const {
  // The lock covers only the serialisation; get and set need not wait for the disk.
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 in a string is written as the replacement character; the default handler would
    // throw.
    text = values_.dump(2, ' ', false, support::Json::error_handler_t::replace);
  }
  const auto tmp = file_.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("settings.json 无法写入: ") + std::strerror(errno));
  // The data is synced before the rename, so the final name is not given to contents still
  // unwritten.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("settings.json 无法写入: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace velmar::shell
