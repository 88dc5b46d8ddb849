/*
 * Answers the two requests that frame a clipboard paste, keeping nothing in memory between them.
 * Preparing turns the request id into a folder name, clears what an earlier request of that name
 * left, makes the folder and names one path per file. Committing gets its paths from the request,
 * so it works out the temporary folder and staging root again and holds every path against them
 * before the clipboard is touched. Both take the root from the same function, so a change there
 * moves both together. A failure ends either one at once with a response carrying the request's
 * id.
 */
#include "services/file_transfer/clipboard_staging.hpp"

#include <fmt/format.h>

#include "platform/file_system.hpp"
#include "services/file_transfer/host_file_ops.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there

namespace velmar::services::file_transfer {
namespace {

using remote_control::FileResponse;
using support::Awaitable;

// Letters, digits and "-" only: without "." or "/" the folder name stays one component and can
// never be "..".
bool staging_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "\" is refused along with "/", so the name adds exactly one component to the staging folder.
bool valid_item_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find_first_of("/\\") == std::string::npos && name != "." &&
         name != "..";
}

// The components of a POSIX path, empty and "." ones dropped.
std::vector<std::string> components_of(std::string_view path) {
  // "/tmp//a/./b/" gives tmp, a, b. A ".." is kept as a component, for the caller to refuse.
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    // The last part has no slash after it. Going on would add 1 to npos, which wraps to 0, removes
    // nothing and loops forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string joined(const std::string& base, const std::vector<std::string>& parts) {
  std::string out = base;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

}  // namespace

std::string staging_folder_name(std::string_view request_id) {
  std::string out;
  for (char c : request_id) {
    // The limit counts kept characters, so dropped ones use up none of the 64.
    if (out.size() == kMaxStagingNameChars) break;
    if (staging_char(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> staging_root_components() { return {"Corvane", "clipboard"}; }

// The request and folders are held by reference across every suspension, so the caller must keep
// both alive until the answer is there.
Awaitable<FileResponse> prepare_clipboard_staging(const remote_control::FileClipboardPrepareRequest& request,
                                                  const platform::Folders& folders,
                                                  support::asio::thread_pool& blocking) {
  const std::string name = staging_folder_name(request.request_id);
  if (name.empty()) co_return FileResponse::failure(request.request_id, "剪贴板请求标识无效");

  // The root is made (or found) first and without following links, so that the old folder's
  // removal below it can never reach outside the user's temporary folder.
  auto temp = co_await support::run_blocking(blocking, [&] { return platform::system_temp_folder(folders); });
  // Two layers can fail: the outer one is the background job, the inner one the folder lookup
  // itself.
  if (!temp || !*temp)
    co_return FileResponse::failure(
        request.request_id,
        "创建剪贴板临时目录失败: " + (temp ? display_message(temp->error()) : "background task failed"));
  const std::string base = (*temp)->string();
  const auto root = staging_root_components();
  auto root_made =
      co_await support::run_blocking(blocking, [&] { return platform::create_private_folders_below(base, root); });
  if (!root_made || !*root_made)
    co_return FileResponse::failure(
        request.request_id,
        "创建剪贴板临时目录失败: " + (root_made ? display_message(root_made->error()) : "background task failed"));

  const std::string folder = joined(base, root) + "/" + name;
  auto present = co_await support::run_blocking(blocking, [&] { return platform::path_present(folder); });
  // A repeated request id finds its earlier folder here; it goes whole, so no old file mixes with
  // the new paste.
  if (present && *present) {
    auto removed = co_await remove_folder_tree(folder, blocking);
    if (!removed)
      co_return FileResponse::failure(request.request_id, "清理旧剪贴板临时目录失败: " + removed.error().text);
  }
  auto folder_parts = root;
  folder_parts.push_back(name);
  auto made = co_await support::run_blocking(
      blocking, [&] { return platform::create_private_folders_below(base, folder_parts); });
  if (!made || !*made)
    co_return FileResponse::failure(
        request.request_id,
        "创建剪贴板临时目录失败: " + (made ? display_message(made->error()) : "background task failed"));

  support::Json paths = support::Json::array();
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    const auto& item = request.files[i];
    if (!valid_item_name(item.name)) co_return FileResponse::failure(request.request_id, "剪贴板文件名无效");
    if (item.size > kMaxStagedFileBytes) co_return FileResponse::failure(request.request_id, "剪贴板文件超过大小限制");
    // The index keeps equal names apart: two files "a.txt" become "000_a.txt" and "001_a.txt".
    paths.push_back(folder + "/" + fmt::format("{:03}_{}", i, item.name));
  }
  auto data = support::dump_json(paths);
  if (!data) co_return FileResponse::failure(request.request_id, "剪贴板文件名无效");
  FileResponse answer = FileResponse::success(request.request_id);
  answer.data = std::move(*data);
  // Here the size is the number of paths, not the bytes of the JSON text.
  answer.data_size = paths.size();
  co_return answer;
}

// The path checks of a commit; nothing when every path is a staged regular file.
static std::optional<std::string> commit_refusal(const std::vector<std::string>& paths,
                                                 const platform::Folders& folders) {
  if (paths.empty() || paths.size() > kMaxClipboardFiles) return "剪贴板文件数量无效";
  auto temp = platform::system_temp_folder(folders);
  if (!temp) return "剪贴板临时文件路径无效";
  const auto base_parts = components_of(temp->string());
  const auto root = staging_root_components();
  for (const auto& path : paths) {
    auto parts = components_of(path);
    // With "/tmp" as temporary folder a path needs more than 1 + 2 components, so the root itself
    // is refused. This also keeps the index below within the parts.
    bool inside = path.starts_with('/') && parts.size() > base_parts.size() + root.size();
    // Whole components are compared, so "/tmp/Corvane/clipboard2/x" fails where a plain text
    // prefix would match.
    for (std::size_t i = 0; inside && i < base_parts.size() + root.size(); ++i)
      inside = parts[i] == (i < base_parts.size() ? base_parts[i] : root[i - base_parts.size()]);
    // Matching the root says nothing about later components, so all of them are searched for "..".
    for (const auto& p : parts) inside = inside && p != "..";
    if (!inside) return "剪贴板临时文件路径无效";
    // Every component below the temporary folder is opened without following links.
    const std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), parts.end());
    if (!platform::regular_file_below(temp->string(), below)) return "剪贴板临时文件不存在";
  }
  return std::nullopt;
}

Awaitable<FileResponse> commit_clipboard_files(remote_control::FileClipboardCommitRequest request,
                                               const platform::Folders& folders,
                                               std::shared_ptr<platform::SystemClipboard> clipboard) {
  // Paths are judged before the clipboard's presence, so a bad path gets its own refusal even on a
  // host without one.
  if (auto why = commit_refusal(request.paths, folders)) co_return FileResponse::failure(request.request_id, *why);
  if (!clipboard) {
    auto none = platform::SystemClipboardError::unsupported();
    co_return FileResponse::failure(request.request_id, platform::display_message(none));
  }
  const std::size_t count = request.paths.size();
  // Only the list is written; the staged files stay on disk after the commit.
  auto written = co_await clipboard->write_file_list(request.paths);
  if (!written) co_return FileResponse::failure(request.request_id, platform::display_message(written.error()));
  FileResponse answer = FileResponse::success(request.request_id);
  answer.data_size = count;
  co_return answer;
}

}  // namespace velmar::services::file_transfer
