#pragma once
// The host's control task: reads the controller's INPUT and SWITCH_DISPLAY messages, checks
// each against the session's grant before it acts, injects input, hands display switches to
// its owner and answers them, and carries out the host commands (signed grants and
// revocations, display information). It is the only sender of DECISION and DISPLAY_INFO after
// the handshake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/access_mode.hpp"
#include "platform/input_injector.hpp"
#include "remote_control/control/channel_runtime.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/control/native_input.hpp"
#include "remote_control/files/file_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

// What the session start hands to the host's control task.
struct HostControlContext {
  DataChannelPtr channel;  // "remote-control"
  NativeInputInjector injector;
  std::shared_ptr<platform::InputDesktopProbe> desktop;  // shared with approve_control
  std::string session_id;
  // "remote-file" and what the file worker is carrying out on it: a revocation lets a running
  // transfer stop and send its refusal before the DECISION goes. Absent without a file worker.
  DataChannelPtr file = nullptr;
  FileRequestsUnderWayPtr file_requests = nullptr;
};

struct HostControlLoopParts {
  HostControlContext context;
  std::vector<domain::RemoteCapability> policy;  // what the local policy permits
  AuthorizationGrant current_grant;              // the guards start from it
  std::optional<SessionAuthorizationKey> key;    // absent: grants and revocations are refused
  HostQueueReceivers queues;
  AuthorizationCellPtr authorization;
  ClosingSignalReader closing;
  SessionClockPtr clock;
  ChannelEventSender events;
};

// Runs until the channel closes or fails, every sender of the command queue has gone, or a
// failure makes the channel unusable; then it drops its context (the injector lets go of
// whatever it still holds). Cancelling it ends it at any wait.
support::Awaitable<void> host_control_loop(HostControlLoopParts parts);

// How often and how far apart DISPLAY_INFO asks whether the channel is open yet.
inline constexpr int kDisplayInfoOpenChecks = 50;
inline constexpr std::chrono::milliseconds kDisplayInfoOpenCheckInterval{10};

}  // namespace velmar::remote_control
