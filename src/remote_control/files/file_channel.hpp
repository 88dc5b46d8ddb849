#pragma once
// File bytes on the `remote-file` channel: a run of headerless binary messages after a
// request and its first answer. One side sends a file from an offset, the other writes what
// arrives into a temporary file from its resume offset; the callers name the files, choose
// the offsets and rename afterwards. Disk work runs on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

// Every sender passes this chunk size: one data channel message each.
inline constexpr std::size_t kFileChunkBytes = 65536;
// The largest file, binary message or announced total a stream takes (the limit itself is allowed).
inline constexpr std::uint64_t kMaxFileStreamBytes = 4'294'967'296;
// How long a receive waits for each next event.
inline constexpr std::chrono::seconds kFileStreamWait{30};
// A temporary file is its target's path followed by this.
inline constexpr std::string_view kTemporaryFileSuffix = ".corvane.part";
// Beside a download's temporary file, the record of what it is part of.
inline constexpr std::string_view kTemporaryOriginSuffix = ".corvane.part.source";
// A transfer's own scratch files, which no listing shows.
inline bool is_transfer_scratch_name(std::string_view name) {
  return name.ends_with(kTemporaryFileSuffix) || name.ends_with(kTemporaryOriginSuffix);
}

class FileChannelError {
 public:
  enum class Kind {
    EmptyMessage,
    MessageTooLarge,
    Serialization,
    InvalidMessage,
    Unavailable,
    Send,
    Read,
    DataTooLarge,
    Incomplete,
    Refused
  };

  static FileChannelError empty_message() { return {Kind::EmptyMessage}; }
  static FileChannelError message_too_large(std::uint64_t limit, std::uint64_t length) {
    return {Kind::MessageTooLarge, limit, length};
  }
  static FileChannelError serialization() { return {Kind::Serialization}; }
  static FileChannelError invalid_message() { return {Kind::InvalidMessage}; }
  static FileChannelError unavailable() { return {Kind::Unavailable}; }
  static FileChannelError send(std::string text) { return {Kind::Send, 0, 0, std::move(text)}; }
  static FileChannelError read(std::string text) { return {Kind::Read, 0, 0, std::move(text)}; }
  static FileChannelError data_too_large(std::uint64_t length) { return {Kind::DataTooLarge, length}; }
  static FileChannelError incomplete(std::uint64_t expected, std::uint64_t received) {
    return {Kind::Incomplete, expected, received};
  }
  // The sender's own failure answer to the request the stream belongs to: its text as is.
  static FileChannelError refused(std::string text) { return {Kind::Refused, 0, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  // Incomplete: expected and received; DataTooLarge: the length; MessageTooLarge: limit and length.
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  const std::string& text() const { return text_; }

  // "文件传输不完整，预期 10 字节，实际收到 12 字节", "文件 DataChannel 读取失败: 等待文件数据超时", ...
  friend std::string display_message(const FileChannelError& e);
  friend bool operator==(const FileChannelError&, const FileChannelError&) = default;

 private:
  FileChannelError(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0, std::string text = {})
      : kind_(kind), first_(first), second_(second), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string text_;
};
std::string display_message(const FileChannelError& e);
// "FILE_CHANNEL_INCOMPLETE", ...
std::string_view stable_code(FileChannelError::Kind kind);

// Sends the file at `path` from `offset` to its end as binary messages of at most `chunk`
// bytes (1 when 0), one send at a time, the file read ahead in batches of chunks; gives the
// number of bytes sent. Only regular
// files are sent; the file is opened without waiting, so a FIFO put there never blocks.
// `may_go_on`, when given, is asked before every chunk; once it says no, the stream stops
// with a Read error and the bytes sent so far.
support::Awaitable<std::expected<std::uint64_t, FileChannelError>> stream_file_to_channel(
    DataChannelPtr channel, std::string path, std::uint64_t offset, std::size_t chunk,
    support::asio::thread_pool& blocking, std::function<bool()> may_go_on = nullptr);

// Writes the binary messages that arrive into `temporary` (never through a link), cut to
// `offset` first, until the file holds `expected_total` bytes, or until the channel ends when
// no total is given (then at most 4 GiB); gives the file's length. Text messages are dropped,
// except a failure answer to `request_id` when given: the sender has stopped, and the receive
// ends at once with its text (Refused). Each wait for the next event is limited to 30 seconds.
// `may_go_on`, when given, is asked before each message is written; once it says no, the
// receive stops with a Read error. The file is kept as it stands on every failure.
support::Awaitable<std::expected<std::uint64_t, FileChannelError>> receive_file_to_temp(
    DataChannelPtr channel, std::string temporary, std::uint64_t offset, std::optional<std::uint64_t> expected_total,
    support::asio::thread_pool& blocking, std::function<bool()> may_go_on = nullptr,
    std::optional<std::string> request_id = std::nullopt);

// A temporary path that one transfer of this process writes; a second claim of the same path
// fails until the first is dropped, so two transfers never write one temporary file at once.
class TemporaryFileClaim {
 public:
  static std::optional<TemporaryFileClaim> claim(std::string path);
  TemporaryFileClaim(TemporaryFileClaim&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  TemporaryFileClaim& operator=(TemporaryFileClaim&& other) noexcept;
  ~TemporaryFileClaim();
  const std::string& path() const { return *path_; }

 private:
  explicit TemporaryFileClaim(std::string path) : path_(std::move(path)) {}
  void release() noexcept;
  std::optional<std::string> path_;
};
// Whether a transfer of this process holds the path now.
bool temporary_file_in_use(const std::string& path);

// The requests a host's file worker is carrying out, counted for the session's control task:
// when control ends, the running request stops at its next chunk and sends its refusal, and the
// control task lets that leave before its DECISION, which ends the session.
class FileRequestsUnderWay {
 public:
  // Counts one request while it lives.
  class Hold {
   public:
    explicit Hold(FileRequestsUnderWay* counter) : counter_(counter) {
      if (counter_) counter_->count_.fetch_add(1);
    }
    Hold(Hold&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (counter_) counter_->count_.fetch_sub(1);
    }

   private:
    FileRequestsUnderWay* counter_;
  };
  bool idle() const { return count_.load() == 0; }

 private:
  std::atomic<int> count_{0};
};
using FileRequestsUnderWayPtr = std::shared_ptr<FileRequestsUnderWay>;

}  // namespace velmar::remote_control
