/*
 * Turns local paths into the two clipboard text forms and reads such text back. Both writers go
 * through file_uri, so they differ only in framing: a line break after each URI, or "copy" with a
 * break before each. The parser first cuts the text into entries, then hands each one to
 * local_path, which decodes or rejects it.
 */
#include "platform/file_uri_list.hpp"

#include <optional>

#include "support/url.hpp"
#include "support/utf8.hpp"

namespace velmar::platform {
namespace {

// '/' stays as it is so the path keeps its separators.
std::string file_uri(std::string_view path) {
  return "file://" +
         support::percent_encode(path, [](unsigned char c) { return support::is_url_unreserved(c) || c == '/'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a local file URI; nothing for anything else.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out.push_back(uri[i]);
      continue;
    }
    // An escape needs two more characters: in "%4" i + 2 is 2, equal to the size, so the URI is
    // rejected.
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, giving 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // A "%00" would cut the path short in C calls.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

std::string file_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + file_uri(p);
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_file_uri_list(std::string_view text, bool gnome_form) {
  std::vector<std::string_view> entries;
  bool first = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // In the GNOME form the first line is dropped whatever it says.
    const bool action_line = gnome_form && first;
    first = false;
    if (action_line || line.empty() || line.front() == '#') continue;
    entries.push_back(line);
  }
  std::vector<std::string> paths;
  // Entries that would be left out below count too.
  if (entries.size() > kMaxClipboardFileCount) return paths;
  for (auto uri : entries) {
    auto path = local_path(uri);
    if (!path || path->empty() || path->size() > kMaxClipboardFilePathBytes) continue;
    // Unlike the skips above, one such path fails the whole list.
    if (!support::is_valid_utf8(*path)) return std::unexpected(std::string(kClipboardPathEncodingInvalid));
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace velmar::platform
