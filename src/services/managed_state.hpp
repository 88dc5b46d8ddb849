#pragma once
// What the tray, the quit paths and the shutdown borrow from the application state once
// setup_app has registered it with the shell.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"

namespace velmar::services {

class ManagedState {
 public:
  virtual ~ManagedState() = default;
  // Stops every running session (host and controller) with the reason user_requested; the
  // failure is the display text of the first stop that failed. Safe on the run time's workers.
  virtual support::Awaitable<std::expected<void, std::string>> stop_every_session() = 0;
  // The newest picture record of a controller session newer than after_sequence, for the
  // session windows' frame fetches; nothing for any other session or when nothing is newer.
  // Safe on any thread.
  virtual std::optional<std::vector<std::uint8_t>> controller_frame_record(std::string_view session_id,
                                                                           std::uint64_t after_sequence) {
    (void)session_id;
    (void)after_sequence;
    return std::nullopt;
  }
  // False when no picture of any session is newer than after_sequence, answered without a
  // wait (on the GTK thread, for every poll); true when one may be.
  virtual bool controller_frame_may_be_newer(std::uint64_t after_sequence) {
    (void)after_sequence;
    return true;
  }
};

}  // namespace velmar::services
