#pragma once
// The messages of the `remote-file` channel: the controller's requests, the host's
// FILE_RESPONSE, the folder entry record, request identifiers, and their strict reader and
// compact writer. File contents never travel here; they are binary messages of their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/clock.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

// Refused when writing or reading a text message; no message the system writes comes near it.
inline constexpr std::uint64_t kMaxFileMessageBytes = 8'589'934'592;
// Nesting beyond this many arrays and objects is refused when reading.
inline constexpr std::size_t kMaxFileMessageDepth = 127;

struct FileClipboardItem {
  std::string name;  // the file's name without folders
  std::uint64_t size = 0;
  friend bool operator==(const FileClipboardItem&, const FileClipboardItem&) = default;
};

struct FileListRequest {
  std::string request_id;
  std::string path;  // "/" (or a single backslash) lists the roots
  friend bool operator==(const FileListRequest&, const FileListRequest&) = default;
};

struct FileDownloadRequest {
  std::string request_id;
  std::string path;
  std::uint64_t offset = 0;  // the controller's partial length: the host sends from here
  friend bool operator==(const FileDownloadRequest&, const FileDownloadRequest&) = default;
};

struct FileUploadRequest {
  std::string request_id;
  std::string path;
  std::string data;          // always written empty; the host does not read it
  std::uint64_t size = 0;    // total length of the file being sent
  std::uint64_t offset = 0;  // always written 0; the host decides where to resume
  // The local file's modification time ("modified_at_ms", written when known): the host resumes
  // a partial file only of the very same file. A peer that sends none is resumed by size alone.
  std::optional<std::uint64_t> modified_at_ms{};
  friend bool operator==(const FileUploadRequest&, const FileUploadRequest&) = default;
};

struct FileClipboardPrepareRequest {
  std::string request_id;
  std::vector<FileClipboardItem> files;
  friend bool operator==(const FileClipboardPrepareRequest&, const FileClipboardPrepareRequest&) = default;
};

struct FileClipboardCommitRequest {
  std::string request_id;
  std::vector<std::string> paths;  // as the prepare reply gave them
  friend bool operator==(const FileClipboardCommitRequest&, const FileClipboardCommitRequest&) = default;
};

using FileTransferRequest = std::variant<FileListRequest, FileDownloadRequest, FileUploadRequest,
                                         FileClipboardPrepareRequest, FileClipboardCommitRequest>;

// "FILE_LIST_REQUEST", "FILE_DOWNLOAD_REQUEST", "FILE_UPLOAD_REQUEST",
// "FILE_CLIPBOARD_PREPARE_REQUEST", "FILE_CLIPBOARD_COMMIT_REQUEST".
std::string_view message_tag(const FileTransferRequest& request);
const std::string& request_id_of(const FileTransferRequest& request);
inline constexpr std::string_view kFileResponseTag = "FILE_RESPONSE";

enum class FileEntryType { File, Folder };
std::string_view wire_name(FileEntryType type);  // "file", "folder"

struct FileEntryView {
  std::string name;
  std::string path;  // usable as the path of a later request
  FileEntryType entry_type = FileEntryType::File;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_at_ms;  // Unix milliseconds
  friend bool operator==(const FileEntryView&, const FileEntryView&) = default;
};

// The host's only answer; every optional key is written, null when absent.
struct FileResponse {
  std::string request_id;
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::vector<FileEntryView>> entries;
  std::optional<std::string> file_name;
  std::optional<std::string> data;
  std::optional<std::uint64_t> data_size;  // "dataSize"

  static FileResponse success(std::string request_id) {
    return FileResponse{std::move(request_id), true, {}, {}, {}, {}, {}};
  }
  static FileResponse failure(std::string request_id, std::string message) {
    return FileResponse{std::move(request_id), false, std::move(message), {}, {}, {}, {}};
  }
  friend bool operator==(const FileResponse&, const FileResponse&) = default;
};
using FileTransferResponse = FileResponse;

enum class FileMessageError { Empty, TooLarge, Invalid, Serialize };
// "文件传输消息为空", "文件传输消息过大", "文件传输消息无效", "文件传输消息序列化失败".
std::string_view display_message(FileMessageError e);
// "FILE_MESSAGE_EMPTY", "FILE_MESSAGE_TOO_LARGE", "FILE_MESSAGE_INVALID", "FILE_MESSAGE_SERIALIZE".
std::string_view stable_code(FileMessageError e);

// The prefix, "-" and the nanoseconds since the Unix epoch in decimal ("list-1734187654123456700");
// a clock before 1970 gives "prefix-0".
std::string new_file_request_id(std::string_view prefix,
                                const support::WallClock& clock = support::system_wall_clock());

// Compact JSON, "type" first, then the fields in their documented order.
std::expected<std::string, FileMessageError> encode_file_request(const FileTransferRequest& request);
std::expected<std::string, FileMessageError> encode_file_response(const FileTransferResponse& response);

// Strict readers: exactly one JSON object with a known "type" of the expected side; unknown
// keys are ignored, a key given twice, a wrong type or a missing required field is Invalid.
std::expected<FileTransferRequest, FileMessageError> decode_file_request(std::string_view bytes);
std::expected<FileTransferResponse, FileMessageError> decode_file_response(std::string_view bytes);

// The entries as a JSON array in list order, each with its five keys.
support::Json serialize_file_entry_view(const std::vector<FileEntryView>& entries);

}  // namespace velmar::remote_control
