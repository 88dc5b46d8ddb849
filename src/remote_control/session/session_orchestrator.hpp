#pragma once
// The one task per running session that owns its runtimes: it carries the session service's
// commands to them, reacts to what they report, keeps the session's snapshot current, decides
// when and why the session ends, and then shuts the runtimes down in a fixed order, each within
// its limit. The session service talks to it only through SessionOrchestratorHandle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_runtimes.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "support/async.hpp"
#include "support/channel.hpp"

namespace velmar::remote_control {

class OrchestratorError {
 public:
  enum class Kind : std::uint8_t {
    NotInRuntime,
    SnapshotFailed,  // carries the store's text
    SignalingEnded,
    RuntimeShutdownFailed,  // carries the failure list
    InputSendFailed,        // carries the cause
    ClipboardSyncFailed,
    DisplaySwitchFailed,
    TaskFailed,
  };
  OrchestratorError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT
  static OrchestratorError shutdown_failed(std::vector<std::string> failures) {
    OrchestratorError e(Kind::RuntimeShutdownFailed);
    e.failures_ = std::move(failures);
    return e;
  }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& failures() const { return failures_; }
  friend bool operator==(const OrchestratorError&, const OrchestratorError&) = default;

 private:
  Kind kind_;
  std::string text_;
  std::vector<std::string> failures_;
};
std::string display_message(const OrchestratorError& e);

using CommandReply = support::OneShot<std::expected<void, std::string>>::Sender;

namespace session_command {
struct Stop {
  std::string reason;
};
struct SendInput {
  RemoteInputFrame frame;
  CommandReply reply;
};
struct SyncClipboard {
  CommandReply reply;
};
struct SwitchDisplay {
  DisplayControlFrame frame;
  CommandReply reply;
};
struct ApproveControl {
  std::uint64_t ttl_seconds = 0;
  CommandReply reply;
};
struct RevokeControl {
  std::optional<std::string> reason_code;
  CommandReply reply;
};
// The session stays, view only: a new grant without keyboard and mouse.
struct RestrictToViewing {
  CommandReply reply;
};
// Accepted, but the session service never sends these two.
struct ApplyGrant {
  SessionConnectionState state = SessionConnectionState::Idle;
  AuthorizationGrant grant;
  CommandReply reply;
};
struct SelectHostDisplay {
  std::uint32_t display_id = 0;
  CommandReply reply;
};
}  // namespace session_command
using SessionCommand =
    std::variant<session_command::Stop, session_command::SendInput, session_command::SyncClipboard,
                 session_command::SwitchDisplay, session_command::ApproveControl, session_command::RevokeControl,
                 session_command::ApplyGrant, session_command::SelectHostDisplay, session_command::RestrictToViewing>;

inline constexpr std::size_t kSessionCommandQueueCapacity = 4;
inline constexpr std::chrono::seconds kRuntimeShutdownLimit{5};
// How long a host that revoked control waits for the controller to end the session first.
inline constexpr std::chrono::seconds kRevokedPeerEndLimit{3};
inline constexpr std::string_view kHandleDroppedReason = "orchestrator_handle_dropped";

using OrchestratorResult = std::expected<void, OrchestratorError>;

class SessionOrchestratorHandle {
 public:
  SessionOrchestratorHandle(SessionOrchestratorHandle&&) noexcept = default;
  SessionOrchestratorHandle& operator=(SessionOrchestratorHandle&&) noexcept = default;
  // While it still holds the sender and the task: queues Stop("orchestrator_handle_dropped")
  // if there is room at once, releases the sender and lets the task run to its end.
  ~SessionOrchestratorHandle();

  const std::string& session_id() const { return session_id_; }
  // False until the orchestrator task has finished; then true for good.
  const std::shared_ptr<support::Watch<bool>>& finished() const { return finished_; }

  // A copy for one command round trip: the id, the end flag and the command sender, no task.
  // Dropping it only releases its references; its stop() only sends Stop.
  SessionOrchestratorHandle command_copy() const;

  support::Awaitable<OrchestratorResult> send_input(RemoteInputFrame frame);
  support::Awaitable<OrchestratorResult> sync_clipboard();
  support::Awaitable<OrchestratorResult> switch_display(DisplayControlFrame frame);
  support::Awaitable<OrchestratorResult> approve_control(std::uint64_t ttl_seconds);
  support::Awaitable<OrchestratorResult> revoke_control(std::optional<std::string> reason_code);
  support::Awaitable<OrchestratorResult> restrict_to_viewing();
  // Sends Stop (waiting for room), then waits for the task's end without a limit.
  support::Awaitable<OrchestratorResult> stop(std::string reason);

 private:
  friend std::expected<SessionOrchestratorHandle, OrchestratorError> spawn_session_orchestrator(
      support::Executor, SessionStateContext, std::shared_ptr<SessionEventEmitter>, RemoteSessionSnapshot,
      SessionRuntimes);
  SessionOrchestratorHandle() = default;
  template <typename Make>
  support::Awaitable<OrchestratorResult> call(OrchestratorError::Kind wrap, std::string_view lost, Make make);

  support::Executor executor_;
  std::string session_id_;
  std::shared_ptr<support::Watch<bool>> finished_;
  std::optional<support::BoundedSender<SessionCommand>> commands_;
  support::Task<OrchestratorResult> task_;
};

// Stores the first snapshot (replacing one with the same id), makes the session the active one,
// publishes it and spawns the orchestrator on `ex`, which takes the runtimes. Fails with
// NotInRuntime (no executor) or SnapshotFailed; the runtimes are dropped then.
std::expected<SessionOrchestratorHandle, OrchestratorError> spawn_session_orchestrator(
    support::Executor ex, SessionStateContext context, std::shared_ptr<SessionEventEmitter> emitter,
    RemoteSessionSnapshot first_snapshot, SessionRuntimes runtimes);

}  // namespace velmar::remote_control
