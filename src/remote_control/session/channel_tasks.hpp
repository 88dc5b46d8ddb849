#pragma once
// The channel runtime of one session: started once the handshake has succeeded, it owns the
// session's authorization cell, the queues to its two background tasks (the role's control
// loop and the clipboard task) and the tasks themselves. Every operation checks the role and
// the authorization, hands a command to a task and waits for its reply, or reads or updates
// the shared authorization; the runtime never touches a data channel itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "remote_control/clipboard/clipboard_channel.hpp"
#include "remote_control/clipboard/clipboard_dispatch.hpp"
#include "remote_control/control/channel_runtime.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/controller_control_loop.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/control/host_control_loop.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

// What the controller's control loop gets from the session start.
struct ControllerControlContext {
  DataChannelPtr channel;  // "remote-control"
  std::string session_id;
};

struct ChannelRuntimeParts {
  ClipboardTaskParts clipboard;
  std::vector<domain::RemoteCapability> local_policy;
  AuthorizationGrant current_grant;
  // The role: the host's context goes to the host control loop, the controller's to the
  // controller control loop.
  std::variant<ControllerControlContext, HostControlContext> role;
  SessionConnectionState initial_state = SessionConnectionState::Idle;
  // What the ticket asked for: approve_control adds its clipboard rights with control.
  std::vector<domain::RemoteCapability> requested_capabilities;
};

class ChannelRuntimeHandle {
 public:
  ChannelRuntimeHandle(ChannelRuntimeHandle&&) noexcept = default;
  ChannelRuntimeHandle& operator=(ChannelRuntimeHandle&&) noexcept = default;
  // Aborts both tasks without waiting for them; the queues and cells close with the handle.
  ~ChannelRuntimeHandle();

  bool is_host() const { return host_commands_.valid(); }
  // The session's grant and connection state as they are now.
  SessionAuthorization authorization() const { return authorization_->read(); }
  // The live cell itself, for readers that outlive the handle (the host's file worker).
  AuthorizationCellPtr authorization_cell() const { return authorization_; }

  // The next report of the tasks; nothing once every producer has gone (and again after).
  support::Awaitable<std::optional<SessionChannelEvent>> next_channel_event();

  support::Awaitable<std::expected<void, ChannelRuntimeError>> send_input(WrittenInputFrame input);
  // Success carries the frame that was sent; its seq may be above the one asked for.
  support::Awaitable<std::expected<ClipboardFrame, ChannelRuntimeError>> sync_clipboard(std::uint64_t seq);
  support::Awaitable<std::expected<void, ChannelRuntimeError>> request_display_switch(DisplayControlFrame frame);
  support::Awaitable<std::expected<void, ChannelRuntimeError>> submit_display_switch_result(
      DisplaySwitchOutcome outcome);
  support::Awaitable<std::expected<void, ChannelRuntimeError>> approve_control(std::uint64_t ttl_seconds);
  support::Awaitable<std::expected<void, ChannelRuntimeError>> revoke_control(std::optional<std::string> reason_code);
  // Host: issues the next grant without keyboard_mouse and the clipboard rights that come with
  // control; the controller stays connected, view only, until approve_control.
  support::Awaitable<std::expected<void, ChannelRuntimeError>> restrict_to_viewing();
  // Never waits. The new state stays in the cell even when the grant is refused.
  std::expected<void, AuthorizationGrantError> apply_grant_update(SessionConnectionState state,
                                                                  AuthorizationGrant grant);
  support::Awaitable<std::expected<void, ChannelRuntimeError>> publish_display_info(DisplayTopology topology);
  // At once when a DISPLAY_INFO has arrived, or when the control loop has ended without one.
  support::Awaitable<std::expected<DisplayInfoFrame, ChannelRuntimeError>> wait_for_display_info(
      support::SteadyClock::duration limit);

  // Aborts the control task and waits for its end, then the clipboard task; then the handle's
  // queues and cells are released.
  friend support::Awaitable<void> close_session_channels(ChannelRuntimeHandle handle);

 private:
  friend ChannelRuntimeHandle start_channel_tasks(support::Executor, ChannelRuntimeParts, SessionClockPtr,
                                                  std::optional<SessionAuthorizationKey>,
                                                  std::optional<SessionAuthorizationKey>);
  ChannelRuntimeHandle() = default;

  // In the order the runtime keeps them.
  std::vector<domain::RemoteCapability> local_policy_;
  std::vector<domain::RemoteCapability> requested_;
  ClipboardCommandSender clipboard_;
  AuthorizationCellPtr authorization_;
  std::optional<ClosingSignalSender> closing_;
  SessionClockPtr clock_;
  ChannelEventSender events_in_;
  ChannelEventReceiver events_;
  support::BoundedSender<ControllerChannelCommand> controller_commands_;
  support::BoundedSender<HostChannelCommand> host_commands_;
  support::BoundedSender<DisplaySwitchOutcome> switch_results_;
  std::shared_ptr<DisplayInfoCell> display_info_;
  std::shared_ptr<platform::InputDesktopProbe> desktop_;  // host only: approve_control probes it
  support::Task<void> control_task_;
  support::Task<void> clipboard_task_;
  support::Task<void> expiry_task_;  // ends control when its grant does
  // Host: the version of the grant restrict_to_viewing last issued while the restriction holds
  // (0: none, or control was given back), which a task of its own renews before it runs out.
  std::shared_ptr<support::Watch<std::uint64_t>> restricted_;
  support::Task<void> renewal_task_;
};

// What a session kept to viewing keeps of its grant: all but keyboard and mouse and the
// clipboard rights that come with control.
constexpr bool kept_when_viewing(domain::RemoteCapability c) {
  return c != domain::RemoteCapability::KeyboardMouse && c != domain::RemoteCapability::ClipboardRead &&
         c != domain::RemoteCapability::ClipboardWrite;
}

// How long before a restriction's grant runs out the host issues the next one.
inline constexpr std::uint64_t kViewingRenewalLeadSeconds = 60;

// Spawns the role's control loop and the clipboard task on `ex`. The controller's key goes to
// the controller loop (to verify DECISIONs), the host's to the host loop (to sign them).
ChannelRuntimeHandle start_channel_tasks(support::Executor ex, ChannelRuntimeParts parts, SessionClockPtr clock,
                                         std::optional<SessionAuthorizationKey> controller_key,
                                         std::optional<SessionAuthorizationKey> host_key);

}  // namespace velmar::remote_control
