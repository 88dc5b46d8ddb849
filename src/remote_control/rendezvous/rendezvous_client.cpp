/*
 * Runs the HTTP exchanges with the rendezvous service for both ends of a session. A controller
 * posts a resolve request, repeating it while the host is not ready; a host posts signed listen
 * and heartbeat bodies built by the same function. Answers pass through shared steps that separate
 * 2xx bodies from service errors, and a ticket is parsed, validated against the clock and bound to
 * the caller before its ICE servers are converted. Nothing is kept between calls, and the
 * coroutines take their context by reference, so the caller must keep it alive until they finish.
 */
#include "remote_control/rendezvous/rendezvous_client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <strings.h>

#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/json.hpp"
#include "support/unix_time.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using support::Awaitable;
using support::Json;
using K = domain::RendezvousClientError::Kind;
using E = domain::RendezvousTicketError;

constexpr std::size_t kMaxApiCodeBytes = 64;
constexpr std::size_t kMaxApiMessageBytes = 512;

std::span<const std::uint8_t> bytes_of(const support::WipedBytes& b) { return {b.data(), b.size()}; }

// Only the body limit keeps a kind of its own. Every other transport failure, timeouts included,
// becomes a request error carrying just the message, so a caller that must tell a timeout apart
// has to look at the HttpError first.
domain::RendezvousClientError from_http_error(const support::HttpError& e) {
  if (e.kind == support::HttpErrorKind::BodyTooLarge) return domain::RendezvousClientError::response_too_large();
  return domain::RendezvousClientError::request(e.message);
}

// The body is taken by value so that it lives in the coroutine frame; the client and URL are
// references and must outlive the await.
Awaitable<std::expected<support::HttpResponse, support::HttpError>> post_raw(const support::HttpClient& http,
                                                                             const support::ParsedUrl& url,
                                                                             std::string body) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  co_return co_await http.send(std::move(request));
}

// Accepts 1 to 64 bytes of A-Z, 0-9 and underscore: "HOST_OFFLINE" passes, "host_offline" does
// not.
bool is_api_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxApiCodeBytes) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The limit counts bytes, not characters: 170 three-byte characters (510 bytes) fit, 171 (513) do
// not. Text with white space at either end is refused rather than trimmed, and UTF-8 validity is
// tested before the calls that look at characters.
bool is_api_message(std::string_view message) {
  return !message.empty() && message.size() <= kMaxApiMessageBytes && support::is_valid_utf8(message) &&
         support::trim_unicode_white_space(message) == message && !support::contains_control_char(message);
}

std::string failure_text(const domain::RendezvousClientError& e) { return display_message(e); }

}  // namespace

// ---------------------------------------------------------------- set-up

std::expected<void, domain::RendezvousClientError> ensure_tls_crypto_provider() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) return std::unexpected(domain::RendezvousClientError::crypto_provider());
  // The default provider is loaded on first use; fetching a digest proves it is there.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // The fetched digest is only a probe and is freed at once; a null result means the default
  // cryptography cannot be used.
  if (md == nullptr) return std::unexpected(domain::RendezvousClientError::crypto_provider());
  EVP_MD_free(md);
  return {};
}

std::expected<support::HttpClient, domain::RendezvousClientError> build_rendezvous_http_client(
    std::uint64_t timeout_seconds, std::uint32_t timeout_nanos, std::optional<std::string> trust_anchors_pem) {
  support::HttpClientSettings settings;
  // Seconds are capped at one hour before the conversion, so a huge value cannot overflow the
  // duration arithmetic. The nanoseconds are added after the cap: 25 and 500000000 give 25.5 s,
  // and the total can pass 3600 s by a little over 4 s.
  settings.timeout =
      std::chrono::seconds(std::min<std::uint64_t>(timeout_seconds, 3600)) + std::chrono::nanoseconds(timeout_nanos);
  settings.trust_anchors_pem = std::move(trust_anchors_pem);
  settings.body_limit = kMaxRendezvousBodyBytes;
  auto client = support::HttpClient::build(std::move(settings));
  if (!client) return std::unexpected(domain::RendezvousClientError::client_build(client.error()));
  return std::move(*client);
}

// ---------------------------------------------------------------- answers

std::expected<std::uint64_t, domain::RendezvousClientError> rendezvous_unix_seconds(const support::WallClock& clock) {
  const auto now = support::unix_seconds(clock);
  if (!now) return std::unexpected(domain::RendezvousClientError::invalid_system_time());
  return *now;
}

