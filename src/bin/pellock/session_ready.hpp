#pragma once
// What the checker's host and controller share once signaling is connected.

#include <chrono>

#include "bin/pellock/checker.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "support/log.hpp"

namespace velmar::pellock {

inline constexpr auto kSessionReadyLimit = std::chrono::seconds(10);
// The orderly close of signaling after a verdict.
inline constexpr auto kSignalingShutdownLimit = std::chrono::seconds(5);

// Waits up to 10 s for the hub's session-ready report (state reports are skipped): the
// message "信令连接提前关闭" when the event stream ends first, Elapsed(()) at the limit.
support::Awaitable<CheckerResult<>> wait_for_session_ready(remote_control::SignalingClient& client);

// The orderly close "e2e_complete" after a verdict, bounded by kSignalingShutdownLimit; its
// outcome does not change the verdict and is only logged.
support::Awaitable<void> close_signaling_after_verdict(remote_control::SignalingClient client, support::Logger log);

// A fresh Ed25519 device key of this run only (kept in memory).
CheckerResult<domain::DeviceSigningKey> generate_checker_identity();

}  // namespace velmar::pellock
