#pragma once
// GET /v1/signaling/ws: turns one admitted HTTP request into one hub connection, and the task
// that serves that connection until it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "rendezvous_server/signaling_hub/hub.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::rendezvous_server {

namespace http = boost::beast::http;
using SignalingRequest = http::request<http::string_body>;
using PlainResponse = http::response<http::string_body>;

inline constexpr std::size_t kMessagesPerWindow = 120;  // in any 10-second span

struct SignalingQuery {
  std::string session_id;
  rendezvous_server::SignalingRole role;
};
// sessionId and role exactly once each, form-urlencoded; the reason text on failure.
std::expected<SignalingQuery, std::string> extract_signaling_query(std::string_view target);

// The plain-text refusal of a request that is no WebSocket upgrade; nothing when it is one.
std::optional<PlainResponse> check_upgrade_request(const SignalingRequest& request);

// What the admission established about a request: the session, the role its token belongs to
// and the ticket's expiry, on the server's wall clock (which must outlive the connection).
struct AdmittedSignaling {
  std::string session_id;
  rendezvous_server::SignalingRole role;
  std::uint64_t ticket_expires_at = 0;  // Unix seconds
  const support::WallClock* clock = &support::system_wall_clock();
};

struct SignalingConnectionLimits {
  // A connection through which nothing has moved either way for this long is closed. Paired
  // peers are never this quiet: the controller's heartbeats cross every few seconds.
  std::chrono::milliseconds idle_limit{60'000};
  // How often an open connection looks at its ticket's expiry and its quiet time.
  std::chrono::milliseconds check_interval{1'000};
};

// Serves an admitted request: refusals are written as plain HTTP responses; otherwise the
// hub slot is taken, the upgrade answered and the connection served until it ends: by the
// client, at the limits above, or, while its session has no peer, once its ticket expired.
// The stream is the client's connection right after the request was read.
support::Awaitable<void> handle_signaling_ws(boost::beast::tcp_stream stream, SignalingRequest request,
                                             rendezvous_server::SignalingHub hub, AdmittedSignaling admitted,
                                             SignalingConnectionLimits limits = {});

}  // namespace velmar::rendezvous_server