std::expected<ApiErrorPayload, support::JsonError> deserialize_api_error_payload(std::span<const std::uint8_t> body) {
  auto json = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!json) return std::unexpected(json.error());
  if (json->is_array()) {
    // The size is tested before the elements are indexed. An array of any other shape fails here
    // and is not tried as an object.
    if (json->size() != 2 || !(*json)[0].is_string() || !(*json)[1].is_string())
      return std::unexpected(support::JsonError{"invalid length or type for the error payload array"});
    return ApiErrorPayload{(*json)[0].get<std::string>(), (*json)[1].get<std::string>()};
  }
  auto obj = support::JsonObject::from(*json, "ApiErrorPayload");
  if (!obj) return std::unexpected(obj.error());
  auto code = obj->string("code");
  if (!code) return std::unexpected(code.error());
  auto message = obj->string("message");
  if (!message) return std::unexpected(message.error());
  return ApiErrorPayload{std::move(*code), std::move(*message)};
}

// Code and message are kept only when both pass their checks; otherwise just the status survives.
// A 503 with an HTML page as its body therefore becomes UnexpectedStatus, not ServiceRejected.
domain::RendezvousClientError parse_api_error(std::uint16_t status, std::span<const std::uint8_t> body) {
  auto payload = deserialize_api_error_payload(body);
  if (!payload || !is_api_code(payload->code) || !is_api_message(payload->message))
    return domain::RendezvousClientError::unexpected_status(status);
  return domain::RendezvousClientError::service_rejected(status, std::move(payload->code), std::move(payload->message));
}

Awaitable<std::expected<support::HttpResponse, domain::RendezvousClientError>> post_rendezvous_json(
    const support::HttpClient& http, const support::ParsedUrl& url, std::string body) {
  auto response = co_await post_raw(http, url, std::move(body));
  if (!response) co_return std::unexpected(from_http_error(response.error()));
  co_return std::move(*response);
}

// An empty 2xx body, as with 204, is a success here. A caller that expects a ticket has to deal
// with 204 before calling this.
std::expected<support::WipedBytes, domain::RendezvousClientError> read_rendezvous_response(
    support::HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return std::move(response.body);
  // The body is wiped when `response` goes.
  return std::unexpected(parse_api_error(static_cast<std::uint16_t>(response.status), bytes_of(response.body)));
}

// ---------------------------------------------------------------- resolve

std::string serialize_resolve_request(const RendezvousResolveRequest& request) {
  Json out = Json::object();
  out["deviceCode"] = request.device_code;
  out["controllerDeviceId"] = request.controller_device_id;
  out["mode"] = wire_name(request.mode);
  out["requestedCapabilities"] = serialize_capability(request.requested_capabilities);
  out["protocolVersion"] = request.protocol_version;
  auto text = support::dump_json(out);
  return text ? std::move(*text) : std::string();
}

Awaitable<std::expected<ValidatedRendezvousTicket, domain::RendezvousClientError>> resolve_rendezvous_ticket(
    const RendezvousClient& client, const RendezvousResolveRequest& request, const support::WallClock& clock) {
  auto response = co_await post_rendezvous_json(client.http, client.endpoint, serialize_resolve_request(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = read_rendezvous_response(std::move(*response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The clock is read after the exchange, so the ticket is judged at the time it arrived and not
  // when the request left.
  auto now = rendezvous_unix_seconds(clock);
  if (!now) co_return std::unexpected(now.error());

  auto ticket = deserialize_rendezvous_ticket(bytes_of(*body));
  if (!ticket) co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(ticket.error()));
  if (auto v = validate_rendezvous_ticket(*ticket, *now); !v)
    co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(v.error()));
  // From here on the ticket is valid in itself, and the remaining tests bind it to this request.
  // The first mismatch decides the error that is reported.
  if (ticket->controller_device_id != request.controller_device_id)
    co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(E::ControllerBindingMismatch));
  // A ticket for another host than the code asked for would send this controller elsewhere.
  auto host_code = domain::derive_device_code(ticket->host_device_id);
  if (!host_code || *host_code != request.device_code)
    co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(E::InvalidHostDevice));
  if (ticket->mode != request.mode)
    co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(E::ModeMismatch));
  // The ticket is moved from here, so every comparison that reads it must stand above. The
  // capabilities passed on are the ones this controller requested.
  auto validated = convert_ticket_ice_servers(std::move(*ticket), request.requested_capabilities);
  if (!validated) co_return std::unexpected(domain::RendezvousClientError::invalid_ticket(validated.error()));
  co_return std::move(*validated);
}

bool is_retryable_resolve_code(std::string_view code) {
  return code == "HOST_OFFLINE" || code == "HOST_LISTENER_UNAVAILABLE" || code == "TICKET_UNAVAILABLE";
}

