#pragma once
// The two small files through which a checker host and controller hand over the video
// (picture size one way, "presented" the other), and the controller's frame check.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bin/pellock/checker.hpp"
#include "remote_control/video/video_frame_store.hpp"

namespace velmar::pellock {

inline constexpr auto kMarkerMissingPause = std::chrono::milliseconds(25);
inline constexpr auto kMarkerBlankPause = std::chrono::milliseconds(10);

// <base>/video-dimensions-<session>.txt and <base>/video-presented-<session>.txt; a session id
// with "\", "/" or ":" is refused (it could name another file).
CheckerResult<std::filesystem::path> video_dimensions_marker_path(std::string_view session_id);
CheckerResult<std::filesystem::path> video_presented_marker_path(std::string_view session_id);

// Writes the whole text under a fresh temporary name next to path and renames it into place:
// a reader never sees a partial marker, and no link at either name is followed.
CheckerResult<> write_marker_file(const std::filesystem::path& path, std::string_view text);

// Waits until the file holds a non-blank text and gives it unchanged; "stage=video_marker_timeout
// path=<path>" once the limit has passed, or the I/O error of a failed read at once.
support::Awaitable<CheckerResult<std::string>> wait_video_marker(std::filesystem::path path,
                                                                 support::SteadyClock::duration limit);

// The controller's frame sink: refuses empty and all-zero pictures, stores every other one
// as the session's latest frame.
std::unique_ptr<remote_control::VideoFrameSink> check_controller_frames(
    std::string session_id, std::shared_ptr<remote_control::VideoFrameStore> store);

// One frame through the checks of the sink; the refusal text, or nothing when it was stored.
std::expected<void, std::string> check_controller_frame(std::string_view session_id,
                                                        remote_control::VideoFrameStore& store,
                                                        std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t row_stride);

}  // namespace velmar::pellock
