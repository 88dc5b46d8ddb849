#pragma once
// How a session start gives back what it had opened when a later step fails: both roles close
// the same way, only the reason differs.

#include <string>
#include <string_view>

#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "support/async.hpp"

namespace velmar::services {

// The reason a host sends when its start fails before it could set anything up (its display or
// input cannot be opened, its identity cannot sign): the controller tells its person in words.
inline constexpr std::string_view kHostStartFailedReason = "host_start_failed";
// The reason a paused host closes a new device's ticket with, before any channel: the controller
// tells its person that the host keeps new devices out for now.
inline constexpr std::string_view kHostPausedReason = "host_paused";

// Sends the reason to the signaling service and waits for the signaling task's end.
support::Awaitable<void> close_signaling(remote_control::SignalingClient client, std::string reason);

// The data channels' tasks first, then signaling with the reason.
support::Awaitable<void> close_all(remote_control::ChannelRuntimeHandle runtime, remote_control::SignalingClient client,
                                   std::string reason);

}  // namespace velmar::services
