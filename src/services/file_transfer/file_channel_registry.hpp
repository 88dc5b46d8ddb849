#pragma once
// The controller's map from session id to that session's `remote-file` channel, the lease
// that gives one file operation of a session the channel to itself, and the wait for the
// FILE_RESPONSE that answers a request.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/app_error.hpp"
#include "platform/folders.hpp"
#include "remote_control/files/file_message.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"
#include "support/async_mutex.hpp"

namespace velmar::services::file_transfer {

inline constexpr std::chrono::seconds kFileResponseWait{30};

// One session's channel for the length of one file operation. Every event of a channel
// reaches one reader, so two operations of a session must not wait on it together: while a
// lease lives, the session's next lookup waits.
class FileChannelLease {
 public:
  const remote_control::DataChannelPtr& channel() const { return channel_; }
  // The device id of the host at the channel's other end, as the session's ticket names it.
  const std::string& host_device_id() const;

 private:
  friend class FileTransferSessionRegistry;
  struct Entry;
  FileChannelLease(remote_control::DataChannelPtr channel, std::shared_ptr<Entry> entry, support::AsyncMutex::Lock lock)
      : channel_(std::move(channel)),
        entry_(std::move(entry)),
        lock_(std::make_unique<support::AsyncMutex::Lock>(std::move(lock))) {}
  remote_control::DataChannelPtr channel_;
  std::shared_ptr<Entry> entry_;  // owns the mutex that lock_ releases: declared before it, destroyed after it
  std::unique_ptr<support::AsyncMutex::Lock> lock_;
};

class FileTransferSessionRegistry {
 public:
  // Makes sure an entry for the id exists (ids compare byte for byte).
  support::Awaitable<void> register_file_channel(std::string session_id);
  // Appends the channel to the id's entry unless this very channel is already there, and
  // notes the session's host; fails with "未找到文件传输会话: " and the id when there is no entry.
  support::Awaitable<std::expected<void, database::AppError>> attach_file_channel(
      std::string session_id, remote_control::DataChannelPtr channel, std::string host_device_id);
  // The first channel of the id's entry, once no other operation of the session holds it:
  // "文件传输会话不存在，请重新连接远程设备" without an entry (or once it was dropped),
  // "文件传输通道尚未就绪，请等待远程连接完成" without a channel.
  support::Awaitable<std::expected<FileChannelLease, database::AppError>> find_file_transfer_session(
      std::string session_id);
  // Drops the id's entry when its session ends; a later lookup finds nothing.
  support::Awaitable<void> remove_file_channel(std::string session_id);

 private:
  support::AsyncMutex lock_;
  std::vector<std::shared_ptr<FileChannelLease::Entry>> entries_;
};

// The controller session's seam: registers the session and attaches its `remote-file` channel.
support::Awaitable<std::expected<void, database::AppError>> attach_session_file_channel(
    FileTransferSessionRegistry& registry, std::string session_id, remote_control::DataChannelPtr channel,
    std::string host_device_id);

// Waits up to 30 seconds for the FILE_RESPONSE with this request id, dropping every other
// message; sends nothing. Fails with "文件传输通道发生错误", "文件传输通道已关闭" or
// "等待远端文件响应超时".
support::Awaitable<std::expected<remote_control::FileTransferResponse, database::AppError>> file_request_round_trip(
    const remote_control::DataChannelPtr& channel, std::string request_id);

// What the controller's file operations share: the default download folder (the user's
// Downloads folder, else ".") and the one registry of the process.
struct FileTransferService {
  std::string default_download_dir;
  std::shared_ptr<FileTransferSessionRegistry> registry;
  support::asio::thread_pool* blocking = nullptr;  // where disk work runs; outlives the service
};

// The process's service: the user's download folder (else "."), a new empty registry.
FileTransferService make_file_transfer_service(const platform::Folders& folders, support::asio::thread_pool& blocking);

}  // namespace velmar::services::file_transfer
