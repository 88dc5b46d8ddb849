#pragma once
// The controller's file operations on a running session: list a host folder, download a host
// file into a local folder, upload a local file, and paste local files onto the host's
// clipboard. Each holds its session's channel from lookup to last answer; failures are
// AppError values whose display text the page shows.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "database/app_error.hpp"
#include "remote_control/files/file_message.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "support/async.hpp"

namespace velmar::services::file_transfer {

inline constexpr std::size_t kMaxPastedFiles = 128;
// The numbered names a download tries before it falls back to a request id in the name.
inline constexpr int kMaxNumberedDownloadNames = 9999;

// The host's entries of the folder in the order it sent them ("/" lists its root).
support::Awaitable<std::expected<std::vector<remote_control::FileEntryView>, database::AppError>> list_remote_directory(
    const FileTransferService& service, std::string session_id, std::string path);

// Saves the host file into the local folder under its name, or the first free
// "name (n).ext"; resumes a ".corvane.part" file left by an earlier attempt. Gives the path.
support::Awaitable<std::expected<std::string, database::AppError>> download_to_local_directory(
    const FileTransferService& service, std::string session_id, std::string remote_path, std::string local_directory);

// Sends a local regular file to the host path, from where the host's temporary file ends.
// Gives the file's size.
support::Awaitable<std::expected<std::uint64_t, database::AppError>> upload_local_file(
    const FileTransferService& service, std::string session_id, std::string local_path, std::string remote_path);

// Stages 1 to 128 local regular files on the host and puts them on its clipboard. Gives the
// bytes sent, the sum of each file's length when its upload began.
support::Awaitable<std::expected<std::uint64_t, database::AppError>> paste_files_to_remote_clipboard(
    const FileTransferService& service, std::string session_id, std::vector<std::string> local_paths);

// The local name chosen for `name` in `directory`: the name itself while nothing is there,
// else "stem (n).ext" for n = 1..9999, else "stem-file-<nanoseconds>.ext". A name whose
// temporary file another transfer of this process writes counts as taken.
std::string choose_download_target(const std::string& directory, const std::string& name);

}  // namespace velmar::services::file_transfer
