#pragma once
// The host's long-poll listen request and its heartbeat, both carrying a fresh signed proof
// of the host's identity; and the health answer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rendezvous_server/handler_context.hpp"
#include "rendezvous_server/request_body.hpp"

namespace velmar::rendezvous_server {

// issuedAt may differ from the server's clock by this much either way.
inline constexpr std::uint64_t kProofClockSkewSeconds = 60;

std::expected<HostListenRequestPayload, BodyRejection> extract_host_listen_request(std::string_view body);

struct VerifiedHostListen {
  HostListenRequestPayload request;
  std::string device_code;
};

// A pure function of the body and the clock; on failure the finished error answer.
std::expected<VerifiedHostListen, HttpResponse> verify_host_proof(HostListenRequestPayload request,
                                                                  const support::WallClock& clock);

// ctx must outlive the call and request is taken over (the caller awaits at once).
support::Awaitable<HandlerResult> handle_host_listen(const HandlerContext& ctx, HostListenRequestPayload& request);
support::Awaitable<HandlerResult> handle_host_heartbeat(const HandlerContext& ctx, HostListenRequestPayload& request);
HttpResponse handle_ping();

}  // namespace velmar::rendezvous_server
