#pragma once
// Files on the X clipboard as file managers exchange them: text/uri-list (RFC 2483, one
// file:// URI a line) and x-special/gnome-copied-files ("copy", then one URI a line).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::platform {

inline constexpr std::size_t kMaxClipboardFileCount = 128;
inline constexpr std::size_t kMaxClipboardFilePathBytes = 32768;
inline constexpr std::string_view kUriListTarget = "text/uri-list";
inline constexpr std::string_view kGnomeCopiedFilesTarget = "x-special/gnome-copied-files";
inline constexpr std::string_view kClipboardPathEncodingInvalid = "剪贴板文件路径编码无效";

// "file:///a%20b\r\n..." for each path.
std::string file_uri_list(const std::vector<std::string>& paths);
// "copy\nfile:///a%20b\n...", without a final line break.
std::string gnome_copied_files(const std::vector<std::string>& paths);

// The local paths of a list, in order: comments and empty lines skipped, URIs of other
// schemes or hosts and paths of 0 or more than 32,768 bytes left out; more than 128 entries
// read as none. A decoded path that is not UTF-8 fails with "剪贴板文件路径编码无效".
std::expected<std::vector<std::string>, std::string> parse_file_uri_list(std::string_view text, bool gnome_form);

}  // namespace velmar::platform
