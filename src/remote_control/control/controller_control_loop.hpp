#pragma once
// The controller's control task: sends the session's INPUT and SWITCH_DISPLAY messages on
// "remote-control" and answers each request once it is sent (a switch once the host's result
// arrives), and reads what the host sends: signed DECISIONs, DISPLAY_INFO and switch results.
// Everything it learns goes to the owner as channel events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "remote_control/control/channel_runtime.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/channel.hpp"

namespace velmar::remote_control {

using InputSendReply = std::expected<void, InputChannelError>;
using DisplaySwitchReply = std::expected<void, DisplayControlChannelError>;

namespace controller_command {
struct SendInput {
  WrittenInputFrame input;
  support::OneShot<InputSendReply>::Sender reply;
};
// Answered when the host's result arrives, the request is refused, the wait times out or the
// loop ends.
struct SwitchDisplay {
  DisplayControlFrame frame;
  support::OneShot<DisplaySwitchReply>::Sender reply;
};
}  // namespace controller_command
using ControllerChannelCommand = std::variant<controller_command::SendInput, controller_command::SwitchDisplay>;

inline constexpr std::size_t kControllerCommandQueueCapacity = 32;
// How long a switch waits for the host's result before its slot is freed again.
inline constexpr std::chrono::seconds kDisplaySwitchResultTimeout{10};

// The last DISPLAY_INFO the loop accepted, and whether the loop has ended (then no frame will
// come any more).
struct DisplayInfoState {
  std::optional<DisplayInfoFrame> frame;
  bool loop_ended = false;
};
using DisplayInfoCell = support::Watch<DisplayInfoState>;

struct ControllerControlLoopParts {
  DataChannelPtr channel;  // "remote-control"
  std::string session_id;
  std::vector<domain::RemoteCapability> policy;  // what a DECISION may grant
  std::optional<SessionAuthorizationKey> key;    // verifies DECISIONs; absent: every one is refused
  support::BoundedReceiver<ControllerChannelCommand> requests;
  AuthorizationCellPtr authorization;
  std::shared_ptr<DisplayInfoCell> display_info;
  SessionClockPtr clock;
  ChannelEventSender events;
};

// Runs until every request sender has gone (no event), a send fails (event 13), the channel
// fails (event 13) or closes (event 9). On its end, also when cancelled, a waiting switch is
// answered "显示器控制 DataChannel 不可用" and the display-info cell is marked ended.
support::Awaitable<void> controller_control_loop(ControllerControlLoopParts parts);

// A send error of the input path: the closed error when it says "data channel closed" in any
// case, otherwise the send failure with the error's text.
InputChannelError map_channel_send_error(const TransportError& error);

}  // namespace velmar::remote_control
