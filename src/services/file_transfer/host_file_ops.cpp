/*
 * Runs the host's disk work on a thread pool and turns failures into text that can be shown. A
 * listing scans the folder, builds its entries and sorts them within a single pool job. The other
 * operations pass through one helper, which folds two layers of failure, a lost job and an I/O
 * error, into one error type.
 */
#include "services/file_transfer/host_file_ops.hpp"

#include <cstring>

#include "remote_control/files/file_channel.hpp"
#include "services/file_transfer/file_names.hpp"
#include "support/utf8.hpp"

namespace velmar::services::file_transfer {
namespace {

using remote_control::FileEntryType;
using remote_control::FileEntryView;
using support::Awaitable;

constexpr std::string_view kJobFailedText = "background task failed";

// Keeps the system's numeric code beside the text, so a caller can tell errors apart without
// comparing messages.
HostIoError io_text(const support::IoError& e) { return HostIoError{display_message(e), e.code.value()}; }

// Runs one step on the pool; its I/O error or the lost job becomes the step's text.
template <typename F>
auto step(support::asio::thread_pool& blocking, F f)
    -> Awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, HostIoError>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  // The result is nested: the outer layer says whether the job ran to its end, the inner one is
  // what `f` returned. The outer one must be checked first, since `*r` has no value after a lost
  // job.
  auto r = co_await support::run_blocking(blocking, std::move(f));
  if (!r) co_return std::unexpected(HostIoError{std::string(kJobFailedText)});
  if (!*r) co_return std::unexpected(io_text(r->error()));
  // A void step has no value to move out, so `**r` must not be compiled for it.
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HostIoError>{};
  } else {
    co_return std::move(**r);
  }
}

std::expected<std::vector<FileEntryView>, std::string> list_blocking(const std::string& path) {
  // A single backslash names the root as well, so that a client with other path rules can ask for it.
  const std::string folder = (path == "/" || path == "\\") ? std::string("/") : path;
  // Transfer scratch names are filtered out during the scan, so a listing doesn't show them.
  auto scanned = platform::scan_folder(
      folder, [](std::string_view name) { return !remote_control::is_transfer_scratch_name(name); });
  if (!scanned) {
    const char* prefix =
        scanned.error().step == platform::FolderScanError::Step::Open ? "读取远端目录失败: " : "读取目录项失败: ";
    return std::unexpected(prefix + display_message(scanned.error().io));
  }
  // Avoids a doubled or an invented separator: "/" and "etc" give "/etc", "/home" and "a" give
  // "/home/a", and an empty folder gives just "a".
  const bool joined_bare = folder.empty() || folder.ends_with('/');
  std::vector<FileEntryView> entries;
  entries.reserve(scanned->size());
  for (auto& item : *scanned) {
    FileEntryView e;
    e.name = support::lossy_utf8(item.name);
    // The path is joined from the raw names and only then converted, so that the text sent is
    // valid UTF-8.
    e.path = support::lossy_utf8(joined_bare ? folder + item.name : folder + "/" + item.name);
    // Whatever is not a folder is listed as a file, but only a regular file gets a size.
    e.entry_type = item.metadata.kind == platform::PathKind::Folder ? FileEntryType::Folder : FileEntryType::File;
    if (item.metadata.kind == platform::PathKind::Regular) e.size_bytes = item.metadata.length;
    e.modified_at_ms = item.metadata.modified_at_ms;
    entries.push_back(std::move(e));
  }
  sort_directory_entries(entries);
  return entries;
}

}  // namespace

Awaitable<std::expected<std::vector<FileEntryView>, std::string>> list_host_directory(
    std::string path, support::asio::thread_pool& blocking) {
  // The job borrows `path` from this coroutine's frame, so the frame must last until the job is
  // done; the same holds for the steps below.
  auto r = co_await support::run_blocking(blocking, [&] { return list_blocking(path); });
  // Only the lost job gets its prefix here; errors from the listing itself already carry one.
  if (!r) co_return std::unexpected("读取远端目录失败: " + std::string(kJobFailedText));
  co_return std::move(*r);
}

Awaitable<std::expected<platform::PathMetadata, HostIoError>> read_path_metadata(std::string path, bool follow_links,
                                                                                 support::asio::thread_pool& blocking) {
  co_return co_await step(blocking, [&] { return platform::path_metadata(path, follow_links); });
}

Awaitable<std::expected<void, HostIoError>> remove_file_path(std::string path, support::asio::thread_pool& blocking) {
  co_return co_await step(blocking, [&] { return platform::remove_file(path); });
}

Awaitable<std::expected<void, HostIoError>> remove_folder_tree(std::string path, support::asio::thread_pool& blocking) {
  co_return co_await step(blocking, [&] { return platform::remove_tree(path); });
}

Awaitable<std::expected<void, HostIoError>> create_folder_tree(std::string path, support::asio::thread_pool& blocking) {
  co_return co_await step(blocking, [&] { return platform::create_folder_tree(path); });
}

Awaitable<std::expected<void, HostIoError>> rename_path(std::string from, std::string to,
                                                        support::asio::thread_pool& blocking) {
  co_return co_await step(blocking, [&] { return platform::rename_path(from, to); });
}

}  // namespace velmar::services::file_transfer
