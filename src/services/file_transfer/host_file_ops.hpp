#pragma once
// The host's file-system steps under the file worker and the clipboard staging: the folder
// listing of a FILE_LIST_REQUEST, metadata, removal, creation and renaming of host paths.
// Host paths are POSIX paths used as given; each step is one job on the blocking pool.

#include <expected>
#include <string>
#include <vector>

#include "platform/file_system.hpp"
#include "remote_control/files/file_message.hpp"
#include "support/async.hpp"

namespace velmar::services::file_transfer {

// A failed step: the system's message and code ("No such file or directory (os error 2)"),
// or "background task failed" when the job ended without a result.
struct HostIoError {
  std::string text;
  int code = 0;  // the errno value; 0 for a lost job
};

// The entries of a folder ("/" or a single backslash: the root folder), temporary transfer
// files left out, folders first then by lower-cased name. A folder is "folder"; everything
// else, links, FIFOs, sockets and devices included, is "file", with a size only for regular
// files; nothing but the folder itself is opened. Failure texts: "读取远端目录失败: {}" and
// "读取目录项失败: {}".
support::Awaitable<std::expected<std::vector<remote_control::FileEntryView>, std::string>> list_host_directory(
    std::string path, support::asio::thread_pool& blocking);

support::Awaitable<std::expected<platform::PathMetadata, HostIoError>> read_path_metadata(
    std::string path, bool follow_links, support::asio::thread_pool& blocking);
support::Awaitable<std::expected<void, HostIoError>> remove_file_path(std::string path,
                                                                      support::asio::thread_pool& blocking);
support::Awaitable<std::expected<void, HostIoError>> remove_folder_tree(std::string path,
                                                                        support::asio::thread_pool& blocking);
support::Awaitable<std::expected<void, HostIoError>> create_folder_tree(std::string path,
                                                                        support::asio::thread_pool& blocking);
// One rename(2): a file at `to` is replaced in one step.
support::Awaitable<std::expected<void, HostIoError>> rename_path(std::string from, std::string to,
                                                                 support::asio::thread_pool& blocking);

}  // namespace velmar::services::file_transfer
