#pragma once
// The session windows' picture source: app://localhost/frame/<sessionId> with the header
// "X-After-Sequence: <n>" (or ?afterSequence=<n>) answers the newest stored frame record of a
// controller session newer than n (JPEG or BGRA rows with their CVF1 trailer), raw bytes
// instead of Base64 in a bridge reply. The page keeps one address per session: the web view
// keeps something of every address it has fetched for as long as its document lives, which
// at one address per poll was about 200 bytes each, 15 MB an hour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"

namespace velmar::shell {

inline constexpr std::string_view kFramePathPrefix = "/frame/";
inline constexpr std::string_view kSessionWindowPrefix = "remote-session-";

struct FrameRequest {
  std::string session_id;
  std::uint64_t after_sequence = 0;
  friend bool operator==(const FrameRequest&, const FrameRequest&) = default;
};

// True for an app://localhost address whose path begins with /frame/ (well formed or not), so
// the scheme never serves such a path as an asset.
bool is_frame_uri(std::string_view uri);
inline constexpr std::string_view kAfterSequenceHeader = "X-After-Sequence";

// The request of a well-formed frame address; nothing for any other address. The session id
// is 1 to 128 of [A-Za-z0-9._:-]; afterSequence, when present, is a decimal u64, and so is the
// header's value, which wins over it.
std::optional<FrameRequest> parse_frame_uri(std::string_view uri,
                                            std::optional<std::string_view> after_header = std::nullopt);
// Windows that may fetch frames: the session windows.
bool is_session_window_label(std::string_view label);

// The stored record newer than the request's sequence when the session is a controller
// session of the snapshot store; nothing otherwise (unknown, host, empty or unreadable).
std::optional<std::vector<std::uint8_t>> controller_frame_record(
    const remote_control::RemoteSessionStateStore& sessions, remote_control::VideoFrameStore& frames,
    const FrameRequest& request);

}  // namespace velmar::shell
