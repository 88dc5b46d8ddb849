#pragma once
// What the rendezvous handlers answer: the JSON error body with its stable code, and the
// ticket that the host and the controller of one resolve both receive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "rendezvous_server/config.hpp"

namespace velmar::rendezvous_server {

namespace http = boost::beast::http;
using HttpResponse = http::response<http::string_body>;

struct SignalingTicketPayload {
  std::string endpoint;
  std::string bearer_token;
  friend bool operator==(const SignalingTicketPayload&, const SignalingTicketPayload&) = default;
};

// The ticket as this server writes it; the wire names and their order are fixed.
struct RendezvousTicketPayload {
  std::uint16_t protocol_version = 1;
  std::string ticket_id;
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::string mode;                                 // wire name
  std::vector<std::string> requested_capabilities;  // wire names, in the order issued
  std::string nonce;
  std::uint64_t expires_at = 0;
  SignalingTicketPayload signaling;
  std::vector<RendezvousIceServer> ice_servers;

  RendezvousTicketPayload() = default;
  RendezvousTicketPayload(const RendezvousTicketPayload&) = default;
  RendezvousTicketPayload& operator=(const RendezvousTicketPayload&) = default;
  RendezvousTicketPayload(RendezvousTicketPayload&&) noexcept = default;
  RendezvousTicketPayload& operator=(RendezvousTicketPayload&&) noexcept = default;
  ~RendezvousTicketPayload();  // wipes the nonce and the bearer token
  friend bool operator==(const RendezvousTicketPayload&, const RendezvousTicketPayload&) = default;
};

// Compact JSON with all fourteen members in their fixed order; an ICE server writes
// `username` and `credential` only when it has them.
std::string serialize_ticket(const RendezvousTicketPayload& ticket);

// Status, "Content-Type: application/json" and {"code":..,"message":..} in that order.
HttpResponse error_response(http::status status, std::string_view code, std::string_view message);
// 200 with the ticket as serialize_ticket writes it.
HttpResponse ticket_json_response(const RendezvousTicketPayload& ticket);
// A plain-text refusal of a request that could not be read.
HttpResponse text_response(http::status status, std::string_view text);
// A status without body (204, and the framework's 404 and 405).
HttpResponse empty_response(http::status status);

}  // namespace velmar::rendezvous_server
