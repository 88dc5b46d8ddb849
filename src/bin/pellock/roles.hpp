#pragma once
// The host and controller roles of pellock, each one run of one access mode.

#include <cstdint>
#include <string>
#include <string_view>

#include "bin/pellock/checker.hpp"

namespace velmar::remote_control {
class VideoFrameStore;
}

namespace velmar::pellock {

// Announces itself (ready line and marker), takes one ticket, answers the controller, shakes
// hands in the mode, sends video until the controller has seen it, prints its verdict.
support::Awaitable<CheckerResult<>> run_checker_host(support::Runtime& runtime, std::string endpoint,
                                                     CheckerAuthMode mode);
// Resolves the device code, offers, shakes hands in the mode, decodes the host's video and
// reads a stored frame back, prints its verdict.
support::Awaitable<CheckerResult<>> run_checker_controller(support::Runtime& runtime, std::string endpoint,
                                                           std::string device_code, CheckerAuthMode mode);

struct StoredFrameReadBack {
  std::uint64_t sequence = 0;
  std::size_t pixel_bytes = 0;  // the record without its trailer
};
// The session's latest stored frame, read back raw and checked against the presented size.
CheckerResult<StoredFrameReadBack> read_back_stored_frame(remote_control::VideoFrameStore& store,
                                                          std::string_view session_id, std::uint32_t width,
                                                          std::uint32_t height);

struct VideoSize {
  std::uint32_t width = 0, height = 0;
};
// The dimensions marker's text: two unsigned decimal words, "1280 720", neither 0.
CheckerResult<VideoSize> parse_video_dimensions(std::string_view text);

// The failure that a fault of PELLOCK_FAULT asks of this role at its start, if any; the
// host's "host-no-marker" instead stays silent for longer than the parent waits.
support::Awaitable<CheckerResult<>> checker_role_fault(std::string_view role, CheckerAuthMode mode);

}  // namespace velmar::pellock
