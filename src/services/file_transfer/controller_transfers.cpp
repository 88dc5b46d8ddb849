#include "services/file_transfer/controller_transfers.hpp"

#include <fmt/format.h>

#include "platform/file_system.hpp"
#include "remote_control/files/file_channel.hpp"
#include "services/file_transfer/file_names.hpp"
#include "services/file_transfer/partial_download.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/file_name.hpp"
#include "support/utf8.hpp"

namespace velmar::services::file_transfer {
namespace {

namespace rc = remote_control;
using database::AppError;
using support::Awaitable;

constexpr std::string_view kJobFailedText = "background task failed";

template <typename T>
using Result = std::expected<T, AppError>;

// The system's text of a blocking job's I/O failure, or of the lost job.
template <typename T>
std::optional<std::string> job_failure(
    const std::expected<std::expected<T, support::IoError>, support::TaskFailure>& r) {
  if (!r) return std::string(kJobFailedText);
  if (!*r) return display_message(r->error());
  return std::nullopt;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

bool taken(const std::string& path) {
  return platform::path_present(path) || rc::temporary_file_in_use(path + std::string(rc::kTemporaryFileSuffix));
}

// Encodes and sends one request; the failures carry the flow's own prefixes.
Awaitable<Result<void>> send_request(rc::DataChannelPtr channel, rc::FileTransferRequest request,
                                     std::string_view encode_prefix, std::string_view send_prefix) {
  auto text = rc::encode_file_request(request);
  if (!text)
    co_return std::unexpected(
        AppError::custom(std::string(encode_prefix) + std::string(rc::display_message(text.error()))));
  auto sent = co_await channel->send_text(std::move(*text));
  if (!sent) co_return std::unexpected(AppError::custom(std::string(send_prefix) + display_message(sent.error())));
  co_return Result<void>{};
}

AppError refused(const rc::FileResponse& response, std::string_view fallback) {
  return AppError::custom(response.message.value_or(std::string(fallback)));
}

// A download's receive that failed: the host's own refusal as it is, else with the prefix.
AppError receive_failed(const rc::FileChannelError& e) {
  if (e.kind() == rc::FileChannelError::Kind::Refused) return AppError::custom(e.text());
  return AppError::custom("接收文件失败: " + display_message(e));
}

AppError unconfirmed_size() {
  return AppError::custom("接收文件失败: " +
                          display_message(rc::FileChannelError::read("远端未告知文件大小，无法确认文件完整")));
}

struct UploadTexts {
  std::string_view id_prefix;
  std::string_view encode_prefix;
  std::string_view send_prefix;
  std::string_view stream_prefix;
};
constexpr UploadTexts kSingleUpload{"upload", "序列化上传请求失败: ", "发送上传请求失败: ", "发送文件失败: "};
constexpr UploadTexts kPasteUpload{"clipboard-upload",
                                   "序列化剪贴板上传请求失败: ", "发送剪贴板文件失败: ", "发送剪贴板文件失败: "};

// One upload on a held channel: announce, learn the host's resume point, stream, confirm.
Awaitable<Result<void>> upload_on(const FileTransferService& service, const rc::DataChannelPtr& channel,
                                  const std::string& local_path, const std::string& remote_path,
                                  const platform::PathMetadata& local, const UploadTexts& texts) {
  const std::string id = rc::new_file_request_id(texts.id_prefix);
  // The file's time goes along, so that the host resumes only a part of this very file.
  rc::FileTransferRequest request = rc::FileUploadRequest{id, remote_path, "", local.length, 0, local.modified_at_ms};
  auto sent = co_await send_request(channel, std::move(request), texts.encode_prefix, texts.send_prefix);
  if (!sent) co_return std::unexpected(sent.error());
  auto start = co_await file_request_round_trip(channel, id);
  if (!start) co_return std::unexpected(start.error());
  if (!start->ok) co_return std::unexpected(refused(*start, "远端文件续传准备失败"));
  if (!start->data_size) co_return std::unexpected(AppError::custom("远端文件续传响应无效"));
  auto streamed = co_await rc::stream_file_to_channel(channel, local_path, *start->data_size, rc::kFileChunkBytes,
                                                      *service.blocking);
  if (!streamed)
    co_return std::unexpected(AppError::custom(std::string(texts.stream_prefix) + display_message(streamed.error())));
  auto done = co_await file_request_round_trip(channel, id);
  if (!done) co_return std::unexpected(done.error());
  if (!done->ok) co_return std::unexpected(refused(*done, "远端文件上传失败"));
  co_return Result<void>{};
}

Awaitable<Result<platform::PathMetadata>> local_metadata(const FileTransferService& service, const std::string& path) {
  auto meta = co_await support::run_blocking(*service.blocking, [&] { return platform::path_metadata(path, true); });
  if (auto why = job_failure(meta)) co_return std::unexpected(AppError::custom("读取本地文件失败: " + *why));
  co_return **meta;
}

// The local file's own name (the text after its last "/"), if it is one.
std::optional<std::string> local_file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string choose_download_target(const std::string& directory, const std::string& name) {
  if (!taken(join(directory, name))) return join(directory, name);
  for (int n = 1; n <= kMaxNumberedDownloadNames; ++n) {
    const std::string candidate = join(directory, support::numbered_file_name(name, n));
    if (!taken(candidate)) return candidate;
  }
  const auto parts = support::split_file_name(name);
  return join(directory, fmt::format("{}-{}{}", parts.stem, rc::new_file_request_id("file"), parts.extension));
}

Awaitable<Result<std::vector<rc::FileEntryView>>> list_remote_directory(const FileTransferService& service,
                                                                        std::string session_id, std::string path) {
  auto lease = co_await service.registry->find_file_transfer_session(std::move(session_id));
  if (!lease) co_return std::unexpected(lease.error());
  const std::string id = rc::new_file_request_id("list");
  rc::FileTransferRequest request = rc::FileListRequest{id, std::move(path)};
  auto sent = co_await send_request(lease->channel(), std::move(request), "序列化目录请求失败: ", "发送目录请求失败: ");
  if (!sent) co_return std::unexpected(sent.error());
  auto response = co_await file_request_round_trip(lease->channel(), id);
  if (!response) co_return std::unexpected(response.error());
  if (!response->ok) co_return std::unexpected(refused(*response, "远端目录读取失败"));
  co_return response->entries.value_or(std::vector<rc::FileEntryView>{});
}

Awaitable<Result<std::string>> download_to_local_directory(const FileTransferService& service, std::string session_id,
                                                           std::string remote_path, std::string local_directory) {
  auto lease = co_await service.registry->find_file_transfer_session(std::move(session_id));
  if (!lease) co_return std::unexpected(lease.error());
  const rc::DataChannelPtr& channel = lease->channel();
  const std::string name = download_file_name(remote_path);
  auto& pool = *service.blocking;

  auto made = co_await support::run_blocking(pool, [&] { return platform::create_folder_tree(local_directory); });
  if (auto why = job_failure(made)) co_return std::unexpected(AppError::custom("创建下载目录失败: " + *why));

  // The name and its temporary file are claimed together, so no other transfer of this
  // process writes that temporary file while this one does.
  std::string target;
  std::optional<rc::TemporaryFileClaim> claim;
  while (!claim) {
    auto chosen = co_await support::run_blocking(pool, [&] { return choose_download_target(local_directory, name); });
    if (!chosen) co_return std::unexpected(AppError::custom("创建下载目录失败: " + std::string(kJobFailedText)));
    target = std::move(*chosen);
    claim = rc::TemporaryFileClaim::claim(target + std::string(rc::kTemporaryFileSuffix));
  }
  const std::string temporary = claim->path();
  const std::string& host = lease->host_device_id();
  // The temporary file is resumed only as the same file of the same host: its record beside
  // it names what it is part of.
  auto kept_read = co_await support::run_blocking(pool, [&] { return read_partial_origin(temporary); });
  std::optional<PartialOrigin> kept = kept_read ? *kept_read : std::nullopt;
  auto partial = co_await support::run_blocking(pool, [&] { return platform::path_metadata(temporary, false); });
  std::optional<platform::PathMetadata> partial_meta;
  if (partial && *partial) partial_meta = **partial;
  std::uint64_t offset = resume_offset(kept, partial_meta, host, remote_path);

  std::optional<std::uint64_t> total;
  std::string last_id;
  for (bool again = true; again;) {
    again = false;
    const std::string id = rc::new_file_request_id("download");
    last_id = id;
    rc::FileTransferRequest request = rc::FileDownloadRequest{id, remote_path, offset};
    auto sent = co_await send_request(channel, std::move(request), "序列化下载请求失败: ", "发送下载请求失败: ");
    if (!sent) co_return std::unexpected(sent.error());
    auto response = co_await file_request_round_trip(channel, id);
    if (!response) co_return std::unexpected(response.error());
    if (!response->ok) co_return std::unexpected(refused(*response, "远端文件下载失败"));
    total = response->data_size;
    const std::optional<PartialOrigin> answered = answered_origin(*response, host, remote_path);
    if (offset != 0 && answered != kept) {
      // The host's file is no longer the one the temporary file began with. Its record goes
      // first, so nothing resumes these bytes again; what the host sends from the offset is
      // read off into the file being discarded (there is no way to stop it), and the whole
      // file is asked for once more.
      auto forgotten = co_await support::run_blocking(pool, [&] { return forget_partial_origin(temporary); });
      if (auto why = job_failure(forgotten))
        co_return std::unexpected(AppError::custom(
            "接收文件失败: " + display_message(rc::FileChannelError::read("删除临时文件来源失败: " + *why))));
      if (!total) co_return std::unexpected(unconfirmed_size());
      if (*total > offset) {
        auto drained = co_await rc::receive_file_to_temp(channel, temporary, offset, total, pool, nullptr, id);
        if (!drained) co_return std::unexpected(receive_failed(drained.error()));
      }
      offset = 0;
      kept.reset();
      again = true;
      continue;
    }
    if (offset == 0) {
      // Begun from nothing: the old bytes go before the new record is written, so no record
      // ever names bytes of another file. Without the host's size and time nothing records
      // the file, and a later attempt begins from nothing again.
      auto begun = co_await support::run_blocking(pool, [&]() -> std::expected<void, support::IoError> {
        if (auto forgotten = forget_partial_origin(temporary); !forgotten) return forgotten;
        auto now = platform::path_metadata(temporary, false);
        if (now && now->kind == platform::PathKind::Regular && now->length > 0) {
          if (auto removed = platform::remove_file(temporary); !removed) return removed;
        }
        if (!answered) return {};
        return write_partial_origin(temporary, *answered);
      });
      if (auto why = job_failure(begun))
        co_return std::unexpected(AppError::custom(
            "接收文件失败: " + display_message(rc::FileChannelError::read("记录临时文件来源失败: " + *why))));
    }
  }
  // The request's id goes along: a host that stops the stream (control ended) says why at once.
  auto received = co_await rc::receive_file_to_temp(channel, temporary, offset, total, pool, nullptr, last_id);
  if (!received) co_return std::unexpected(receive_failed(received.error()));
  // Without the host's size, the stream's end was only the channel's close, which a cut-off
  // looks like too: the bytes stay in the temporary file and nothing is saved as complete.
  if (!total) co_return std::unexpected(unconfirmed_size());
  auto moved = co_await support::run_blocking(pool, [&] { return platform::rename_path(temporary, target); });
  if (auto why = job_failure(moved)) co_return std::unexpected(AppError::custom("完成文件保存失败: " + *why));
  // The record goes with its temporary file; one left behind names a file that is gone.
  (void)co_await support::run_blocking(pool, [&] { return forget_partial_origin(temporary); });
  co_return target;
}

Awaitable<Result<std::uint64_t>> upload_local_file(const FileTransferService& service, std::string session_id,
                                                   std::string local_path, std::string remote_path) {
  auto meta = co_await local_metadata(service, local_path);
  if (!meta) co_return std::unexpected(meta.error());
  if (meta->kind != platform::PathKind::Regular) co_return std::unexpected(AppError::invalid_input("路径不是文件"));
  const std::uint64_t size = meta->length;
  auto lease = co_await service.registry->find_file_transfer_session(std::move(session_id));
  if (!lease) co_return std::unexpected(lease.error());
  auto uploaded = co_await upload_on(service, lease->channel(), local_path, remote_path, *meta, kSingleUpload);
  if (!uploaded) co_return std::unexpected(uploaded.error());
  co_return size;
}

Awaitable<Result<std::uint64_t>> paste_files_to_remote_clipboard(const FileTransferService& service,
                                                                 std::string session_id,
                                                                 std::vector<std::string> local_paths) {
  if (local_paths.empty()) co_return std::unexpected(AppError::invalid_input("剪贴板中没有文件"));
  if (local_paths.size() > kMaxPastedFiles)
    co_return std::unexpected(AppError::invalid_input("一次最多粘贴 128 个文件"));
  auto lease = co_await service.registry->find_file_transfer_session(std::move(session_id));
  if (!lease) co_return std::unexpected(lease.error());
  const rc::DataChannelPtr& channel = lease->channel();

  rc::FileClipboardPrepareRequest prepare{rc::new_file_request_id("clipboard-prepare"), {}};
  for (const auto& path : local_paths) {
    auto meta = co_await local_metadata(service, path);
    if (!meta) co_return std::unexpected(meta.error());
    if (meta->kind != platform::PathKind::Regular)
      co_return std::unexpected(AppError::invalid_input("路径不是文件: " + path));
    auto name = local_file_name(path);
    if (!name) co_return std::unexpected(AppError::invalid_input("剪贴板文件名无效"));
    prepare.files.push_back(rc::FileClipboardItem{std::move(*name), meta->length});
  }
  rc::FileTransferRequest prepare_request = prepare;
  auto sent = co_await send_request(channel, std::move(prepare_request), "", "发送剪贴板准备请求失败: ");
  if (!sent) co_return std::unexpected(sent.error());
  auto prepared = co_await file_request_round_trip(channel, prepare.request_id);
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!prepared->ok) co_return std::unexpected(refused(*prepared, "远端剪贴板准备失败"));
  if (!prepared->data) co_return std::unexpected(AppError::custom("远端剪贴板准备响应无效"));
  auto parsed = support::parse_json_strict(*prepared->data);
  std::vector<std::string> staged;
  if (parsed && !parsed->is_array())
    parsed = std::unexpected(support::JsonError{"invalid type: expected an array of strings"});
  if (!parsed) co_return std::unexpected(AppError::custom("解析远端剪贴板路径失败: " + parsed.error().message));
  for (const auto& v : *parsed) {
    if (!v.is_string())
      co_return std::unexpected(AppError::custom(
          "解析远端剪贴板路径失败: invalid type: " + std::string(support::json_type_name(v)) + ", expected a string"));
    staged.push_back(v.get<std::string>());
  }
  if (staged.size() != local_paths.size())
    co_return std::unexpected(AppError::custom("远端返回的剪贴板文件数量不一致"));

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < local_paths.size(); ++i) {
    auto meta = co_await local_metadata(service, local_paths[i]);
    if (!meta) co_return std::unexpected(meta.error());
    // Only regular files are sent; the stream checks the opened file again.
    if (meta->kind != platform::PathKind::Regular)
      co_return std::unexpected(AppError::invalid_input("路径不是文件: " + local_paths[i]));
    auto uploaded = co_await upload_on(service, channel, local_paths[i], staged[i], *meta, kPasteUpload);
    if (!uploaded) co_return std::unexpected(uploaded.error());
    if (total + meta->length < total) co_return std::unexpected(AppError::custom("剪贴板文件大小溢出"));
    total += meta->length;
  }

  const rc::FileClipboardCommitRequest commit{rc::new_file_request_id("clipboard-commit"), staged};
  rc::FileTransferRequest commit_request = commit;
  auto committed_sent = co_await send_request(channel, std::move(commit_request), "", "发送剪贴板提交请求失败: ");
  if (!committed_sent) co_return std::unexpected(committed_sent.error());
  auto committed = co_await file_request_round_trip(channel, commit.request_id);
  if (!committed) co_return std::unexpected(committed.error());
  if (!committed->ok) co_return std::unexpected(refused(*committed, "远端系统剪贴板设置失败"));
  co_return total;
}

}  // namespace velmar::services::file_transfer
