#include "rendezvous_server/responses.hpp"

#include <boost/beast/http/field.hpp>

#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::rendezvous_server {
namespace {

constexpr std::size_t kInitialBodyCapacity = 128;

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

support::Json ticket_json(const RendezvousTicketPayload& t) {
  support::Json ice = support::Json::array();
  for (const auto& server : t.ice_servers) {
    support::Json entry = support::Json::object();
    entry["urls"] = server.urls;
    if (server.username) entry["username"] = *server.username;
    if (server.credential) entry["credential"] = *server.credential;
    ice.push_back(std::move(entry));
  }
  support::Json signaling = support::Json::object();
  signaling["endpoint"] = t.signaling.endpoint;
  signaling["bearerToken"] = t.signaling.bearer_token;
  support::Json out = support::Json::object();
  out["protocolVersion"] = t.protocol_version;
  out["ticketId"] = t.ticket_id;
  out["sessionId"] = t.session_id;
  out["controllerDeviceId"] = t.controller_device_id;
  out["hostDeviceId"] = t.host_device_id;
  out["hostPublicKey"] = t.host_public_key;
  out["hostDisplayName"] = t.host_display_name;
  out["hostPlatform"] = t.host_platform;
  out["mode"] = t.mode;
  out["requestedCapabilities"] = t.requested_capabilities;
  out["nonce"] = t.nonce;
  out["expiresAt"] = t.expires_at;
  out["signaling"] = std::move(signaling);
  out["iceServers"] = std::move(ice);
  return out;
}

// nlohmann keeps its own copies of the strings; wipe the ones that carried secrets.
void wipe_ticket_json(support::Json& j) {
  if (auto it = j.find("nonce"); it != j.end()) support::wipe_string(it->get_ref<std::string&>());
  if (auto s = j.find("signaling"); s != j.end()) {
    if (auto b = s->find("bearerToken"); b != s->end()) support::wipe_string(b->get_ref<std::string&>());
  }
  for (auto& server : j["iceServers"]) {
    if (auto c = server.find("credential"); c != server.end()) support::wipe_string(c->get_ref<std::string&>());
  }
}

}  // namespace

RendezvousTicketPayload::~RendezvousTicketPayload() {
  support::wipe_string(nonce);
  support::wipe_string(signaling.bearer_token);
}

std::string serialize_ticket(const RendezvousTicketPayload& ticket) {
  auto j = ticket_json(ticket);
  auto text = support::dump_json(j);
  wipe_ticket_json(j);
  return text ? std::move(*text) : std::string();
}

HttpResponse error_response(http::status status, std::string_view code, std::string_view message) {
  support::Json body = support::Json::object();
  body["code"] = std::string(code);
  body["message"] = std::string(message);
  return json_response(status, body, status);
}

HttpResponse ticket_json_response(const RendezvousTicketPayload& ticket) {
  auto j = ticket_json(ticket);
  auto res = json_response(http::status::ok, j, http::status::internal_server_error);
  wipe_ticket_json(j);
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
  res.prepare_payload();
  return res;
}

}  // namespace velmar::rendezvous_server
