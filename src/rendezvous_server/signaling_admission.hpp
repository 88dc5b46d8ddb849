#pragma once
// The bearer-token check in front of the signaling WebSocket route, against the ticket table
// that resolve fills.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rendezvous_server/registries.hpp"
#include "rendezvous_server/request_body.hpp"

namespace velmar::rendezvous_server {

// The decoded value of the first pair of the query whose decoded name is `name` (form-urlencoded:
// "+" is a blank, %XX a byte).
std::optional<std::string> first_query_value(std::string_view target, std::string_view name);
// The token after "Bearer " of the first Authorization header, when the value is visible
// ASCII, blanks and tabs only.
std::optional<std::string> bearer_token(const HttpRequest& request);

// One admitted signaling request: its session, the role its token belongs to and the ticket's
// expiry. It counts as one of the session's open connections until it is released.
class SignalingAdmission {
 public:
  SignalingAdmission(ServerStatePtr state, std::string session_id, remote_control::SignalingRole role,
                     std::uint64_t expires_at)
      : state_(std::move(state)), session_id_(std::move(session_id)), role_(role), expires_at_(expires_at) {}
  SignalingAdmission(SignalingAdmission&& other) noexcept = default;
  SignalingAdmission& operator=(SignalingAdmission&&) = delete;
  ~SignalingAdmission() { release(); }

  const std::string& session_id() const { return session_id_; }
  remote_control::SignalingRole role() const { return role_; }
  std::uint64_t expires_at() const { return expires_at_; }
  void release();

 private:
  ServerStatePtr state_;
  std::string session_id_;
  remote_control::SignalingRole role_;
  std::uint64_t expires_at_;
};

// The admission of a request that may go on to the hub; otherwise the refusal (401, 429 or
// 503). The token must be the ticket's token of the role the query names (a request that names
// none, or no valid one, is admitted with its token's role and refused by the route's own
// query reader).
std::expected<SignalingAdmission, HttpResponse> authorize_signaling(const ServerStatePtr& state,
                                                                    const HttpRequest& request);

// The refusal of a request whose query the hub reads differently from the admission.
HttpResponse signaling_unauthorized();

}  // namespace velmar::rendezvous_server
