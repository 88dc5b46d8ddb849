/*
 * Turns a controller's resolve body into a typed request and pairs it with a host's waiting listen
 * request, issuing one session ticket to both sides. Extraction runs first and reports the first
 * field that does not fit; the handler then checks the values before it touches any registry. It
 * waits on the listener and presence registries in the shared server state, builds the ticket, and
 * records the signaling tokens before the host gets its copy. The controller is answered with a
 * ticket only after the host's copy was sent.
 */
#include "rendezvous_server/resolve.hpp"

#include <array>
#include <limits>

#include "domain/device_code.hpp"
#include "domain/device_signature.hpp"
#include "support/base64url.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::rendezvous_server {
namespace {

namespace rc = remote_control;
constexpr std::string_view kLogTarget = "velmar_lib::rendezvous_server";
// The order is fixed twice over: extraction reads f[0] to f[4] by these positions, and a body
// given as an array must list its values in the same order.
constexpr std::array<std::string_view, 5> kFields = {"deviceCode", "controllerDeviceId", "mode",
                                                     "requestedCapabilities", "protocolVersion"};
// Sizes count random bytes before encoding. Unpadded base64url makes 22 characters of 16 bytes, 32
// of 24 and 43 of 32, so a ticket id is "ticket-" plus 22 characters.
constexpr std::size_t kTicketIdBytes = 16;
constexpr std::size_t kSessionIdBytes = 24;
constexpr std::size_t kBearerTokenBytes = 32;
constexpr std::size_t kNonceBytes = 16;

// Log lines in the handler add just a stage name to this prefix, so no device code, id or token
// reaches the log.
const char* kStagePrefix = "远程连接阶段: role=controller stage=";

HttpResponse rate_limited() {
  return error_response(http::status::too_many_requests, "RATE_LIMITED", "请求过于频繁，请稍后重试");
}
HttpResponse invalid_request() { return error_response(http::status::bad_request, "INVALID_REQUEST", "连接请求无效"); }

// Compares b with the room left above a, because a + b could itself wrap. With a five below the
// maximum and b = 10, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<ResolveRequestPayload, BodyRejection> extract_resolve_request(std::string_view body) {
  auto json = parse_json_body(body);
  if (!json) return std::unexpected(json.error());
  auto fields = record_fields(*json, kFields);
  if (!fields) return std::unexpected(fields.error());
  // The entries are pointers to JSON values, so json has to stay alive until the last field is
  // read.
  const auto& f = *fields;
  ResolveRequestPayload out;
  auto code = string_field(*f[0], kFields[0]);
  if (!code) return std::unexpected(code.error());
  out.device_code = std::move(*code);
  auto controller = string_field(*f[1], kFields[1]);
  if (!controller) return std::unexpected(controller.error());
  out.controller_device_id = std::move(*controller);
  auto mode_name = unit_variant_field(*f[2], kFields[2]);
  if (!mode_name) return std::unexpected(mode_name.error());
  auto mode = domain::parse_mode_name(*mode_name);
  if (!mode) return std::unexpected(shape_error("unknown variant for `mode`"));
  out.mode = *mode;
  if (!f[3]->is_array())
    return std::unexpected(shape_error("invalid type: " + std::string(support::json_type_name(*f[3])) +
                                       ", expected an array for `requestedCapabilities`"));
  for (const auto& item : *f[3]) {
    auto name = unit_variant_field(item, kFields[3]);
    if (!name) return std::unexpected(name.error());
    auto cap = domain::parse_capability_name(*name);
    if (!cap) return std::unexpected(shape_error("unknown variant for `requestedCapabilities`"));
    out.requested_capabilities.push_back(*cap);
  }
  auto version = integer_field<std::uint16_t>(*f[4], kFields[4]);
  if (!version) return std::unexpected(version.error());
  out.protocol_version = *version;
  return out;
}

std::string random_token(support::RandomSource& random, std::size_t n) {
  support::SecretBuffer bytes(n);
  random.fill(bytes.bytes());
  return support::encode_base64url(bytes.bytes());
}

std::string random_prefixed_id(support::RandomSource& random, std::string_view prefix, std::size_t n) {
  return std::string(prefix) + "-" + random_token(random, n);
}