Awaitable<std::expected<ValidatedRendezvousTicket, domain::RendezvousClientError>> resolve_rendezvous_ticket_with_retry(
    const RendezvousClient& client, const RendezvousResolveRequest& request, const support::WallClock& clock) {
  // Seven pauses stand between at most eight exchanges and add up to 8.55 s, not counting the time
  // of the exchanges themselves.
  for (const auto pause : kResolveRetryPauses) {
    auto outcome = co_await resolve_rendezvous_ticket(client, request, clock);
    // The kind is tested before the code, since only an error reported by the service is matched
    // against the retryable codes. Transport failures and rejected tickets end the loop at once.
    const bool not_ready =
        !outcome && outcome.error().kind() == K::ServiceRejected && is_retryable_resolve_code(outcome.error().code());
    if (!not_ready) co_return outcome;
    // When sleep_for reports false, the last rejection is returned without another exchange.
    if (!co_await support::sleep_for(pause)) co_return outcome;
  }
  // The exchange after the last pause; its outcome is final even if the code is a retryable one.
  co_return co_await resolve_rendezvous_ticket(client, request, clock);
}

// ---------------------------------------------------------------- listen and heartbeat

HostListenProofFields proof_fields(const RendezvousHostListenRequest& body) {
  // The result holds views into body's strings, so it must be used while body is alive and those
  // strings are unchanged.
  return {body.host_device_id, body.host_public_key, body.host_display_name, body.host_platform, body.issued_at};
}

// Each call reads the clock and signs again, so a body carries its own issued_at. It is handed out
// only after passing host_listen_proof_fault, so a bad name or a key that does not match the id
// fails locally, without a request.
std::expected<RendezvousHostListenRequest, std::string> build_host_listen_request(const HostListenIdentity& identity,
                                                                                  const support::WallClock& clock) {
  auto now = rendezvous_unix_seconds(clock);
  if (!now) return std::unexpected(std::string(kInvalidClockStartFailure));
  RendezvousHostListenRequest body;
  body.host_device_id = identity.device_id;
  body.host_public_key = identity.public_key_text;
  body.host_display_name = identity.display_name;
  body.host_platform = identity.platform;
  body.issued_at = *now;
  // Tested before the key is dereferenced below; a missing key gives the same text as a failed
  // signature.
  if (identity.signing_key == nullptr) return std::unexpected(std::string(display_message(E::InvalidHostProof)));
  // Signing first: a field too long to be signed at all fails as a proof error.
  auto signature = sign_host_listen_proof(*identity.signing_key, proof_fields(body));
  if (!signature) return std::unexpected(std::string(display_message(signature.error())));
  // What the service will check, as it checks it.
  if (auto fault = host_listen_proof_fault(proof_fields(body), *signature))
    return std::unexpected(std::string(display_message(*fault)));
  // The signature and protocol version are not part of the signed bytes, so setting them after the
  // proof does not invalidate it.
  body.signature = std::move(*signature);
  body.protocol_version = kRendezvousProtocolVersion;
  return body;
}

std::string host_listen_request_json(const RendezvousHostListenRequest& r) {
  Json out = Json::object();
  out["hostDeviceId"] = r.host_device_id;
  out["hostPublicKey"] = r.host_public_key;
  out["hostDisplayName"] = r.host_display_name;
  out["hostPlatform"] = r.host_platform;
  out["issuedAt"] = r.issued_at;
  out["signature"] = r.signature;
  out["protocolVersion"] = r.protocol_version;
  auto text = support::dump_json(out);
  return text ? std::move(*text) : std::string();
}

void serialize_host_listen_request(support::HttpRequest& request, const RendezvousHostListenRequest& body) {
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    // Header names ignore case, so "content-type" counts as present. The length test keeps a
    // longer name that merely starts with these 12 characters from matching.
    if (name.size() == 12 && ::strncasecmp(name.data(), "content-type", 12) == 0) has_type = true;
  }
  if (!has_type) request.headers.emplace_back("Content-Type", "application/json");
  request.body = host_listen_request_json(body);
}

std::expected<support::ParsedUrl, domain::RendezvousClientError> heartbeat_url_from_listen_url(
    const support::ParsedUrl& listen) {
  constexpr std::string_view kListen = "/listen";
  // The slash is part of the suffix: "/v1/listen" becomes "/v1/heartbeat", while "/v1/relisten"
  // and "/v1/listen/" are refused.
  if (!listen.path.ends_with(kListen)) return std::unexpected(domain::RendezvousClientError::invalid_endpoint());
  auto out = listen;
  out.path = listen.path.substr(0, listen.path.size() - kListen.size()) + "/heartbeat";
  return out;
}

