#pragma once
// The rendezvous client: endpoint checks and the HTTP client set-up, reading every answer of
// the service (bounded body, the service's error object), the controller's resolve exchange
// with its retry schedule, and the host's signed listen and heartbeat requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "domain/device_signature.hpp"
#include "domain/rendezvous_endpoint.hpp"
#include "domain/rendezvous_error.hpp"
#include "remote_control/rendezvous/host_listen_proof.hpp"
#include "remote_control/rendezvous/rendezvous_ticket.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/http_client.hpp"
#include "support/url.hpp"

namespace velmar::remote_control {

inline constexpr std::size_t kMaxRendezvousBodyBytes = 65536;
inline constexpr std::chrono::seconds kControllerRequestTimeout{10};
inline constexpr std::chrono::seconds kHostRequestTimeout{25};

// ---------------------------------------------------------------- set-up

// Makes sure the TLS library is initialised with its default cryptography.
std::expected<void, domain::RendezvousClientError> ensure_tls_crypto_provider();
// No redirects, the given request time limit, the system trust store. `trust_anchors_pem`
// replaces the trust store and exists for tests only.
std::expected<support::HttpClient, domain::RendezvousClientError> build_rendezvous_http_client(
    std::uint64_t timeout_seconds, std::uint32_t timeout_nanos,
    std::optional<std::string> trust_anchors_pem = std::nullopt);

// One configured rendezvous route: the full URL used as the request target, and the client.
struct RendezvousClient {
  support::ParsedUrl endpoint;
  support::HttpClient http;
};

// ---------------------------------------------------------------- answers

struct ApiErrorPayload {
  std::string code;
  std::string message;
};

// Whole Unix seconds of the clock; before 1970: InvalidSystemTime.
std::expected<std::uint64_t, domain::RendezvousClientError> rendezvous_unix_seconds(
    const support::WallClock& clock = support::system_wall_clock());

// Both keys required, others ignored; also the array form [code, message].
std::expected<ApiErrorPayload, support::JsonError> deserialize_api_error_payload(std::span<const std::uint8_t> body);
// ServiceRejected when the body is a well-formed error object, else UnexpectedStatus.
domain::RendezvousClientError parse_api_error(std::uint16_t status, std::span<const std::uint8_t> body);
// Posts a JSON body to the URL. Transport failures are Request; a body over 64 KiB (announced
// or received) is ResponseTooLarge.
support::Awaitable<std::expected<support::HttpResponse, domain::RendezvousClientError>> post_rendezvous_json(
    const support::HttpClient& http, const support::ParsedUrl& url, std::string body);
// 2xx: the body; any other status (1xx and 3xx included): the error made of status and body.
std::expected<support::WipedBytes, domain::RendezvousClientError> read_rendezvous_response(
    support::HttpResponse response);

// ---------------------------------------------------------------- resolve (controller)

struct RendezvousResolveRequest {
  std::string device_code;
  std::string controller_device_id;
  std::vector<domain::RemoteCapability> requested_capabilities;
  std::uint16_t protocol_version = kRendezvousProtocolVersion;
  domain::RemoteMode mode = domain::RemoteMode::View;
};

// {"deviceCode","controllerDeviceId","mode","requestedCapabilities","protocolVersion"}, compact.
std::string serialize_resolve_request(const RendezvousResolveRequest& request);

// One exchange: post, read, validate, bind to this controller (its id, the device code it
// asked for, its mode) and complete with the requested capabilities.
support::Awaitable<std::expected<ValidatedRendezvousTicket, domain::RendezvousClientError>> resolve_rendezvous_ticket(
    const RendezvousClient& client, const RendezvousResolveRequest& request,
    const support::WallClock& clock = support::system_wall_clock());

// The pauses between attempts while the host is not ready yet.
inline constexpr std::array<std::chrono::milliseconds, 7> kResolveRetryPauses{
    std::chrono::milliseconds(150),  std::chrono::milliseconds(300),  std::chrono::milliseconds(600),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(1500), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(3000)};
// Codes that mean "not ready yet": the exchange is repeated after the next pause.
bool is_retryable_resolve_code(std::string_view code);

// Up to eight exchanges: after HOST_OFFLINE, HOST_LISTENER_UNAVAILABLE or TICKET_UNAVAILABLE
// it pauses and tries again; any other outcome is returned at once.
support::Awaitable<std::expected<ValidatedRendezvousTicket, domain::RendezvousClientError>>
resolve_rendezvous_ticket_with_retry(const RendezvousClient& client, const RendezvousResolveRequest& request,
                                     const support::WallClock& clock = support::system_wall_clock());

// ---------------------------------------------------------------- listen and heartbeat (host)

struct RendezvousHostListenRequest {
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::uint64_t issued_at = 0;
  std::string signature;
  std::uint16_t protocol_version = kRendezvousProtocolVersion;
};

// The listen body's identity fields, borrowed from it.
HostListenProofFields proof_fields(const RendezvousHostListenRequest& body);

// The host's identity as the listener holds it. The key is borrowed.
struct HostListenIdentity {
  const domain::DeviceSigningKey* signing_key = nullptr;
  std::string device_id;
  std::string public_key_text;
  std::string display_name;
  std::string platform;
};

// The text the build fails with when the clock lies before 1970.
inline constexpr std::string_view kInvalidClockStartFailure = "启动远程会话失败: 系统时间无效";

// Signs a fresh body and verifies its own signature before handing it out; failures are the
// display text of the error concerned.
std::expected<RendezvousHostListenRequest, std::string> build_host_listen_request(
    const HostListenIdentity& identity, const support::WallClock& clock = support::system_wall_clock());
// The seven keys in field order, compact.
std::string host_listen_request_json(const RendezvousHostListenRequest& request);
// Sets the body and, unless one is present, Content-Type "application/json".
void serialize_host_listen_request(support::HttpRequest& request, const RendezvousHostListenRequest& body);

// The heartbeat URL: the listen URL with its path ending "/listen" replaced by "/heartbeat".
std::expected<support::ParsedUrl, domain::RendezvousClientError> heartbeat_url_from_listen_url(
    const support::ParsedUrl& listen);

struct HostListenContext {
  RendezvousClient client;  // the listen URL and the host's client (25 s)
  HostListenIdentity identity;
  const support::WallClock* clock = &support::system_wall_clock();
};

struct HostListenIdle {};
// A ticket for this host, idle (listen again at once), or the display text of the failure.
using HostListenOutcome = std::variant<ValidatedRendezvousTicket, HostListenIdle, std::string>;

// One long-poll listen request, its answer read and the ticket bound to this host.
support::Awaitable<HostListenOutcome> host_listen_once(const HostListenContext& context);
// The same request with a failure kept as its error (the checker prints its diagnostic form),
// or as the text of a request that could not be built.
using HostListenAttempt =
    std::variant<ValidatedRendezvousTicket, HostListenIdle, domain::RendezvousClientError, std::string>;
support::Awaitable<HostListenAttempt> host_listen_attempt(const HostListenContext& context);

// One heartbeat with a freshly signed body; failures are display texts.
support::Awaitable<std::expected<void, std::string>> host_heartbeat_once(const HostListenContext& context,
                                                                         const support::ParsedUrl& heartbeat_url);

}  // namespace velmar::remote_control
