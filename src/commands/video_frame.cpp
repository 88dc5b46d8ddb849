/*
 * Answers the session view's poll with the newest stored frame as Base64 text, or with an empty
 * string when there is nothing newer. The session table is consulted only to word a sampled log
 * line, while the frame store alone decides the answer. A failure of either store is an error,
 * distinct from the empty answer.
 */
#include "commands/video_frame.hpp"

#include "support/base64url.hpp"
#include "support/log.hpp"

namespace velmar::commands {

using database::AppError;

CommandResult take_remote_video_frame(const remote_control::RemoteSessionStateStore& sessions,
                                      remote_control::VideoFrameStore& frames, std::atomic<std::uint64_t>& fetches,
                                      std::string_view session_id, std::uint64_t after_sequence) {
  // fetch_add returns the value before the increment, hence the + 1. Relaxed order is enough
  // because the count only selects which calls log.
  const std::uint64_t call = fetches.fetch_add(1, std::memory_order_relaxed) + 1;
  bool known = false;
  {
    // Only whether the session is known: it picks the diagnostic, not the answer.
    auto map = sessions.snapshots().lock();
    if (!map) return fail(AppError::custom("远程会话状态暂时不可用"));
    known = (*map)->contains(std::string(session_id));
  }
  auto record = frames.latest_video_record(session_id, after_sequence);
  if (!record) return fail(AppError::custom(remote_control::frame_store_error_to_string(record.error())));

  // The count is shared by all sessions that pass the same counter, so with a fresh one calls 1,
  // 2, 3, 100 and 200 log.
  if (call < 4 || call % 100 == 0) {
    auto log = support::logger("velmar_lib::commands::remote_session");
    if (log->should_log(spdlog::level::warn)) {
      if (!known && !*record) {
        log->warn("远程视频 IPC 会话不匹配: requested_session={} active_session=false after_sequence={}", session_id,
                  after_sequence);
      } else {
        log->warn("远程视频 IPC 返回: session={} after_sequence={} packet_bytes={}", session_id, after_sequence,
                  *record ? (*record)->size() : 0);
      }
    }
  }
  if (!*record) return support::Json(std::string());
  return support::Json(support::encode_base64_padded(**record));
}

}  // namespace velmar::commands
