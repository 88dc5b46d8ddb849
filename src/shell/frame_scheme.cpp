/*
 * Turns a frame address into a session id plus a sequence number and fetches the matching record
 * from the frame store. The prefix is tested first, then the id, then the sequence from query or
 * header; a failed step yields nullopt. The lookup checks the session's role in the snapshot store
 * before it asks for a picture.
 */
#include "shell/frame_scheme.hpp"

#include <charconv>

#include "shell/web_assets.hpp"

namespace velmar::shell {
namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// from_chars stops at the first non-digit without an error, so the end check is what rejects
// "12x"; a minus sign or a value past 64 bits fails through ec.
std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// No afterSequence gives 0. Other pairs are skipped, a repeated key takes the last value, and one
// bad value fails the whole query.
std::optional<std::uint64_t> parse_after(std::string_view query) {
  std::optional<std::uint64_t> out = 0;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (!pair.starts_with("afterSequence=")) continue;
    out = decimal_u64(pair.substr(std::string_view("afterSequence=").size()));
    if (!out) return std::nullopt;
  }
  return out;
}

}  // namespace

bool is_frame_uri(std::string_view uri) {
  return is_own_page_uri(uri) && uri.substr(kAppOrigin.size()).starts_with(kFramePathPrefix);
}

std::optional<FrameRequest> parse_frame_uri(std::string_view uri, std::optional<std::string_view> after_header) {
  if (!is_frame_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size() + kFramePathPrefix.size());
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  const std::string_view id = rest.substr(0, q);
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id)
    if (!id_char(c)) return std::nullopt;
  auto after = parse_after(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
  // A malformed query has already failed here: afterSequence=x is refused even with a good header.
  if (after && after_header) after = decimal_u64(*after_header);
  if (!after) return std::nullopt;
  return FrameRequest{std::string(id), *after};
}

bool is_session_window_label(std::string_view label) {
  return label.size() > kSessionWindowPrefix.size() && label.starts_with(kSessionWindowPrefix);
}

std::optional<std::vector<std::uint8_t>> controller_frame_record(
    const remote_control::RemoteSessionStateStore& sessions, remote_control::VideoFrameStore& frames,
    const FrameRequest& request) {
  auto snapshot = remote_control::snapshot_store_get(sessions, request.session_id);
  if (!snapshot || !*snapshot || (*snapshot)->role != remote_control::RemoteSessionRole::Controller)
    return std::nullopt;
  auto record = frames.latest_video_record(request.session_id, request.after_sequence);
  if (!record || !*record) return std::nullopt;
  return std::move(**record);
}

}  // namespace velmar::shell
