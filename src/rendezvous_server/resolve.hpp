#pragma once
// The controller's resolve: a device code becomes one session ticket, handed to the waiting
// host and answered to the controller, byte for byte the same.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/access_mode.hpp"
#include "rendezvous_server/handler_context.hpp"
#include "rendezvous_server/request_body.hpp"
#include "support/random.hpp"

namespace velmar::rendezvous_server {

struct ResolveRequestPayload {
  std::string device_code;
  std::string controller_device_id;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> requested_capabilities;  // as received, repeats kept
  std::uint16_t protocol_version = 0;
};

inline constexpr std::chrono::seconds kListenerGraceWindow{1};

std::expected<ResolveRequestPayload, BodyRejection> extract_resolve_request(std::string_view body);

// n bytes of the random source as unpadded base64url.
std::string random_token(support::RandomSource& random, std::size_t n);
std::string random_prefixed_id(support::RandomSource& random, std::string_view prefix, std::size_t n);

// ctx and request must outlive the call (the caller awaits it at once).
support::Awaitable<HandlerResult> handle_resolve(const HandlerContext& ctx, const ResolveRequestPayload& request);

}  // namespace velmar::rendezvous_server
