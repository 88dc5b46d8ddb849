#pragma once
// What the channel tasks of a session and their owner exchange: the events the tasks report,
// the host's commands with their one-shot replies, the queues that carry them, and the
// runtime's error set.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/channel.hpp"

namespace velmar::remote_control {

// ---------------------------------------------------------------- errors

class ChannelRuntimeError {
 public:
  enum class Kind : std::uint8_t {
    NotControllerForInput,
    NotHostForDecision,
    NotControllerForDisplaySwitch,
    NotHostForDisplaySwitchResult,
    NotHostForDisplayInfo,
    SigningKeyUnavailable,
    ControlTaskUnavailable,
    ClipboardTaskUnavailable,
    InputChannel,    // carries an input channel error
    DisplayControl,  // carries a display control channel error
    DisplayInfo,     // carries a display information channel error
    DisplayInfoUnavailable,
    DisplayInfoTimeout,
    ClipboardDispatch,      // carries a clipboard dispatch error
    AuthorizationPolicy,    // carries an AuthorizationGrantError
    AuthorizationDecision,  // carries an AuthorizationDecisionError
    TaskNoResult,
    InvalidTtl,  // carries the maximum
    DisplayInfoRevisionExhausted,
    GrantVersionExhausted,  // approve or revoke at the largest grant version
  };

