/*
 * Sorts folder listings by kind and lower-cased name, and cuts the last name out of a path with
 * either separator. The pairwise comparison and the whole-list sort use the same two keys, so they
 * agree. A path without a usable name gives nothing, which the download variant replaces with a
 * fixed name.
 */
#include "services/file_transfer/file_names.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/utf8.hpp"

namespace velmar::services::file_transfer {
namespace {

using remote_control::FileEntryType;
using remote_control::FileEntryView;

int group(const FileEntryView& e) { return e.entry_type == FileEntryType::Folder ? 0 : 1; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool directory_entry_order(const FileEntryView& a, const FileEntryView& b) {
  if (group(a) != group(b)) return group(a) < group(b);
  return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

void sort_directory_entries(std::vector<FileEntryView>& entries) {
  std::vector<std::pair<int, std::string>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.emplace_back(group(e), unicode_lowercase(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, because keys[i] belongs to entries[i] only while the entries stay in place.
  // Folder "b" and file "A" get the keys (0, "b") and (1, "a"), so the folder comes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<FileEntryView> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

std::optional<std::string> last_path_name(std::string_view path) {
  if (!support::is_valid_utf8(path)) return std::nullopt;
  // "C:a.txt" gives "a.txt", while "C:" alone gives nothing.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') path.remove_prefix(2);
  std::optional<std::string_view> last;
  // For "a\b/./", `last` becomes "a", then "b"; the "." and the empty end leave it unchanged.
  while (!path.empty()) {
    const auto sep = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, sep);
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  // Only a final ".." is refused: "../a" still gives "a".
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string download_file_name(std::string_view path) { return last_path_name(path).value_or("download.bin"); }

}  // namespace velmar::services::file_transfer
