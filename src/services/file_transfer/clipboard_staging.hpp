#pragma once
// Files pasted from the controller onto the host's clipboard: the prepare request makes a
// fresh staging folder for the paste and names one host path per file, the files then arrive
// as ordinary uploads, and the commit checks the paths and puts them on the clipboard as a
// file list. Nothing under the staging root is ever reached through a link.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "platform/system_clipboard.hpp"
#include "remote_control/files/file_message.hpp"
#include "support/async.hpp"

namespace velmar::services::file_transfer {

inline constexpr std::size_t kMaxClipboardFiles = 128;
inline constexpr std::size_t kMaxClipboardPathBytes = 32768;
inline constexpr std::size_t kMaxStagingNameChars = 64;
inline constexpr std::uint64_t kMaxStagedFileBytes = 4'294'967'296;

// The ASCII letters, digits and "-" of the request id, in order, at most 64 of them.
std::string staging_folder_name(std::string_view request_id);

// The staging root: the user's temporary folder, "Corvane", "clipboard".
std::vector<std::string> staging_root_components();

// The answer to a prepare request: a new, empty staging folder and, for each file in order,
// its host path "<root>/<folder>/<index:03>_<name>" in `data` as a JSON array.
support::Awaitable<remote_control::FileResponse> prepare_clipboard_staging(
    const remote_control::FileClipboardPrepareRequest& request, const platform::Folders& folders,
    support::asio::thread_pool& blocking);

// The answer to a commit request whose grant was checked: 1 to 128 paths, each a regular file
// below the staging root without "..", written to the clipboard (none: the host has no
// clipboard). The checks run in the caller's task.
support::Awaitable<remote_control::FileResponse> commit_clipboard_files(
    remote_control::FileClipboardCommitRequest request, const platform::Folders& folders,
    std::shared_ptr<platform::SystemClipboard> clipboard);

}  // namespace velmar::services::file_transfer
