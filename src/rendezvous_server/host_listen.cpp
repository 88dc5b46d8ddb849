/*
 * Answers a host's long poll for a ticket, its heartbeat and a ping. Listen and heartbeat pass the
 * same gates in the same order: rate limit, host proof, presence registration. A heartbeat ends
 * there, while a listen puts the sending half of a TicketHandoff into the listener registry and
 * waits on the receiving half until a ticket, the deadline or the client's departure ends the
 * wait.
 */
#include "rendezvous_server/host_listen.hpp"

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rendezvous_server/host_proof.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there

namespace velmar::rendezvous_server {
namespace {

// extract_host_listen_request picks fields by position: 0 to 3 are the plain texts, 4 is issuedAt,
// 5 signature, 6 protocolVersion. A new order here needs the same change there.
constexpr std::array<std::string_view, 7> kFields = {"hostDeviceId", "hostPublicKey", "hostDisplayName", "hostPlatform",
                                                     "issuedAt",     "signature",     "protocolVersion"};

HttpResponse rate_limited() {
  return error_response(http::status::too_many_requests, "RATE_LIMITED", "请求过于频繁，请稍后重试");
}
HttpResponse collision() {
  return error_response(http::status::conflict, "DEVICE_CODE_COLLISION", "设备代码冲突，请重新生成设备身份");
}

// The deadline of a wait that starts now; a sum past the clock's range is "far away".
support::SteadyClock::time_point deadline_after(std::chrono::nanoseconds wait) {
  const auto now = support::SteadyClock::now();
  const auto room = support::SteadyClock::time_point::max() - now;
  const auto d = std::chrono::duration_cast<support::SteadyClock::duration>(wait);
  // Compared before adding, because a signed overflow in now + d would be undefined behaviour.
  return d >= room ? support::SteadyClock::time_point::max() : now + d;
}

// Nothing when the deadline passed first.
struct ListenWait {
  // Two levels of "nothing": empty here means the deadline passed, while an outcome without a
  // ticket means the handoff ended without one.
  std::optional<TicketHandoff::Outcome> handed;
};

support::Awaitable<ListenWait> wait_for_ticket(TicketHandoff::Receiver& receiver,
                                               support::SteadyClock::time_point deadline) {
  using namespace support::asio::experimental::awaitable_operators;
  support::Timer timer(co_await support::asio::this_coro::executor, deadline);
  // The side that finishes first cancels the other. as_tuple makes the timer return its error code
  // as a value instead of throwing it.
  auto r = co_await (receiver.receive() || timer.async_wait(support::asio::as_tuple(support::asio::use_awaitable)));
  if (r.index() == 0) co_return ListenWait{std::move(std::get<0>(r))};
  co_return ListenWait{};
}

}  // namespace

// Stops at the first bad field, so a body with several faults is answered for one only. Whether
// the values are acceptable is left to verify_host_proof.
std::expected<HostListenRequestPayload, BodyRejection> extract_host_listen_request(std::string_view body) {
  auto json = parse_json_body(body);
  if (!json) return std::unexpected(json.error());
  auto fields = record_fields(*json, kFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  HostListenRequestPayload out;
  // Same order as the first four names in kFields, so one index picks both the field and its
  // destination.
  std::string* texts[] = {&out.host_device_id, &out.host_public_key, &out.host_display_name, &out.host_platform};
  for (std::size_t i = 0; i < 4; ++i) {
    auto s = string_field(*f[i], kFields[i]);
    if (!s) return std::unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  auto issued = integer_field<std::uint64_t>(*f[4], kFields[4]);
  if (!issued) return std::unexpected(issued.error());
  out.issued_at = *issued;
  auto signature = string_field(*f[5], kFields[5]);
  if (!signature) return std::unexpected(signature.error());
  out.signature = std::move(*signature);
  auto version = integer_field<std::uint16_t>(*f[6], kFields[6]);
  if (!version) return std::unexpected(version.error());
  out.protocol_version = *version;
  return out;
}

// The first failing check decides the answer. On success the request moves into the result, next
// to the device code derived from it.
std::expected<VerifiedHostListen, HttpResponse> verify_host_proof(HostListenRequestPayload request,
                                                                  const support::WallClock& clock) {
  if (request.protocol_version != 1)
    return std::unexpected(error_response(http::status::bad_request, "PROTOCOL_MISMATCH", "协议版本不兼容"));
  const auto now = unix_seconds(clock);
  if (!now)
    return std::unexpected(error_response(http::status::service_unavailable, "CLOCK_UNAVAILABLE", "服务时间不可用"));
  // Subtracts the smaller from the larger, so a host clock running ahead counts like one running
  // behind: with now at 1000, issuedAt 1003 and 997 both give 3. A skew equal to the limit still
  // passes.
  const auto skew = *now > request.issued_at ? *now - request.issued_at : request.issued_at - *now;
  if (skew > kProofClockSkewSeconds)
    return std::unexpected(error_response(http::status::unauthorized, "HOST_PROOF_EXPIRED", "Host 身份证明已过期"));
  if (!host_listen_signature_valid(request))
    return std::unexpected(error_response(http::status::unauthorized, "INVALID_HOST_PROOF", "Host 身份证明无效"));
  auto code = device_code_of(request.host_device_id);
  if (!code) return std::unexpected(error_response(http::status::bad_request, "INVALID_HOST", "Host 身份无效"));
  return VerifiedHostListen{std::move(request), std::move(*code)};
}

support::Awaitable<HandlerResult> handle_host_listen(const HandlerContext& ctx, HostListenRequestPayload& request) {
  using namespace support::asio::experimental::awaitable_operators;
  auto& state = *ctx.state;
  // Asked before the proof is checked, so requests with a bad proof go through the limiter too.
  // Heartbeats use the same request class.
  if (!state.rate_limiter().allow(RequestClass::Host, ctx.client)) co_return rate_limited();
  // The payload is moved out of the caller's object; below this line use host, not request.
  auto verified = verify_host_proof(std::move(request), state.wall_clock());
  if (!verified) co_return std::move(verified.error());
  auto& [host, code] = *verified;
  if (!state.presence().register_presence(code, host)) co_return collision();
  // Announces the presence change alone; the listener entry does not exist yet, hence the second
  // notification after the insert.
  state.registry_changed().notify_all();

  const auto listener_id = state.next_listener_id();
  auto [sender, receiver] = TicketHandoff::make(co_await support::asio::this_coro::executor);
  switch (state.listeners().insert(code, HostListenerEntry{host, listener_id, std::move(sender)})) {
    case ListenerInsert::AlreadyListening:
      co_return error_response(http::status::conflict, "HOST_ALREADY_LISTENING", "Host 已存在活动监听");
    case ListenerInsert::Collision:
      co_return collision();
    case ListenerInsert::Inserted:
      break;
  }
  state.registry_changed().notify_all();
  // Made only after a successful insert: on the two refusals above, this request has no entry of
  // its own to remove.
  HostListenerGuard guard(ctx.state, code, listener_id);

  const auto deadline = deadline_after(state.config().host_listen_wait());
  // Index 0 is the ticket wait, which includes the deadline; index 1 is the client leaving.
  auto waited = co_await (wait_for_ticket(receiver, deadline) || ctx.watch->closed());
  if (waited.index() == 1) co_return std::nullopt;  // the client went away; the guard cleans up
  auto& outcome = std::get<0>(waited);
  if (!outcome.handed) {
    // The entry goes before the receiver is closed. In the other order, a resolve could still take
    // the entry and hand its ticket to a receiver that is already closed.
    guard.release();
    // A resolve may have taken the entry just before the removal; its ticket still wins.
    if (auto late = receiver.close()) co_return ticket_json_response(*late);
    co_return empty_response(http::status::no_content);
  }
  // An outcome without a ticket gets 503, which sets it apart from the 204 of a wait that simply
  // ran out.
  if (const auto& ticket = outcome.handed->ticket) co_return ticket_json_response(*ticket);
  co_return error_response(http::status::service_unavailable, "HOST_LISTENER_CLOSED", "Host 监听已关闭");
}

// Takes the same signed payload as a listen but adds no listener entry, so its 204 says nothing
// about tickets.
support::Awaitable<HandlerResult> handle_host_heartbeat(const HandlerContext& ctx, HostListenRequestPayload& request) {
  auto& state = *ctx.state;
  if (!state.rate_limiter().allow(RequestClass::Host, ctx.client)) co_return rate_limited();
  auto verified = verify_host_proof(std::move(request), state.wall_clock());
  if (!verified) co_return std::move(verified.error());
  if (!state.presence().register_presence(verified->device_code, verified->request)) co_return collision();
  state.registry_changed().notify_all();
  co_return empty_response(http::status::no_content);
}

HttpResponse handle_ping() {
  HttpResponse res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  // The version given here is the one verify_host_proof accepts; change both together.
  res.body() = R"({"ok":true,"protocolVersion":1,"service":"remote-rendezvous"})";
  // Derives the length header from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

}  // namespace velmar::rendezvous_server
