/*
 * Runs the page's file commands: each hands its arguments to the file transfer service or the
 * clipboard reader, waits, and turns the result into one JSON answer or one failure. Two helpers
 * give the transfers a common failure code and the number answers a common shape. Nothing is kept
 * here between calls, and the session is known only by the id passed along.
 */
#include "commands/files.hpp"

#include "services/file_transfer/controller_transfers.hpp"
#include "support/utf8.hpp"

namespace velmar::commands {
namespace {

namespace ft = services::file_transfer;

std::unexpected<CommandFailure> transfer_failed(const database::AppError& e) {
  return fail(CommandErrorPayload{std::string(kFileTransferFailed), display_message(e)});
}

// For the commands whose whole answer is a count. The number goes out bare, so a result of 0
// answers 0 and stays distinct from a failure.
template <typename T>
CommandResult number_or_failure(const std::expected<T, database::AppError>& r) {
  if (!r) return transfer_failed(r.error());
  return support::Json(*r);
}

}  // namespace

support::Awaitable<CommandResult> list_remote_directory(FileTransferService service, std::string session_id,
                                                        std::string path) {
  auto op = ft::list_remote_directory(service, std::move(session_id), std::move(path));
  auto listed = co_await std::move(op);
  if (!listed) co_return transfer_failed(listed.error());
  co_return remote_control::serialize_file_entry_view(*listed);
}

support::Awaitable<CommandResult> download_remote_file(FileTransferService service, std::string session_id,
                                                       std::string remote_path,
                                                       std::optional<std::string> local_directory) {
  // Only an absent folder selects the default; an empty string counts as given and goes on
  // unchanged.
  std::string folder = local_directory ? std::move(*local_directory) : service.default_download_dir;
  auto op = ft::download_to_local_directory(service, std::move(session_id), std::move(remote_path), std::move(folder));
  auto saved = co_await std::move(op);
  if (!saved) co_return transfer_failed(saved.error());
  // JSON text has to be UTF-8 while a saved path may hold other bytes, so the answer can differ
  // from the real name on disk.
  co_return support::Json(support::lossy_utf8(*saved));
}

support::Awaitable<CommandResult> upload_local_file(FileTransferService service, std::string session_id,
                                                    std::string local_path, std::string remote_path) {
  auto op = ft::upload_local_file(service, std::move(session_id), std::move(local_path), std::move(remote_path));
  auto sent = co_await std::move(op);
  co_return number_or_failure(sent);
}

support::Awaitable<CommandResult> paste_local_files_to_remote(FileTransferService service, std::string session_id,
                                                              std::vector<std::string> local_paths) {
  auto op = ft::paste_files_to_remote_clipboard(service, std::move(session_id), std::move(local_paths));
  auto sent = co_await std::move(op);
  co_return number_or_failure(sent);
}

// The service is a reference here, not a copy as in the transfers above, so the caller's object
// must still be alive when the coroutine body runs.
support::Awaitable<CommandResult> register_file_transfer_session(const FileTransferService& service,
                                                                 std::string session_id) {
  auto op = service.registry->register_file_channel(std::move(session_id));
  co_await std::move(op);
  co_return support::Json(nullptr);
}

support::Awaitable<CommandResult> read_clipboard_file_paths(platform::SystemClipboard& clipboard) {
  auto paths = co_await clipboard.read_file_paths();
  if (!paths) {
    // The reader's own text goes in the one form the page knows; an unsupported clipboard too.
    const auto& e = paths.error();
    const std::string cause =
        e.kind() == platform::SystemClipboardError::Kind::Unsupported ? platform::display_message(e) : e.text();
    co_return fail(CommandErrorPayload{std::string(kClipboardReadFailed), "读取系统剪贴板失败: " + cause});
  }
  // Starting from an array makes an empty list of paths answer [] instead of null.
  support::Json out = support::Json::array();
  for (auto& p : *paths) out.push_back(std::move(p));
  co_return out;
}

}  // namespace velmar::commands
