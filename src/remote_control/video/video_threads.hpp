#pragma once
// The threads the video tasks of every session wait on. A task on the run time's pool wakes
// another of its threads at each hop of its waits (a dozen wake-ups a packet, or a frame's
// pacing pauses spread over the pool); on a thread of its own each hop stays on that thread.
#include <optional>

#include "support/async.hpp"

namespace velmar::remote_control {

// One thread named `name` running an executor, started at the first call for that name (the
// caller keeps the result, once per name). It lasts as long as the process, like the run time:
// the queues and watches the tasks wait on may outlive a session, and their waiters with it.
// Nothing when the thread cannot start.
std::optional<support::Executor> start_lasting_executor(const char* name);

}  // namespace velmar::remote_control
