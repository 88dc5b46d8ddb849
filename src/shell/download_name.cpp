/*
 * Turns a name suggested by a page into a free path in a given folder, trying the reduced base
 * name first and then numbered variants until the caller's taken says no.
 */
#include "shell/download_name.hpp"

#include <string>

#include "support/file_name.hpp"

namespace velmar::shell {
namespace {

constexpr int kMaxCollisionNumber = 999;

}  // namespace

std::string safe_download_base_name(std::string_view suggested) {
  // Both separators count: a name from the page must not climb out of the folder.
  const auto cut = suggested.find_last_of("/\\");
  // "../a\b.csv" gives "b.csv"; "dir/" leaves nothing and ends as "download".
  std::string_view base = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string out;
  for (char c : base) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be dropped as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

std::optional<std::filesystem::path> download_destination(
    const std::filesystem::path& dir, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  const std::string name = safe_download_base_name(suggested);
  if (!taken(dir / name)) return dir / name;
  for (int n = 1; n <= kMaxCollisionNumber; ++n) {
    auto candidate = dir / support::numbered_file_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmar::shell
