#pragma once
// What makes a rendezvous endpoint usable, as the client and the stored service configuration
// both judge it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "domain/rendezvous_error.hpp"
#include "support/url.hpp"

namespace velmar::domain {

inline constexpr std::size_t kMaxEndpointBytes = 2048;

// The endpoint text as a URL: https anywhere, http only to this machine; timeout 1 s to 30 s.
std::expected<support::ParsedUrl, RendezvousClientError> parse_rendezvous_endpoint(std::string_view endpoint,
                                                                                   std::uint64_t timeout_seconds,
                                                                                   std::uint32_t timeout_nanos);

}  // namespace velmar::domain