Awaitable<HostListenAttempt> host_listen_attempt(const HostListenContext& context) {
  auto body = build_host_listen_request(context.identity, *context.clock);
  if (!body) co_return HostListenAttempt{std::move(body.error())};
  // Sent directly rather than through post_rendezvous_json, which would turn the timeout into a
  // plain request error and lose the kind tested below.
  support::HttpRequest request;
  request.method = "POST";
  request.url = context.client.endpoint;
  serialize_host_listen_request(request, *body);
  auto response = co_await context.client.http.send(std::move(request));
  if (!response) {
    // The poll outlasting the client's limit is how a quiet wait ends; a limit that passes
    // while connecting is a failure like any other.
    if (response.error().kind == support::HttpErrorKind::Timeout) co_return HostListenAttempt{HostListenIdle{}};
    co_return HostListenAttempt{from_http_error(response.error())};
  }
  // Must come before read_rendezvous_response, which would accept 204 as a success and pass its
  // empty body on to the ticket parser.
  if (response->status == 204) co_return HostListenAttempt{HostListenIdle{}};
  if (response->status == 409) {
    auto payload = deserialize_api_error_payload(bytes_of(response->body));
    // Another listen already being registered counts as idle, not as a failure. Any other 409 is
    // reported as an error built from its body.
    if (payload && payload->code == "HOST_ALREADY_LISTENING") co_return HostListenAttempt{HostListenIdle{}};
    co_return HostListenAttempt{parse_api_error(409, bytes_of(response->body))};
  }
  auto answer = read_rendezvous_response(std::move(*response));
  if (!answer) co_return HostListenAttempt{answer.error()};

  // The poll may have been held open for many seconds, so the time is read again instead of
  // reusing the body's issued_at.
  auto now = rendezvous_unix_seconds(*context.clock);
  if (!now) co_return HostListenAttempt{now.error()};
  auto ticket = deserialize_rendezvous_ticket(bytes_of(*answer));
  if (!ticket) co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(ticket.error())};
  if (auto v = validate_rendezvous_ticket(*ticket, *now); !v)
    co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(v.error())};
  // The ticket is compared with the body sent in this very request, so it must name the same id,
  // key, display name and platform that were signed.
  if (ticket->host_device_id != body->host_device_id)
    co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(E::InvalidHostDevice)};
  if (ticket->host_public_key != body->host_public_key)
    co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(E::InvalidHostPublicKey)};
  if (ticket->host_display_name != body->host_display_name || ticket->host_platform != body->host_platform)
    co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(E::InvalidHostMetadata)};
  // Mode and clipboard flags are read here because the ticket is moved from in the next step. Any
  // mode other than RequestControl is treated as View, and either clipboard capability alone turns
  // the clipboard on: RequestControl with only ClipboardRead gives the RequestControl defaults
  // with clipboard.
  const bool control = ticket->mode == domain::RemoteMode::RequestControl;
  const bool clipboard = domain::holds(ticket->requested_capabilities, domain::RemoteCapability::ClipboardRead) ||
                         domain::holds(ticket->requested_capabilities, domain::RemoteCapability::ClipboardWrite);
  auto validated = convert_ticket_ice_servers(
      std::move(*ticket),
      domain::default_capabilities(control ? domain::RemoteMode::RequestControl : domain::RemoteMode::View, clipboard));
  if (!validated) co_return HostListenAttempt{domain::RendezvousClientError::invalid_ticket(validated.error())};
  co_return HostListenAttempt{std::move(*validated)};
}

// Flattens the attempt for callers that only show text: both failure forms end up as strings. Once
// those and idle are ruled out, the ticket is the one alternative left for std::get.
Awaitable<HostListenOutcome> host_listen_once(const HostListenContext& context) {
  auto attempt = co_await host_listen_attempt(context);
  if (auto* failed = std::get_if<domain::RendezvousClientError>(&attempt))
    co_return HostListenOutcome{failure_text(*failed)};
  if (auto* unbuilt = std::get_if<std::string>(&attempt)) co_return HostListenOutcome{std::move(*unbuilt)};
  if (std::holds_alternative<HostListenIdle>(attempt)) co_return HostListenOutcome{HostListenIdle{}};
  co_return HostListenOutcome{std::move(std::get<ValidatedRendezvousTicket>(attempt))};
}

// Any 2xx status counts as success and its body is dropped unread. Unlike in the listen request, a
// timeout here is a failure.
Awaitable<std::expected<void, std::string>> host_heartbeat_once(const HostListenContext& context,
                                                                const support::ParsedUrl& heartbeat_url) {
  auto body = build_host_listen_request(context.identity, *context.clock);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto response = co_await post_rendezvous_json(context.client.http, heartbeat_url, host_listen_request_json(*body));
  if (!response) co_return std::unexpected(failure_text(response.error()));
  auto answer = read_rendezvous_response(std::move(*response));
  if (!answer) co_return std::unexpected(failure_text(answer.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace velmar::remote_control