// Each refusal here is a normal answer with a status and code. An error in HandlerResult would
// instead make the connection close without answering.
support::Awaitable<HandlerResult> handle_resolve(const HandlerContext& ctx, const ResolveRequestPayload& request) {
  auto log = support::logger(kLogTarget);
  auto& state = *ctx.state;
  // Runs before the field checks, so requests refused below have passed the limiter too. A body
  // that cannot be parsed is answered by the router and does not get here.
  if (!state.rate_limiter().allow(RequestClass::Resolve, ctx.client)) co_return rate_limited();
  if (request.protocol_version != 1)
    co_return error_response(http::status::bad_request, "PROTOCOL_MISMATCH", "协议版本不兼容");
  // Reading and writing count only as a pair. With just one of them the flag is false, and the
  // list is compared with the defaults for a session without clipboard.
  const bool clipboard = domain::holds(request.requested_capabilities, domain::RemoteCapability::ClipboardRead) &&
                         domain::holds(request.requested_capabilities, domain::RemoteCapability::ClipboardWrite);
  const auto code = domain::normalize_device_code(request.device_code);
  if (!code) co_return invalid_request();
  if (!domain::is_printable_token(request.controller_device_id) ||
      (request.mode != domain::RemoteMode::View && request.mode != domain::RemoteMode::RequestControl))
    co_return invalid_request();
  // Lists are compared element by element, so a repeated capability or another order is a mismatch
  // as well.
  if (request.requested_capabilities != domain::default_capabilities(request.mode, clipboard))
    co_return error_response(http::status::bad_request, "CAPABILITY_MISMATCH", "请求能力与会话模式不匹配");
  log->info("{}resolve_received", kStagePrefix);

  // Find the waiting listener; a host that is present but between two listen requests gets
  // a short grace window to listen again.
  const auto executor = co_await support::asio::this_coro::executor;
  // Set once, before the loop: wake-ups do not extend it, so the whole wait stays at about one
  // second.
  const auto deadline = support::SteadyClock::now() + kListenerGraceWindow;
  std::optional<HostListenerEntry> listener;
  for (;;) {
    // Armed before the look-up, so a host that starts listening between the look-up and the wait
    // still wakes this coroutine. In the other order that change could be missed until the
    // deadline.
    auto waiter = state.registry_changed().arm(executor);
    listener = state.listeners().take(*code);
    if (listener) break;
    // Checked again on each pass, so a host that goes offline during the grace window ends the
    // wait early with 404.
    if (!state.presence().present(*code)) {
      log->info("{}host_offline", kStagePrefix);
      co_return error_response(http::status::not_found, "HOST_OFFLINE", "目标设备当前不在线");
    }
    if (support::SteadyClock::now() >= deadline) {
      // A listener may have arrived since the look-up above, so one more try comes before the 503.
      listener = state.listeners().take(*code);
      if (listener) break;
      log->warn("{}host_listener_unavailable", kStagePrefix);
      co_return error_response(http::status::service_unavailable, "HOST_LISTENER_UNAVAILABLE",
                               "目标设备在线，但接入监听暂未就绪，请重试");
    }
    // A wake-up does not say that this host is listening; the loop looks again in either case.
    co_await waiter->wait_until(deadline);
  }

  const auto now = unix_seconds(state.wall_clock());
  if (!now) {
    log->warn("{}ticket_build_failed", kStagePrefix);
    listener.reset();  // the host's listen request ends with HOST_LISTENER_CLOSED
    co_return error_response(http::status::service_unavailable, "TICKET_UNAVAILABLE", "暂时无法创建会话票据");
  }
  // Refers into listener, which must stay engaged while the ticket is filled. Host data comes from
  // the host's own listen request, not from the controller.
  const auto& host = listener->request;
  RendezvousTicketPayload ticket;
  ticket.protocol_version = 1;
  ticket.ticket_id = random_prefixed_id(state.random(), "ticket", kTicketIdBytes);
  ticket.session_id = random_prefixed_id(state.random(), "session", kSessionIdBytes);
  ticket.controller_device_id = request.controller_device_id;
  ticket.host_device_id = host.host_device_id;
  ticket.host_public_key = host.host_public_key;
  ticket.host_display_name = host.host_display_name;
  ticket.host_platform = host.host_platform;
  ticket.mode = request.mode;
  ticket.requested_capabilities = request.requested_capabilities;
  ticket.nonce = random_token(state.random(), kNonceBytes);
  // The expiry counts whole seconds and a fraction is dropped: at time 1000 a lifetime of 90.5 s
  // gives 1090.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(state.config().ticket_lifetime()).count();
  ticket.expires_at = saturating_add(*now, static_cast<std::uint64_t>(lifetime));
  ticket.signaling.endpoint = state.config().signaling_endpoint();
  for (const auto& server : state.config().ice_servers())
    ticket.ice_servers.emplace_back(server.urls, server.username, server.credential);
  // The same ticket for both, but each with the token of its own role only.
  RendezvousTicketPayload host_ticket = ticket;
  host_ticket.signaling.bearer_token = random_token(state.random(), kBearerTokenBytes);
  ticket.signaling.bearer_token = random_token(state.random(), kBearerTokenBytes);

  // Has to precede the send: the host may connect as soon as it has its ticket, and the send moves
  // host_ticket, with its token, away.
  state.signaling_tickets().insert(ticket.session_id,
                                   SignalingTokens(host_ticket.signaling.bearer_token, ticket.signaling.bearer_token),
                                   ticket.expires_at, *now);
  if (listener->ticket_sender.send(std::move(host_ticket))) {
    log->info("{}host_ticket_delivered", kStagePrefix);
    co_return ticket_json_response(ticket);
  }
  // The host did not get its ticket, so the session's tokens are withdrawn before the controller
  // is told to retry.
  state.signaling_tickets().remove(ticket.session_id);
  log->warn("{}host_ticket_delivery_failed", kStagePrefix);
  co_return error_response(http::status::conflict, "HOST_OFFLINE", "目标设备监听已失效，请重试");
}

}  // namespace velmar::rendezvous_server
