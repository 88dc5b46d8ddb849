#pragma once
// Where a file that the page downloads (the records page's CSV) is saved: the download folder,
// under the base name the page suggested, with " (n)" before the extension when that name is
// taken. The page never chooses a folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::shell {

// The last path element of a suggested name, without control characters; "download" when
// nothing usable is left ("", ".", "..").
std::string safe_download_base_name(std::string_view suggested);

// The first free path among dir/name, dir/"stem (1).ext", ... "(999)"; nothing when all are
// taken. `taken` says whether a path exists (a parameter so tests need no files).
std::optional<std::filesystem::path> download_destination(
    const std::filesystem::path& dir, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace velmar::shell
