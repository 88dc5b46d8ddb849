#pragma once
// The page's file commands on a running session (listing a host folder, download, upload,
// paste, registration) over the controller's file transfer service, and the local clipboard's
// file list. Every transfer failure answers FILE_TRANSFER_FAILED with the error's display text.

#include <optional>
#include <string>
#include <vector>

#include "commands/command_error.hpp"
#include "platform/system_clipboard.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "support/async.hpp"

namespace velmar::commands {

inline constexpr std::string_view kFileTransferFailed = "FILE_TRANSFER_FAILED";
inline constexpr std::string_view kClipboardReadFailed = "CLIPBOARD_READ_FAILED";

using services::file_transfer::FileTransferService;

// The host's entries in the order it sent them.
support::Awaitable<CommandResult> list_remote_directory(FileTransferService service, std::string session_id,
                                                        std::string path);
// Saves into `local_directory` as given, or the service's default folder when absent; answers
// the saved path (ill-formed bytes replaced by U+FFFD).
support::Awaitable<CommandResult> download_remote_file(FileTransferService service, std::string session_id,
                                                       std::string remote_path,
                                                       std::optional<std::string> local_directory);
// Answers the uploaded file's size.
support::Awaitable<CommandResult> upload_local_file(FileTransferService service, std::string session_id,
                                                    std::string local_path, std::string remote_path);
// Answers the bytes sent.
support::Awaitable<CommandResult> paste_local_files_to_remote(FileTransferService service, std::string session_id,
                                                              std::vector<std::string> local_paths);
// Makes sure the session has an entry (a second call keeps the one there); answers null.
support::Awaitable<CommandResult> register_file_transfer_session(const FileTransferService& service,
                                                                 std::string session_id);

// The files another program put on the clipboard; every failure of the reader answers
// CLIPBOARD_READ_FAILED "读取系统剪贴板失败: {}".
support::Awaitable<CommandResult> read_clipboard_file_paths(platform::SystemClipboard& clipboard);

}  // namespace velmar::commands
