#pragma once
// What the rendezvous handlers answer: the JSON error body with its stable code, and the
// ticket that the host and the controller of one resolve both receive.

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "remote_control/rendezvous/rendezvous_ticket.hpp"
#include "rendezvous_server/config.hpp"

namespace velmar::rendezvous_server {

namespace http = boost::beast::http;
using HttpResponse = http::response<http::string_body>;

// The ticket that the host and the controller of one resolve both receive; its writer is the
// one the clients' reader is tested against.
using RendezvousTicketPayload = remote_control::RendezvousTicketPayload;
using SignalingTicketPayload = remote_control::RendezvousSignalingPayload;

// Status, "Content-Type: application/json" and {"code":..,"message":..} in that order.
HttpResponse error_response(http::status status, std::string_view code, std::string_view message);
// 200 with the ticket written compactly, all fourteen members in their fixed order.
HttpResponse ticket_json_response(const RendezvousTicketPayload& ticket);
// A plain-text refusal of a request that could not be read.
HttpResponse text_response(http::status status, std::string_view text);
// A status without body (204, and the framework's 404 and 405).
HttpResponse empty_response(http::status status);

}  // namespace velmar::rendezvous_server
