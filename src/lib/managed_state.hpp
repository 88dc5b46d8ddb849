#pragma once
// What the tray, the quit paths and the shutdown borrow from the application state once
// setup_app has registered it with the shell.

#include <expected>
#include <string>

#include "support/async.hpp"

namespace velmar::lib {

class ManagedState {
 public:
  virtual ~ManagedState() = default;
  // Stops every running session (host and controller) with the reason user_requested; the
  // failure is the display text of the first stop that failed. Safe on the run time's workers.
  virtual support::Awaitable<std::expected<void, std::string>> stop_every_session() = 0;
};

}  // namespace velmar::lib
