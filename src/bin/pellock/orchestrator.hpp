#pragma once
// pellock without a role: the server child, then a host and a controller child per access
// mode, one verdict line per mode and "ALL_PASS logs=<base folder>".

#include <chrono>
#include <optional>
#include <string>

#include "bin/pellock/checker.hpp"

namespace velmar::pellock {

inline constexpr auto kServerReadyLimit = std::chrono::seconds(30);
inline constexpr auto kHostReadyLimit = std::chrono::seconds(10);
inline constexpr auto kHostReadyPoll = std::chrono::milliseconds(50);
inline constexpr auto kExternalEndpointPause = std::chrono::seconds(2);
// Every child's ICE stays on loopback.
inline constexpr const char* kChildBindAddresses = "REMOTE_UDP_BIND_ADDRESSES=127.0.0.1:0";

// The device code of a host ready marker: the rest of its first "code=" piece.
CheckerResult<std::string> device_code_from_host_marker(std::string_view content);

// Runs the whole check with blocking calls on the calling thread.
CheckerResult<> run_checker_orchestrator(std::optional<std::string> endpoint);

}  // namespace velmar::pellock
