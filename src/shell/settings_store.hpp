#pragma once
// The page's settings file "settings.json" in the data folder: one JSON object, read on load,
// changed in memory by set and delete, written whole (to a temporary file, then renamed) by save.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/json.hpp"

namespace velmar::shell {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file; a missing file is an empty store, an unreadable one an error (kept empty).
  std::expected<void, std::string> load();
  support::Json get(std::string_view key) const;  // null when absent
  void set(std::string_view key, support::Json value);
  bool erase(std::string_view key);
  std::expected<void, std::string> save() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  support::Json values_ = support::Json::object();
};

}  // namespace velmar::shell
