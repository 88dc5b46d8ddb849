#pragma once
// The four runtimes a session orchestrator drives, as the small interfaces it holds them by,
// and the boxing of the real ones. Every operation is an owned asynchronous operation that the
// orchestrator awaits in place; results are success or an error text. The next-event
// operations are made anew for every wait and may be dropped unfinished: that loses nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "remote_control/control/channel_runtime.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

using RuntimeResult = std::expected<void, std::string>;

class SignalingRuntime {
 public:
  virtual ~SignalingRuntime() = default;
  // Nothing once the signaling task has ended.
  virtual support::Awaitable<std::optional<SignalingClientEvent>> next_event() = 0;
  virtual support::Awaitable<RuntimeResult> shutdown(std::string reason) = 0;
};

class SessionChannelRuntime {
 public:
  virtual ~SessionChannelRuntime() = default;
  // Nothing once every producer has gone.
  virtual support::Awaitable<std::optional<SessionChannelEvent>> next_channel_event() = 0;
  virtual support::Awaitable<RuntimeResult> send_input(WrittenInputFrame input) = 0;
  // Success carries the seq of the frame actually sent.
  virtual support::Awaitable<std::expected<std::uint64_t, std::string>> sync_clipboard(std::uint64_t seq) = 0;
  virtual support::Awaitable<RuntimeResult> request_display_switch(DisplayControlFrame frame) = 0;
  virtual support::Awaitable<RuntimeResult> submit_display_switch_result(DisplaySwitchOutcome outcome) = 0;
  virtual support::Awaitable<RuntimeResult> approve_control(std::uint64_t ttl_seconds) = 0;
  virtual support::Awaitable<RuntimeResult> revoke_control(std::optional<std::string> reason_code) = 0;
  // Host: the next grant without keyboard and mouse; the session goes on view only.
  virtual support::Awaitable<RuntimeResult> restrict_to_viewing() {
    co_return std::unexpected(std::string("远程控制通道不可用"));
  }
  virtual RuntimeResult apply_grant_update(SessionConnectionState state, AuthorizationGrant grant) = 0;
  // Closes the session's data channels' tasks; no result. Called once, last.
  virtual support::Awaitable<void> close() = 0;
};

// The host video runtime's slots (the concrete runtime is HostVideoRuntime).
class HostVideoRuntimeSlot {
 public:
  virtual ~HostVideoRuntimeSlot() = default;
  virtual support::Awaitable<std::optional<HostVideoEvent>> next_event() = 0;
  virtual support::Awaitable<RuntimeResult> select_display(std::uint32_t display_id) = 0;
  virtual support::Awaitable<RuntimeResult> stop() = 0;
};

// The controller video runtime's slots (the concrete runtime is ControllerVideoRuntime).
class ControllerVideoRuntimeSlot {
 public:
  virtual ~ControllerVideoRuntimeSlot() = default;
  virtual support::Awaitable<std::optional<ControllerVideoEvent>> next_event() = 0;
  virtual support::Awaitable<RuntimeResult> stop() = 0;
};

// What a session start hands to the orchestrator: signaling always, the channel runtime
// normally, one video runtime by role. Dropping the bundle drops every runtime.
struct SessionRuntimes {
  std::unique_ptr<SignalingRuntime> signaling;
  std::unique_ptr<SessionChannelRuntime> channel;
  std::unique_ptr<HostVideoRuntimeSlot> host_video;
  std::unique_ptr<ControllerVideoRuntimeSlot> controller_video;
};

std::unique_ptr<SignalingRuntime> box_signaling_runtime(SignalingClient client);
std::unique_ptr<SessionChannelRuntime> box_channel_runtime(ChannelRuntimeHandle handle);
std::unique_ptr<HostVideoRuntimeSlot> box_host_video_runtime(std::unique_ptr<HostVideoRuntime> runtime);
std::unique_ptr<ControllerVideoRuntimeSlot> box_controller_video_runtime(ControllerVideoRuntime runtime);

}  // namespace velmar::remote_control
