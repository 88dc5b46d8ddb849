/*
 * Checks an endpoint's text, then its timeout, then its parsed URL, and reports the first failure,
 * so a bad timeout hides a faulty URL.
 */
#include "domain/rendezvous_endpoint.hpp"

#include "support/utf8.hpp"

namespace velmar::domain {

std::expected<support::ParsedUrl, RendezvousClientError> parse_rendezvous_endpoint(std::string_view endpoint,
                                                                                   std::uint64_t timeout_seconds,
                                                                                   std::uint32_t timeout_nanos) {
  if (!support::is_valid_utf8(endpoint)) return std::unexpected(RendezvousClientError::invalid_endpoint());
  const auto trimmed = support::trim_unicode_white_space(endpoint);
  // Surrounding white space is refused, not trimmed away; the trimmed copy serves only these
  // checks.
  if (trimmed.empty() || endpoint.size() > kMaxEndpointBytes || trimmed != endpoint)
    return std::unexpected(RendezvousClientError::invalid_endpoint());
  const auto whole_seconds = timeout_seconds + timeout_nanos / 1'000'000'000u;
  const auto nanos = timeout_nanos % 1'000'000'000u;
  // The raw seconds are tested first because the sum can wrap: 2^64-1 seconds plus 2,000,000,000
  // ns would come out as 1. For 29 s and 1,500,000,000 ns the sum is 30 with 500,000,000 ns left,
  // which is over the limit.
  if (timeout_seconds > 30 || whole_seconds < 1 || whole_seconds > 30 || (whole_seconds == 30 && nanos > 0))
    return std::unexpected(RendezvousClientError::invalid_timeout());
  auto url = support::parse_url(endpoint);
  if (!url || !url->has_host() || url->has_credentials() || url->query || url->fragment)
    return std::unexpected(RendezvousClientError::invalid_endpoint());
  if (url->scheme == "https") return std::move(*url);
  if (url->scheme == "http") {
    if (support::is_loopback_host(*url)) return std::move(*url);
    return std::unexpected(RendezvousClientError::insecure_endpoint());
  }
  return std::unexpected(RendezvousClientError::unsupported_scheme());
}

}  // namespace velmar::domain
