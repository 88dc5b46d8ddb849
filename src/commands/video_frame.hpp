#pragma once
// take_remote_video_frame: the session view's poll for the latest stored picture of its
// session, every 50 ms and on every frame notice, so it stays short: one atomic increment, two
// short lock holds (never both at once), one copy and one Base64 encoding after the locks.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "commands/command_error.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"

namespace velmar::commands {

// Standard padded Base64 of the record (picture and CVF1 trailer) when the stored frame is
// this session's and newer than `after_sequence`, else "". The stored frame stays. Calls 1,
// 2, 3 and every hundredth of `fetches` log what they answered.
CommandResult take_remote_video_frame(const remote_control::RemoteSessionStateStore& sessions,
                                      remote_control::VideoFrameStore& frames, std::atomic<std::uint64_t>& fetches,
                                      std::string_view session_id, std::uint64_t after_sequence);

}  // namespace velmar::commands
