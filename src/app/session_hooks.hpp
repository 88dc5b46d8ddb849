#pragma once
// Set-up's session hooks: the session hub over the shell's run time and windows, and the host
// listener on it, which asks the approval service itself and serves the session's file requests.

#include "app/setup.hpp"

namespace velmar::app {

// Fills make_session_service and start_host_listener.
void install_session_hooks(SetupHooks& hooks);

}  // namespace velmar::app
