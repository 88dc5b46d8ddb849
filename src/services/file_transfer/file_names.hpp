#pragma once
// Names in file transfer: the order of folder listings (folders first, then by the Unicode
// lower-case form of the name), the name a download is saved under, and names made valid
// UTF-8 for the wire.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/files/file_message.hpp"

namespace velmar::services::file_transfer {

// The full Unicode lower-case mapping of the whole text (root locale): one character may
// become several, and a final capital sigma becomes a final sigma.
std::string unicode_lowercase(std::string_view text);

// True when a sorts strictly before b: folders before files, then the lower-cased names byte
// by byte (a prefix first).
bool directory_entry_order(const remote_control::FileEntryView& a, const remote_control::FileEntryView& b);
// A stable sort under directory_entry_order (each name lower-cased once).
void sort_directory_entries(std::vector<remote_control::FileEntryView>& entries);

// The last name of a path read with both "/" and "\" as separators: a leading drive ("C:")
// is no name, and empty and "." components are dropped. Nothing when no name is left, when
// the last one is "..", or for text that is not UTF-8; never "." or a path.
std::optional<std::string> last_path_name(std::string_view path);
// last_path_name, or "download.bin".
std::string download_file_name(std::string_view path);

}  // namespace velmar::services::file_transfer
