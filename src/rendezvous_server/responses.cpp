/*
 * Builds the HTTP answers as JSON, plain text or a bare status. Each builder sets the status and
 * any body first and calls prepare_payload last, because that call derives Content-Length from the
 * finished body. The JSON builders wipe their temporary text once it is copied into the answer.
 */
#include "rendezvous_server/responses.hpp"

#include <boost/beast/http/field.hpp>

#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::rendezvous_server {
namespace {

constexpr std::size_t kInitialBodyCapacity = 128;

// If the value cannot be serialized, the answer becomes plain text with the serializer's message
// under failure_status. error_response passes its own status for both, so clients see the same
// status either way.
HttpResponse json_response(http::status status, const support::Json& value, http::status failure_status) {
  HttpResponse res;
  auto text = support::dump_json(value);
  if (!text) {
    res.result(failure_status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = text.error().message;
  } else {
    res.result(status);
    res.set(http::field::content_type, "application/json");
    res.body().reserve(std::max(kInitialBodyCapacity, text->size()));
    res.body().append(*text);
    support::wipe_string(*text);
  }
  res.prepare_payload();
  return res;
}

}  // namespace

HttpResponse error_response(http::status status, std::string_view code, std::string_view message) {
  support::Json body = support::Json::object();
  body["code"] = std::string(code);
  body["message"] = std::string(message);
  return json_response(status, body, status);
}

HttpResponse ticket_json_response(const RendezvousTicketPayload& ticket) {
  HttpResponse res;
  auto text = remote_control::serialize_rendezvous_ticket(ticket);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  // Reserving the full size first lets the append run without reallocating, which would leave part
  // of the ticket in freed memory.
  res.body().reserve(std::max(kInitialBodyCapacity, text.size()));
  res.body().append(text);
  support::wipe_string(text);
  res.prepare_payload();
  return res;
}

HttpResponse text_response(http::status status, std::string_view text) {
  HttpResponse res;
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

HttpResponse empty_response(http::status status) {
  HttpResponse res;
  res.result(status);
  // With an empty body, a 404 or 405 gets Content-Length: 0, so a client on a kept connection does
  // not wait for more.
  res.prepare_payload();
  return res;
}

}  // namespace velmar::rendezvous_server
