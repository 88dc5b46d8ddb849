/*
 * Decides whether a request may go on to the signaling WebSocket. authorize_signaling takes the
 * session and role from the query and the token from the Authorization header, then asks the
 * shared ticket table to open a connection. Success yields a SignalingAdmission, which owes the
 * table one close_connection and pays it in release or its destructor; a refusal comes back as a
 * ready HTTP response.
 */
#include "rendezvous_server/signaling_admission.hpp"

#include "support/secret_buffer.hpp"
#include "support/url.hpp"

namespace velmar::rendezvous_server {

std::optional<std::string> first_query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  // Each pair is cut off the query before it is examined, so the skip of an empty pair still
  // advances. In `?a=1&&role`, looking for role passes over a=1 and the empty pair, and the bare
  // key gives an empty string rather than nullopt.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = support::percent_decode(pair.substr(0, eq), support::BlankAs::Plus);
    if (key == name)
      return eq == std::string_view::npos ? std::string()
                                          : support::percent_decode(pair.substr(eq + 1), support::BlankAs::Plus);
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
  auto it = request.find(http::field::authorization);
  if (it == request.end()) return std::nullopt;
  const std::string_view value = it->value();
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix match is case-sensitive, so `bearer x` gives nothing; whatever follows the one
  // blank is the token, further blanks included.
  if (!value.starts_with(kPrefix)) return std::nullopt;
  return std::string(value.substr(kPrefix.size()));
}

// Resetting state_ makes a second call do nothing. A moved-from admission has a null state_ as
// well, so only the object moved to closes the connection.
void SignalingAdmission::release() {
  if (!state_) return;
  state_->signaling_tickets().close_connection(session_id_, role_);
  state_.reset();
}

HttpResponse signaling_unauthorized() {
  return error_response(http::status::unauthorized, "UNAUTHORIZED", "信令票据无效或已过期");
}

std::expected<SignalingAdmission, HttpResponse> authorize_signaling(const ServerStatePtr& state,
                                                                    const HttpRequest& request) {
  auto session_id = first_query_value(request.target(), "sessionId");
  const auto role_text = first_query_value(request.target(), "role");
  const auto named_role = role_text ? remote_control::parse_signaling_role(*role_text) : std::nullopt;
  auto token = bearer_token(request);
  const auto now = unix_seconds(state->wall_clock());
  // Every refusal below goes through here, so the token copy is wiped before the response leaves.
  auto refuse = [&](HttpResponse r) {
    if (token) support::wipe_string(*token);
    return std::unexpected(std::move(r));
  };
  if (!now) return refuse(error_response(http::status::service_unavailable, "CLOCK_UNAVAILABLE", "服务时间不可用"));
  if (!session_id || !token) return refuse(signaling_unauthorized());
  auto opened = state->signaling_tickets().open_connection(*session_id, *token, named_role, *now);
  if (!opened) {
    if (opened.error() == SignalingTicketTable::Refusal::TooManyConnections)
      return refuse(
          error_response(http::status::too_many_requests, "TOO_MANY_CONNECTIONS", "信令会话的连接数已达上限"));
    return refuse(signaling_unauthorized());
  }
  support::wipe_string(*token);
  return SignalingAdmission(state, std::move(*session_id), opened->role, opened->expires_at);
}

}  // namespace velmar::rendezvous_server
