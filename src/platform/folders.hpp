#pragma once
// Where the application keeps its files, from the XDG base-directory variables.

#include <expected>
#include <filesystem>
#include <string>

#include "support/environment.hpp"
#include "support/io_error.hpp"

namespace velmar::platform {

inline constexpr const char* kAppIdentifier = "com.lunder.velmar";

struct FolderError {
  std::string message;
};

class Folders {
 public:
  // The environment must outlive the resolver.
  explicit Folders(const support::Environment& env = support::process_environment()) : env_(&env) {}

  // $XDG_DATA_HOME/com.lunder.velmar (else ~/.local/share/...): app.db lives here.
  std::expected<std::filesystem::path, FolderError> app_data_dir() const;
  // $XDG_STATE_HOME/com.lunder.velmar/logs (else ~/.local/state/...).
  std::expected<std::filesystem::path, FolderError> log_dir() const;
  // $XDG_CONFIG_HOME/com.lunder.velmar/keys (else ~/.config/...): the sealing key.
  std::expected<std::filesystem::path, FolderError> key_dir() const;
  // The XDG download folder from user-dirs.dirs, else ~/Downloads.
  std::expected<std::filesystem::path, FolderError> download_dir() const;
  // $XDG_CACHE_HOME/com.lunder.velmar (else ~/.cache/...): what can be made again (the web
  // view's cache), nothing a user would miss.
  std::expected<std::filesystem::path, FolderError> app_cache_dir() const;
  // app_cache_dir()/tmp: the user's temporary folder.
  std::expected<std::filesystem::path, FolderError> temp_dir() const;
  // $HOME.
  std::expected<std::filesystem::path, FolderError> home_dir() const { return home(); }

 private:
  std::expected<std::filesystem::path, FolderError> home() const;
  // An absolute $name, else home/fallback.
  std::expected<std::filesystem::path, FolderError> base(const char* name, const char* fallback) const;
  const support::Environment* env_;
};

// Creates the folder and its missing parents; folders created here get mode 0700.
std::expected<void, support::IoError> create_private_dirs(const std::filesystem::path& dir);

// create_private_dirs, then the folder itself set to 0700 whatever mode it had before: the data
// and log folders hold what no other user may read, also when an older build or the user's
// tools made them open. Links are followed, as the folder may be moved elsewhere on purpose.
std::expected<void, support::IoError> open_private_dir(const std::filesystem::path& dir);

// The file created 0600 when missing, an existing one set to 0600; a link is not followed.
// With create false a missing file is left missing.
std::expected<void, support::IoError> make_private_file(const std::filesystem::path& file, bool create = true);

// The temporary folder of temp_dir(), created 0700, then checked without following links:
// a real folder of this user that nobody else may enter. Checked on every call, since the
// folder holds what other users must neither read nor redirect.
std::expected<std::filesystem::path, support::IoError> system_temp_folder(const Folders& folders);

}  // namespace velmar::platform