  ChannelRuntimeError(Kind kind) : kind_(kind) {}  // NOLINT: plain variants convert
  // The wrapping variants, from the inner error (anything with display_message and
  // diagnostic_form).
  template <typename E>
  static ChannelRuntimeError wrap(Kind kind, const E& inner) {
    ChannelRuntimeError e(kind);
    e.inner_ = NestedError::of(inner);
    return e;
  }
  static ChannelRuntimeError invalid_ttl(std::uint64_t maximum) {
    ChannelRuntimeError e(Kind::InvalidTtl);
    e.maximum_ = maximum;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<NestedError>& inner() const { return inner_; }
  std::uint64_t maximum() const { return maximum_; }

  friend bool operator==(const ChannelRuntimeError& a, const ChannelRuntimeError& b) {
    return a.kind_ == b.kind_ && a.maximum_ == b.maximum_ && a.inner_.has_value() == b.inner_.has_value() &&
           (!a.inner_ || a.inner_->message == b.inner_->message);
  }

 private:
  Kind kind_;
  std::optional<NestedError> inner_;
  std::uint64_t maximum_ = 0;
};
std::string display_message(const ChannelRuntimeError& e);
std::string diagnostic_form(const ChannelRuntimeError& e);

inline constexpr std::uint64_t kMaxApproveTtlSeconds = 3600;

// ---------------------------------------------------------------- events

// The reports of the channel tasks to the session's owner. Their ordinal (index + 1) orders
// the kinds; it never leaves the process.
namespace channel_event {
struct InputInjected {  // 1: the host loop handled an INPUT frame
  std::uint64_t seq = 0;
};
struct DisplaySwitchSent {  // 2: the controller loop sent a SWITCH_DISPLAY
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
};
struct DisplaySwitchRequested {  // 3: the host loop asks its owner to switch
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
};
struct DisplaySwitchCommitted {  // 4: that display is now the current one
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
};
struct DisplaySwitchRejected {  // 5: the host loop sent a refusing result
  std::string message;
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
};
struct DisplayInfoReceived {  // 6: the controller loop accepted a DISPLAY_INFO
  std::vector<RemoteDisplayDescriptor> displays;
  std::uint32_t current_display_id = 0;
};
struct ClipboardSent {  // 7
  std::uint64_t seq = 0;
  std::uint8_t direction = 0;
};
struct ClipboardApplied {  // 8
  std::uint64_t seq = 0;
  std::uint8_t direction = 0;
};
struct ControlChannelClosed {};   // 9: the session ends
struct ClipboardChannelEnded {};  // 10
struct Refused {                  // 11: a refused message or command; the session goes on
  std::string text;
};
struct ClipboardError {  // 12
  std::string text;
};
struct ControlChannelFailed {  // 13: the session ends
  std::string text;
};
struct GrantInstalled {  // 14
  std::uint64_t version = 0;
  SessionConnectionState state = SessionConnectionState::Idle;
};
struct AuthorizationRevoked {  // 15: the session ends
  std::optional<std::string> reason_code;
  std::uint64_t version = 0;
};
struct ClipboardChannelFailed {  // 16
  std::string text;
};
struct ControlExpired {  // 17: the grant of this version ran out; the session goes on view only
  std::uint64_t version = 0;
};
}  // namespace channel_event

using SessionChannelEvent =
    std::variant<channel_event::InputInjected, channel_event::DisplaySwitchSent, channel_event::DisplaySwitchRequested,
                 channel_event::DisplaySwitchCommitted, channel_event::DisplaySwitchRejected,
                 channel_event::DisplayInfoReceived, channel_event::ClipboardSent, channel_event::ClipboardApplied,
                 channel_event::ControlChannelClosed, channel_event::ClipboardChannelEnded, channel_event::Refused,
                 channel_event::ClipboardError, channel_event::ControlChannelFailed, channel_event::GrantInstalled,
                 channel_event::AuthorizationRevoked, channel_event::ClipboardChannelFailed,
                 channel_event::ControlExpired>;
inline std::uint8_t event_ordinal(const SessionChannelEvent& e) { return static_cast<std::uint8_t>(e.index() + 1); }
// "Refused(\"...\")", "GrantInstalled { version: 2, state: 7 }", ...: for logs and test failures.
std::string diagnostic_form(const SessionChannelEvent& e);

// Unbounded: reporting never waits. The receiver yields nothing once every sender has gone.
using ChannelEventSender = support::UnboundedSender<SessionChannelEvent>;
using ChannelEventReceiver = support::UnboundedReceiver<SessionChannelEvent>;
inline std::pair<ChannelEventSender, ChannelEventReceiver> make_channel_event_queue() {
  return support::make_unbounded_channel<SessionChannelEvent>();
}

// ---------------------------------------------------------------- host commands

using ChannelRuntimeReply = std::expected<void, ChannelRuntimeError>;
using ChannelRuntimeReplySender = support::OneShot<ChannelRuntimeReply>::Sender;

namespace host_command {
struct IssueGrant {
  AuthorizationGrant grant;
  ChannelRuntimeReplySender reply;
};
struct Revoke {
  std::optional<std::string> reason_code;
  std::uint64_t grant_version = 0;
  ChannelRuntimeReplySender reply;
};
struct PublishDisplayInfo {
  DisplayTopology topology;
  ChannelRuntimeReplySender reply;
};
}  // namespace host_command
using HostChannelCommand =
    std::variant<host_command::IssueGrant, host_command::Revoke, host_command::PublishDisplayInfo>;

// What the owner hands back after it carried out a requested display switch: success, or the
// failure's text.
using DisplaySwitchOutcome = std::expected<void, std::string>;

inline constexpr std::size_t kHostCommandQueueCapacity = 32;
inline constexpr std::size_t kDisplaySwitchResultQueueCapacity = 1;

// The runtime handle's ends of the two host queues.
struct HostQueueSenders {
  support::BoundedSender<HostChannelCommand> commands;
  support::BoundedSender<DisplaySwitchOutcome> switch_results;
};
// The host control loop's ends.
struct HostQueueReceivers {
  support::BoundedReceiver<HostChannelCommand> commands;
  support::BoundedReceiver<DisplaySwitchOutcome> switch_results;
};
std::pair<HostQueueSenders, HostQueueReceivers> make_host_channel_queues(support::Executor ex);

// Puts one command on the host queue (waiting for room) and waits for the loop's reply. A
// closed queue gives ControlTaskUnavailable, a reply dropped unanswered TaskNoResult.
// `make_command` builds the command around the reply's sender.
template <typename MakeCommand>
support::Awaitable<ChannelRuntimeReply> call_host_loop(support::BoundedSender<HostChannelCommand> queue,
                                                       MakeCommand make_command) {
  auto [reply, answer] = support::OneShot<ChannelRuntimeReply>::make(co_await support::asio::this_coro::executor);
  HostChannelCommand command(make_command(std::move(reply)));
  if (!co_await queue.send(std::move(command)))
    co_return std::unexpected(ChannelRuntimeError(ChannelRuntimeError::Kind::ControlTaskUnavailable));
  auto result = co_await answer.receive();
  if (!result) co_return std::unexpected(ChannelRuntimeError(ChannelRuntimeError::Kind::TaskNoResult));
  co_return std::move(*result);
}

}  // namespace velmar::remote_control
