#include "remote_control/files/file_channel.hpp"

#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/file_system.hpp"
#include "remote_control/files/file_message.hpp"

namespace velmar::remote_control {
namespace {

using support::Awaitable;
using Result = std::expected<std::uint64_t, FileChannelError>;
using namespace support::asio::experimental::awaitable_operators;

constexpr std::string_view kJobFailedText = "background task failed";

// A step's text followed by the I/O error's, or by the lost job's.
template <typename T>
std::optional<FileChannelError> step_failure(
    std::string_view step, const std::expected<std::expected<T, support::IoError>, support::TaskFailure>& r) {
  if (!r) return FileChannelError::read(std::string(step) + std::string(kJobFailedText));
  if (!*r) return FileChannelError::read(std::string(step) + display_message(r->error()));
  return std::nullopt;
}

// What one job on the pool reads ahead: up to this many chunks, each in a buffer of its own.
// With one chunk a job, every chunk waited for a round trip through the pool, which on a busy
// machine takes longer than the link needs to carry a chunk, and the sender fell behind the
// link.
constexpr std::size_t kReadAheadChunks = 16;

using Chunks = std::vector<std::vector<std::uint8_t>>;

// Up to kReadAheadChunks chunks of `size` bytes from the file's position, on the pool; none at
// the end of the file. A short read ends the batch (the next one goes on from there).
Awaitable<std::expected<std::expected<Chunks, support::IoError>, support::TaskFailure>> read_chunks(
    support::asio::thread_pool& blocking, platform::File& file, std::size_t size) {
  co_return co_await support::run_blocking(blocking, [&file, size]() -> std::expected<Chunks, support::IoError> {
    Chunks chunks;
    while (chunks.size() < kReadAheadChunks) {
      std::vector<std::uint8_t> buffer(size);
      auto n = file.read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      buffer.resize(*n);
      chunks.push_back(std::move(buffer));
      if (*n < size) break;
    }
    return chunks;
  });
}

// Sends the chunks in order, asking `may_go_on` before each; `sent` counts what went.
Awaitable<std::expected<void, FileChannelError>> send_chunks(DataChannel& channel, Chunks chunks,
                                                             const std::function<bool()>& may_go_on,
                                                             std::uint64_t& sent) {
  for (auto& bytes : chunks) {
    if (may_go_on && !may_go_on()) co_return std::unexpected(FileChannelError::read("传输已停止"));
    const std::uint64_t n = bytes.size();
    auto r = co_await channel.send_binary(std::move(bytes));
    if (!r) co_return std::unexpected(FileChannelError::send(display_message(r.error())));
    sent += n;
  }
  co_return std::expected<void, FileChannelError>{};
}

// Writes the bytes at the file's position, on the pool.
Awaitable<std::expected<std::expected<void, support::IoError>, support::TaskFailure>> write_bytes(
    support::asio::thread_pool& blocking, platform::File& file, std::vector<std::uint8_t> bytes) {
  co_return co_await support::run_blocking(blocking, [&file, &bytes] { return file.write_all(bytes); });
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& claims() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

std::string display_message(const FileChannelError& e) {
  using K = FileChannelError::Kind;
  switch (e.kind()) {
    case K::EmptyMessage:
      return "文件通道消息不能为空";
    case K::MessageTooLarge:
      return "文件通道消息超过 " + std::to_string(e.first()) + " 字节: " + std::to_string(e.second());
    case K::Serialization:
      return "文件传输消息序列化失败";
    case K::InvalidMessage:
      return "文件通道消息不是有效文件消息";
    case K::Unavailable:
      return "文件 DataChannel 不可用";
    case K::Send:
      return "文件 DataChannel 发送失败: " + e.text();
    case K::Read:
      return "文件 DataChannel 读取失败: " + e.text();
    case K::DataTooLarge:
      return "文件下载数据过大: " + std::to_string(e.first());
    case K::Incomplete:
      return "文件传输不完整，预期 " + std::to_string(e.first()) + " 字节，实际收到 " + std::to_string(e.second()) +
             " 字节";
    case K::Refused:
      return e.text();
  }
  return "文件 DataChannel 不可用";
}

std::string_view stable_code(FileChannelError::Kind kind) {
  using K = FileChannelError::Kind;
  switch (kind) {
    case K::EmptyMessage:
      return "FILE_CHANNEL_EMPTY_MESSAGE";
    case K::MessageTooLarge:
      return "FILE_CHANNEL_MESSAGE_TOO_LARGE";
    case K::Serialization:
      return "FILE_CHANNEL_SERIALIZATION";
    case K::InvalidMessage:
      return "FILE_CHANNEL_INVALID_MESSAGE";
    case K::Unavailable:
      return "FILE_CHANNEL_UNAVAILABLE";
    case K::Send:
      return "FILE_CHANNEL_SEND";
    case K::Read:
      return "FILE_CHANNEL_READ";
    case K::DataTooLarge:
      return "FILE_CHANNEL_DATA_TOO_LARGE";
    case K::Incomplete:
      return "FILE_CHANNEL_INCOMPLETE";
    case K::Refused:
      return "FILE_CHANNEL_REFUSED";
  }
  return "FILE_CHANNEL_UNAVAILABLE";
}

Awaitable<Result> stream_file_to_channel(DataChannelPtr channel, std::string path, std::uint64_t offset,
                                         std::size_t chunk, support::asio::thread_pool& blocking,
                                         std::function<bool()> may_go_on) {
  auto opened = co_await support::run_blocking(blocking, [&] { return platform::File::open_for_reading(path); });
  if (auto f = step_failure("", opened)) co_return std::unexpected(*f);
  platform::File file = std::move(**opened);

  auto meta = co_await support::run_blocking(blocking, [&] { return file.metadata(); });
  if (auto f = step_failure("获取文件元数据失败: ", meta)) co_return std::unexpected(*f);
  // Only regular files are read: the descriptor, not the name, decides, so a FIFO or device
  // swapped in after the caller's check is never read from.
  if ((**meta).kind != platform::PathKind::Regular) co_return std::unexpected(FileChannelError::read("路径不是文件"));
  const std::uint64_t length = (**meta).length;
  if (length > kMaxFileStreamBytes) co_return std::unexpected(FileChannelError::data_too_large(length));
  if (offset > length) co_return std::unexpected(FileChannelError::incomplete(length, offset));

  auto positioned = co_await support::run_blocking(blocking, [&] { return file.seek(offset); });
  if (auto f = step_failure("定位文件偏移失败: ", positioned)) co_return std::unexpected(*f);

  const std::size_t size = chunk == 0 ? 1 : chunk;
  // Each message gets its own buffer, filled by a read on the pool and handed to the channel
  // as is. The next batch is read while the current one is sent: one batch ahead at most.
  std::uint64_t sent = 0;
  auto next = co_await read_chunks(blocking, file, size);
  for (;;) {
    if (auto f = step_failure("读取文件失败: ", next)) co_return std::unexpected(*f);
    Chunks chunks = std::move(**next);
    if (chunks.empty()) co_return sent;
    auto send_op = send_chunks(*channel, std::move(chunks), may_go_on, sent);
    auto read_op = read_chunks(blocking, file, size);
    auto [r, following] = co_await (std::move(send_op) && std::move(read_op));
    if (!r) co_return std::unexpected(r.error());
    next = std::move(following);
  }
}

Awaitable<Result> receive_file_to_temp(DataChannelPtr channel, std::string temporary, std::uint64_t offset,
                                       std::optional<std::uint64_t> expected_total,
                                       support::asio::thread_pool& blocking, std::function<bool()> may_go_on,
                                       std::optional<std::string> request_id) {
  // Checked before anything is touched: no stream is allowed to grow a file past the limit.
  if (expected_total && *expected_total > kMaxFileStreamBytes)
    co_return std::unexpected(FileChannelError::data_too_large(*expected_total));

  if (const std::string parent = parent_of(temporary); !parent.empty()) {
    auto made = co_await support::run_blocking(blocking, [&] { return platform::create_folder_tree(parent); });
    if (auto f = step_failure("创建目录失败: ", made)) co_return std::unexpected(*f);
  }
  auto opened = co_await support::run_blocking(blocking, [&] { return platform::File::open_for_writing(temporary); });
  if (auto f = step_failure("创建文件失败: ", opened)) co_return std::unexpected(*f);
  platform::File file = std::move(**opened);

  if (expected_total && offset > *expected_total)
    co_return std::unexpected(FileChannelError::incomplete(*expected_total, offset));
  auto cut = co_await support::run_blocking(blocking, [&] { return file.set_length(offset); });
  if (auto f = step_failure("调整临时文件大小失败: ", cut)) co_return std::unexpected(*f);
  auto positioned = co_await support::run_blocking(blocking, [&] { return file.seek(offset); });
  if (auto f = step_failure("定位临时文件偏移失败: ", positioned)) co_return std::unexpected(*f);

  std::uint64_t received = offset;
  if (expected_total && *expected_total == received) co_return received;
  // The last message is written while the next event is awaited; the next write starts only
  // once it has completed, so the bytes reach the file in message order.
  std::optional<std::vector<std::uint8_t>> pending;
  for (;;) {
    std::expected<std::optional<DataChannelEvent>, support::TimedOut> waited;
    if (pending) {
      auto write_op = write_bytes(blocking, file, std::move(*pending));
      pending.reset();
      auto wait_op = support::with_timeout(kFileStreamWait, channel->next_event());
      auto [written, next] = co_await (std::move(write_op) && std::move(wait_op));
      if (auto f = step_failure("写入文件失败: ", written)) co_return std::unexpected(*f);
      waited = std::move(next);
    } else {
      waited = co_await support::with_timeout(kFileStreamWait, channel->next_event());
    }
    if (!waited) co_return std::unexpected(FileChannelError::read("等待文件数据超时"));
    std::optional<DataChannelEvent>& event = *waited;
    using K = DataChannelEvent::Kind;
    const bool ended = !event || event->kind == K::Closing || event->kind == K::Close;
    if (ended) {
      if (expected_total && received != *expected_total)
        co_return std::unexpected(FileChannelError::incomplete(*expected_total, received));
      co_return received;
    }
    if (event->kind == K::Error) co_return std::unexpected(FileChannelError::unavailable());
    if (event->kind != K::Message) continue;
    if (event->is_text) {
      // A stray answer is dropped, unless it announces more than any stream may carry, or it
      // is the sender's refusal of this very request (control ended, the grant expired).
      auto response = decode_file_response(event->text());
      if (response && request_id && response->request_id == *request_id && !response->ok)
        co_return std::unexpected(FileChannelError::refused(response->message.value_or("远端已停止传输")));
      if (response && response->data_size && *response->data_size > kMaxFileStreamBytes)
        co_return std::unexpected(FileChannelError::data_too_large(*response->data_size));
      continue;
    }
    if (may_go_on && !may_go_on()) co_return std::unexpected(FileChannelError::read("传输已停止"));
    const std::uint64_t n = event->payload.size();
    if (n > kMaxFileStreamBytes) co_return std::unexpected(FileChannelError::data_too_large(n));
    received += n;
    // Without a total, the limit is the only end the sender cannot talk its way past.
    if (!expected_total && received > kMaxFileStreamBytes)
      co_return std::unexpected(FileChannelError::data_too_large(received));
    if (!expected_total || received < *expected_total) {
      pending = std::move(event->payload);
      continue;
    }
    // The last message of the stream, or one past its end: written before the result.
    auto written = co_await write_bytes(blocking, file, std::move(event->payload));
    if (auto f = step_failure("写入文件失败: ", written)) co_return std::unexpected(*f);
    if (received > *expected_total) co_return std::unexpected(FileChannelError::incomplete(*expected_total, received));
    co_return received;
  }
}

std::optional<TemporaryFileClaim> TemporaryFileClaim::claim(std::string path) {
  std::lock_guard lock(claims_mutex());
  if (!claims().insert(path).second) return std::nullopt;
  return TemporaryFileClaim(std::move(path));
}

TemporaryFileClaim& TemporaryFileClaim::operator=(TemporaryFileClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

TemporaryFileClaim::~TemporaryFileClaim() { release(); }

void TemporaryFileClaim::release() noexcept {
  if (!path_) return;
  std::lock_guard lock(claims_mutex());
  claims().erase(*path_);
  path_.reset();
}

bool temporary_file_in_use(const std::string& path) {
  std::lock_guard lock(claims_mutex());
  return claims().contains(path);
}

}  // namespace velmar::remote_control
