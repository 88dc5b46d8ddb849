/*
 * Keeps one entry for a session id and lends that session's first data channel to one file
 * operation at a time. A session is registered, then given a channel, and only then can a lookup
 * return a lease, which holds the entry's own mutex for as long as it lives. The registry's lock
 * guards the list and the entries' channels, and is not held while a lookup waits for a running
 * operation. With the leased channel, an operation can wait for the answer to its request id.
 */
#include "services/file_transfer/file_channel_registry.hpp"

#include <algorithm>

namespace velmar::services::file_transfer {
namespace {

using database::AppError;
using remote_control::DataChannelEvent;
using remote_control::DataChannelPtr;
using support::Awaitable;

constexpr std::string_view kNoSessionText = "文件传输会话不存在，请重新连接远程设备";
constexpr std::string_view kNotReadyText = "文件传输通道尚未就绪，请等待远程连接完成";

}  // namespace

struct FileChannelLease::Entry {
  std::string session_id;
  std::vector<DataChannelPtr> channels;  // guarded by the registry's lock
  std::string host_device_id;            // set with the first channel, before any lease
  bool removed = false;                  // guarded by the registry's lock
  support::AsyncMutex operation;         // held by the lease of the running file operation
};

// Needs no registry lock: a lease exists only after a channel was attached, and attaching writes
// the id only while the channel list is empty. Removal empties that list too, but also takes the
// entry out of attach's reach.
const std::string& FileChannelLease::host_device_id() const { return entry_->host_device_id; }

Awaitable<void> FileTransferSessionRegistry::register_file_channel(std::string session_id) {
  auto held = co_await lock_.lock();
  // A repeated registration leaves the existing entry, with its channels and host id, as it is.
  for (const auto& e : entries_)
    if (e->session_id == session_id) co_return;
  auto entry = std::make_shared<FileChannelLease::Entry>();
  entry->session_id = std::move(session_id);
  entries_.push_back(std::move(entry));
}

Awaitable<std::expected<void, AppError>> FileTransferSessionRegistry::attach_file_channel(std::string session_id,
                                                                                          DataChannelPtr channel,
                                                                                          std::string host_device_id) {
  auto held = co_await lock_.lock();
  for (const auto& e : entries_) {
    if (e->session_id != session_id) continue;
    // Only the first channel sets the host id; the one passed with a later channel is ignored.
    if (e->channels.empty()) e->host_device_id = std::move(host_device_id);
    if (std::find(e->channels.begin(), e->channels.end(), channel) == e->channels.end())
      e->channels.push_back(std::move(channel));
    co_return std::expected<void, AppError>{};
  }
  co_return std::unexpected(AppError::custom("未找到文件传输会话: " + session_id));
}

Awaitable<std::expected<FileChannelLease, AppError>> FileTransferSessionRegistry::find_file_transfer_session(
    std::string session_id) {
  // This shared handle keeps the entry and its mutex alive if the session is removed while the
  // lookup waits below.
  std::shared_ptr<FileChannelLease::Entry> entry;
  {
    auto held = co_await lock_.lock();
    for (const auto& e : entries_)
      if (e->session_id == session_id) entry = e;
    if (!entry) co_return std::unexpected(AppError::custom(std::string(kNoSessionText)));
    if (entry->channels.empty()) co_return std::unexpected(AppError::custom(std::string(kNotReadyText)));
  }
  // Waits for the session's running operation to finish, holding no registry lock.
  auto operation = co_await entry->operation.lock();
  DataChannelPtr channel;
  {
    // The registry was unlocked during the wait, so the entry is checked again. `removed` must be
    // tested before front(): the list had a channel above, and only removal empties it.
    auto held = co_await lock_.lock();
    if (entry->removed) co_return std::unexpected(AppError::custom(std::string(kNoSessionText)));
    channel = entry->channels.front();
  }
  // The operation lock moves into the lease, so the session stays taken after this coroutine ends.
  co_return FileChannelLease(std::move(channel), std::move(entry), std::move(operation));
}

Awaitable<void> FileTransferSessionRegistry::remove_file_channel(std::string session_id) {
  auto held = co_await lock_.lock();
  std::erase_if(entries_, [&](const auto& e) {
    if (e->session_id != session_id) return false;
    e->removed = true;
    e->channels.clear();  // a waiting lookup sees `removed` first; a held lease keeps its own handle
    return true;
  });
}

Awaitable<std::expected<void, AppError>> attach_session_file_channel(FileTransferSessionRegistry& registry,
                                                                     std::string session_id, DataChannelPtr channel,
                                                                     std::string host_device_id) {
  // Registering first matters, because attaching fails for an id without an entry.
  co_await registry.register_file_channel(session_id);
  co_return co_await registry.attach_file_channel(std::move(session_id), std::move(channel), std::move(host_device_id));
}

Awaitable<std::expected<remote_control::FileTransferResponse, AppError>> file_request_round_trip(
    const DataChannelPtr& channel, std::string request_id) {
  // One deadline covers the whole loop, so unrelated messages don't extend the wait: if one
  // arrives after 12 seconds, 18 remain.
  const auto deadline = support::SteadyClock::now() + kFileResponseWait;
  for (;;) {
    const auto left = std::max(deadline - support::SteadyClock::now(), support::SteadyClock::duration::zero());
    auto waited = co_await support::with_timeout(left, channel->next_event());
    if (!waited) co_return std::unexpected(AppError::custom("等待远端文件响应超时"));
    const std::optional<DataChannelEvent>& event = *waited;
    using K = DataChannelEvent::Kind;
    if (!event || event->kind == K::Closing || event->kind == K::Close)
      co_return std::unexpected(AppError::custom("文件传输通道已关闭"));
    if (event->kind == K::Error) co_return std::unexpected(AppError::custom("文件传输通道发生错误"));
    if (event->kind != K::Message || !event->is_text) continue;
    auto response = remote_control::decode_file_response(event->text());
    // Undecodable text and answers to other request ids are dropped and the loop goes on, so a
    // late answer to an earlier request can't be taken for this one.
    if (response && response->request_id == request_id) co_return std::move(*response);
  }
}

FileTransferService make_file_transfer_service(const platform::Folders& folders, support::asio::thread_pool& blocking) {
  auto downloads = folders.download_dir();
  // Copies of the service share this registry, but a second call makes a separate one that knows
  // none of the first one's sessions.
  return FileTransferService{downloads ? downloads->string() : std::string("."),
                             std::make_shared<FileTransferSessionRegistry>(), &blocking};
}

}  // namespace velmar::services::file_transfer
