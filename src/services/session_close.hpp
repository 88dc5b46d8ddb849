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
// The reason hosts of earlier builds closed a new device's ticket with during a pause, before any
// channel; a host now says it in its signed handshake's REJECT. The controller tells its person
// what the signaling service passed on, as that.
inline constexpr std::string_view kHostPausedReason = "host_paused";
inline constexpr std::string_view kSignaledPauseText =
    "信令服务转告：被控端暂停接受新设备的连接（此消息未经被控端验证），请稍后再试";

// Sends the reason to the signaling service and waits for the signaling task's end.
support::Awaitable<void> close_signaling(remote_control::SignalingClient client, std::string reason);

// The data channels' tasks first, then signaling with the reason.
support::Awaitable<void> close_all(remote_control::ChannelRuntimeHandle runtime, remote_control::SignalingClient client,
                                   std::string reason);

}  // namespace velmar::services
