#pragma once
// The bearer-token check in front of the signaling WebSocket route, against the ticket table
// that resolve fills.

#include <optional>
#include <string>
#include <string_view>

#include "rendezvous_server/registries.hpp"
#include "rendezvous_server/request_body.hpp"

namespace velmar::rendezvous_server {

// Decodes application/x-www-form-urlencoded text: "+" is a blank, %XX a byte.
std::string form_urldecode(std::string_view text);
// The decoded value of the first pair of the query whose decoded name is `name`.
std::optional<std::string> first_query_value(std::string_view target, std::string_view name);
// The token after "Bearer " of the first Authorization header, when the value is visible
// ASCII, blanks and tabs only.
std::optional<std::string> bearer_token(const HttpRequest& request);

// Nothing when the request may go on to the hub; otherwise the refusal (401 or 503).
std::optional<HttpResponse> authorize_signaling(RendezvousServerState& state, const HttpRequest& request);

}  // namespace velmar::rendezvous_server
