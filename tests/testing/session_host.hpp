/*
 * Runs both ends of a remote session inside one test process. Hosting prepares the host's end and
 * hands out the listener's inputs, while run_controller plays the other end from the resolve to
 * decoded pictures. The controller's steps feed each other: the ticket leads to signaling,
 * signaling gives the data channels and the binding for the handshake, the handshake gives the key
 * of the channel runtime, and the display info sizes the video. Expected failures travel back as
 * text, whereas a failed `.value()` throws. Tests read the result from ControllerOutcome and from
 * the snapshots in RecordingEvents.
 */
#pragma once
// A host for session tests: the local rendezvous server and signaling hub on 127.0.0.1, the
// host's identity and app.db with the agreement, and the inputs of a host listener; and the
// controller's first steps over the real code (resolve, signaling, data channels,
// handshake), real WebRTC pinned to loopback (tests only).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "domain/device_code.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "services/authorization_status.hpp"
#include "services/host_listener.hpp"
#include "services/session_binding.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/test_server.hpp"

namespace velmar::testing {

namespace rc = remote_control;
using namespace std::chrono_literals;
using remote_control::SecretVerification;
using remote_control::SecretVerifier;
using support::Awaitable;

inline bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// Port 0 lets the system pick a free UDP port, so both ends can bind on one machine without
// clashing. Hosting::inputs hands out a pointer to this object, which works because it lives as
// long as the program.
inline const support::MapEnvironment kLoopback{{"REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0"}};

// Accepts the two access secrets of the test.
class TwoSecrets final : public SecretVerifier {
 public:
  rc::ProofVerification verify_proof(std::span<const std::uint8_t> transcript,
                                     std::span<const std::uint8_t> proof) override {
    // The proof doesn't say which secret made it, so each is tried against the same transcript.
    // The one that fits is returned with the verdict; if neither fits, the result is a
    // default-constructed verification without a secret.
    for (std::string_view s : {kOneTime, kPermanent})
      if (rc::check_prove_proof(domain::text_bytes(s), transcript, proof))
        return {SecretVerification::Accepted, support::SecretBuffer(domain::text_bytes(s))};
    return {};
  }
  static constexpr std::string_view kOneTime = "one-time-secret-0123456789abcdef";
  static constexpr std::string_view kPermanent = "permanent-secret-0123456789abcd";
};

// Approves after moving the clock past the ticket's end, so the approval finishes after a
// short first grant has run out.
class LateApproval final : public rc::ConnectionApprovalCallback {
 public:
  // The clock is kept by reference and must outlive this object. In Hosting it belongs to the
  // server.
  explicit LateApproval(support::ManualWallClock& clock) : clock_(clock) {}
  Awaitable<bool> request_approval(std::string, std::string, domain::RemoteMode,
                                   std::vector<domain::RemoteCapability>) override {
    // The clock moves before the answer is given, so whatever the caller computes after the
    // approval already sees the later time. Each further request moves it by another 600 seconds.
    clock_.advance(600s);
    ++asked;
    co_return true;
  }
  std::atomic<int> asked{0};

 private:
  support::ManualWallClock& clock_;
};

// Keeps the session snapshots in order of arrival for a test to search by session id. The sink and
// the searches may run on different threads, so each takes the mutex, and the searches return
// copies that stay valid while more snapshots are added.
class RecordingEvents final : public rc::SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view event, const support::Json& payload) override {
    std::lock_guard lock(mutex_);
    // Other events are dropped but still reported as delivered, so the sender sees no failure.
    if (event == rc::kSnapshotEvent) snapshots_.push_back(payload);
    return {};
  }
  std::optional<support::Json> first_of(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    for (const auto& s : snapshots_)
      if (s["sessionId"] == session_id) return s;
    return std::nullopt;
  }
  std::vector<support::Json> all_of(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    std::vector<support::Json> out;
    for (const auto& s : snapshots_)
      if (s["sessionId"] == session_id) out.push_back(s);
    return out;
  }
  std::optional<support::Json> last_of(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    // Searching from the back finds the newest snapshot of the session, even when those of other
    // sessions arrived after it.
    for (auto s = snapshots_.rbegin(); s != snapshots_.rend(); ++s)
      if ((*s)["sessionId"] == session_id) return *s;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<support::Json> snapshots_;
};

// OneTime and Permanent differ only in the secret that is proved. Manual proves the one-time
// secret as well, but marks the handshake as manual, which changes its time limit and the grant
// that follows.
enum class Access { OneTime, Permanent, Manual };

// The test's controller; other controllers of a test have keys of other seeds.
inline constexpr std::uint8_t kControllerKeySeed = 0x5c;
// The seed byte is repeated 32 times, so equal seeds give the same device id. A second controller
// in one test therefore needs another seed, and it must pass that seed to both the resolve and the
// handshake.
inline domain::DeviceSigningKey controller_key(std::uint8_t seed = kControllerKeySeed) {
  return domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, seed)).value();
}

// The controller's ticket for the host of `device_code`.
inline Awaitable<std::expected<rc::ValidatedRendezvousTicket, std::string>> resolve_as_controller(
    unsigned short port, std::string device_code, const support::WallClock& clock, domain::RemoteMode mode,
    std::uint8_t key_seed = kControllerKeySeed) {
  auto url =
      domain::parse_rendezvous_endpoint("http://127.0.0.1:" + std::to_string(port) + "/v1/rendezvous/resolve", 10, 0);
  const rc::RendezvousClient client{std::move(url.value()), std::move(rc::build_rendezvous_http_client(10, 0).value())};
  rc::RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = controller_key(key_seed).device_id();
  request.mode = mode;
  // The flag is true only for RequestControl, so a View request asks for the default capabilities
  // without it.
  request.requested_capabilities = domain::default_capabilities(mode, mode == domain::RemoteMode::RequestControl);
  request.protocol_version = 1;
  auto resolved = co_await rc::resolve_rendezvous_ticket_with_retry(client, request, clock);
  if (!resolved) co_return std::unexpected("resolve: " + display_message(resolved.error()));
  // This must happen before the ticket is used to connect: connect_as_controller passes the
  // ticket's transport on to signaling, and a later change would not reach it.
  rc::apply_bind_address_override(resolved->transport, kLoopback);
  co_return std::move(*resolved);
}

// The controller's signaling and its open data channels; once admitted, its channel runtime
// (which verifies the host's DECISIONs and installs their grants).
struct ControllerLink {
  rc::SignalingClient signaling;
  rc::SessionDataChannels data;
  // Empty when connect_as_controller returns, because the runtime needs the key that only the
  // handshake yields. The caller fills it afterwards.
  std::optional<rc::ChannelRuntimeHandle> channels;
};
inline Awaitable<std::expected<ControllerLink, std::string>> connect_as_controller(
    const rc::ValidatedRendezvousTicket& ticket) {
  auto connecting = rc::connect_signaling(rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id,
                                                                        rc::SignalingRole::Controller,
                                                                        ticket.bearer_token, ticket.transport));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected("signaling: " + display_message(connected.error()));
  rc::SignalingClient signaling = std::move(*connected);
  auto taking = support::with_timeout(15s, signaling.take_data_channels());
  auto channels = co_await std::move(taking);
  // Two failures end in the same message: the outer value is empty when 15 seconds pass, the inner
  // one when signaling has no channels to give.
  if (!channels || !*channels) co_return std::unexpected(std::string("data channels"));
  co_return ControllerLink{std::move(signaling), std::move(**channels), std::nullopt};
}

// The controller's half of the handshake with the secret of `access`.
inline Awaitable<std::expected<rc::SessionAuthorizationKey, std::string>> controller_handshake(
    const rc::ValidatedRendezvousTicket& ticket, const rc::SignalingClient& signaling, rc::DataChannel& control,
    Access access, std::uint8_t key_seed = kControllerKeySeed) {
  // The binding comes from the signaling client, so the handshake can only follow
  // connect_as_controller. Without a binding it isn't started at all.
  auto binding = services::session_dtls_binding(signaling, false);
  if (!binding) co_return std::unexpected("binding: " + binding.error());
  const auto key = controller_key(key_seed);
  const bool manual = access == Access::Manual;
  // Only Permanent selects the other secret. Manual falls through to the one-time secret, so its
  // proof still passes TwoSecrets and the difference lies in the `manual` flag below.
  std::string_view secret = access == Access::Permanent ? TwoSecrets::kPermanent : TwoSecrets::kOneTime;
  // The host's id and public key are taken from the ticket, so the handshake expects the very host
  // that the resolve named. Key and nonce are cloned because the config owns its own copies, and
  // the ticket is still needed by the caller for the channel runtime.
  rc::ControllerHandshakeConfig config{ticket.session_id,
                                       key.clone(),
                                       key.device_id(),
                                       ticket.host_device_id,
                                       domain::parse_device_public_key(ticket.host_public_key).value(),
                                       ticket.nonce.clone(),
                                       support::SecretBuffer(std::vector<std::uint8_t>(secret.begin(), secret.end())),
                                       ticket.capabilities,
                                       ticket.mode,
                                       manual,
                                       rc::controller_handshake_time_limit(manual),
                                       *binding};
  auto shaking = rc::run_controller_handshake(std::move(config), control);
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected("handshake: " + display_message(shaken.error()));
  co_return std::move(*shaken);
}

// The controller's channel runtime after its handshake, starting from the grant the host gives
// for `access` (the same rule on both sides).
inline rc::ChannelRuntimeHandle start_controller_channels(support::Executor ex,
                                                          const rc::ValidatedRendezvousTicket& ticket,
                                                          const rc::SessionDataChannels& data,
                                                          rc::SessionAuthorizationKey key, Access access,
                                                          const support::WallClock& clock) {
  const rc::CapabilityPolicy policy;
  // One reading of the clock serves both grants below. With two readings, a clock moved in between
  // could make the initial grant and the one after the handshake disagree about the time.
  const std::uint64_t now = rc::SessionClock(clock).now_unix_seconds();
  auto initial = rc::initial_session_grant(policy, ticket.mode, ticket.capabilities, ticket.expires_at, now).value();
  auto granted =
      rc::grant_after_handshake(
          policy, initial, ticket.mode, ticket.capabilities,
          access == Access::Manual ? rc::AuthenticationMethod::ManualApproval : rc::AuthenticationMethod::Password, now)
          .value();
  // Control already in the grant wins. Otherwise a grant that can be raised by a decision starts
  // as AwaitingApproval, and one that can't stays ConnectedForViewing. run_controller waits for
  // ConnectedWithControl in the manual case, so this starting state decides whether it has to
  // wait.
  const auto state = granted.control_granted() ? rc::SessionConnectionState::ConnectedWithControl
                     : granted.elevation == rc::ControlElevation::ByDecision
                         ? rc::SessionConnectionState::AwaitingApproval
                         : rc::SessionConnectionState::ConnectedForViewing;
  rc::ChannelRuntimeParts parts;
  // The clipboard task and the channel runtime get the same grant and state here and below. Both
  // have to start from one view of what is allowed, so a change to either must be made in both
  // places.
  parts.clipboard =
      rc::make_clipboard_task_parts(policy.allowed, granted.grant, ticket.session_id,
                                    rc::ClipboardDirection::HostToController, state, data.clipboard, nullptr);
  parts.local_policy = policy.allowed;
  parts.current_grant = granted.grant;
  parts.role = rc::ControllerControlContext{data.control, ticket.session_id};
  parts.initial_state = state;
  parts.requested_capabilities = ticket.capabilities;
  return rc::start_channel_tasks(std::move(ex), std::move(parts), std::make_shared<rc::SessionClock>(clock),
                                 std::move(key), std::nullopt);
}

// Filled step by step, so after a failure the fields of the steps already passed keep their
// values. A failed handshake, for example, leaves `session_id` set, `displays` at 0 and `failure`
// starting with "handshake: ".
struct ControllerOutcome {
  std::string session_id;
  std::string failure;  // empty on success
  std::size_t displays = 0;
  rc::SessionAuthorization authorization;
  std::uint64_t presented_frames = 0;
  // With `await_decision`: the first DECISION the controller adopted, and its grant then.
  std::optional<rc::SessionConnectionState> first_decision;
  // Meaningful only when `first_decision` is set; otherwise it is a default-constructed grant.
  rc::AuthorizationGrant first_decision_grant;
  // From the resolve to the handshake's acceptance, and to the first picture presented.
  std::chrono::milliseconds accepted_after{};
  std::chrono::milliseconds first_picture_after{};
};

// The controller's side of one session, then it leaves (closing its signaling).
inline Awaitable<ControllerOutcome> run_controller(support::Runtime& rt, unsigned short port, std::string device_code,
                                                   const support::WallClock& clock, Access access,
                                                   domain::RemoteMode mode, bool await_decision = false,
                                                   std::uint8_t key_seed = kControllerKeySeed) {
  ControllerOutcome out;
  const auto began = support::SteadyClock::now();
  // Measured on the steady clock, not on `clock`, so a test that moves the manual wall clock
  // doesn't distort the durations.
  const auto since_begun = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(support::SteadyClock::now() - began);
  };
  auto fail = [&out](std::string text) {
    out.failure = std::move(text);
    return out;
  };
  auto resolving = resolve_as_controller(port, std::move(device_code), clock, mode, key_seed);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::move(resolved.error()));
  rc::ValidatedRendezvousTicket ticket = std::move(*resolved);
  out.session_id = ticket.session_id;
  auto linking = connect_as_controller(ticket);
  auto linked = co_await std::move(linking);
  if (!linked) co_return fail(std::move(linked.error()));
  rc::SignalingClient signaling = std::move(linked->signaling);
  rc::SessionDataChannels data = std::move(linked->data);

  const bool manual = access == Access::Manual;
  auto shaking = controller_handshake(ticket, signaling, *data.control, access, key_seed);
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return fail(std::move(shaken.error()));
  out.accepted_after = since_begun();

  // The controller channel runtime with the same grant rule as the host.
  auto runtime = start_controller_channels(rt.executor(), ticket, data, std::move(*shaken), access, clock);
  auto info = co_await runtime.wait_for_display_info(20s);
  if (!info) co_return fail("display info: " + rc::display_message(info.error()));
  out.displays = info->displays.size();
  // Polls for at most 400 × 25 ms, about 10 seconds, and only for a manual approval without
  // `await_decision`. Running out is not a failure here: the state recorded in `authorization`
  // shows whether control arrived.
  for (int i = 0; i < 400 && manual && !await_decision &&
                  runtime.authorization().state != rc::SessionConnectionState::ConnectedWithControl;
       ++i)
    (void)co_await support::sleep_for(25ms);
  for (const auto until = support::SteadyClock::now() + 10s;
       await_decision && !out.first_decision && support::SteadyClock::now() < until;) {
    // The wait is cut into pieces of one second so that the 10 second limit is checked even when
    // no event comes. Events other than GrantInstalled are consumed and ignored, and the loop ends
    // at the first grant.
    auto waiting = support::with_timeout(1s, runtime.next_channel_event());
    auto event = co_await std::move(waiting);
    if (!event || !*event) continue;
    if (auto* g = std::get_if<rc::channel_event::GrantInstalled>(&**event)) {
      out.first_decision = g->state;
      out.first_decision_grant = runtime.authorization().grant;
    }
  }
  // Taken before the video starts, so changes to the grant while pictures are awaited don't appear
  // in the outcome.
  out.authorization = runtime.authorization();

  // Frames: decoded on this side.
  auto tracking = support::with_timeout(20s, signaling.wait_remote_video_track());
  auto track = co_await std::move(tracking);
  if (!track || !*track) co_return fail("video track");
  rc::ControllerVideoInputs video_inputs;
  video_inputs.config.width = info->displays.front().width;
  video_inputs.config.height = info->displays.front().height;
  video_inputs.config.presentation_frame_rate = std::nullopt;
  video_inputs.sink =
      std::make_unique<rc::VideoFrameSink>(nullptr, ticket.session_id, std::make_shared<rc::VideoFrameStore>());
  video_inputs.track_updates = std::move(**track);
  video_inputs.media_stall_notices = signaling.media_stall_sender();
  auto video = rc::start_controller_video_runtime(rt, std::move(video_inputs));
  if (!video) co_return fail("video runtime");
  const auto until = support::SteadyClock::now() + 20s;
  // Two presented frames are enough. A silence of 5 seconds ends the loop early, and a wait begun
  // just before the 20 second limit can stretch the total to nearly 25. Too few frames is not
  // reported in `failure`, so a test must check `presented_frames`.
  while (out.presented_frames < 2 && support::SteadyClock::now() < until) {
    auto waiting = support::with_timeout(5s, video->next_controller_video_event());
    auto event = co_await std::move(waiting);
    if (!event || !*event) break;
    if (auto* p = std::get_if<rc::ControllerVideoFramePresented>(&**event)) {
      // The time is taken before the count is overwritten, so only the first event sets it. The
      // count is the event's own total, not a tally of events: a first event that reports 2 ends
      // the loop at once.
      if (out.presented_frames == 0) out.first_picture_after = since_begun();
      out.presented_frames = p->presented_frames;
    }
  }
  (void)co_await video->stop_controller_video_runtime();
  // The video has been stopped by now, since it draws on signaling's track and stall sender. The
  // channels close next and signaling goes last, with the reason for leaving.
  auto closing_channels = close_session_channels(std::move(runtime));
  co_await std::move(closing_channels);
  auto leaving = rc::shutdown_signaling_client(std::move(signaling), "controller_left");
  (void)co_await std::move(leaving);
  co_return out;
}

// The host's side: the server, the identity and app.db, and a service for the listener.
struct Hosting {
  Hosting() {
    rendezvous_server::testing::TestServerOptions options;
    options.listen_wait = 10s;
    options.signaling_on_own_port = true;
    options.signaling = rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub.executor()));
    // The server is built here and not in the member list because its options need an endpoint
    // that runs on `hub`. The approval follows it because it takes the server's clock.
    server.emplace(options);
    approval = std::make_shared<LateApproval>(server->clock());
    EXPECT_TRUE(database::upsert_app_config(*app.db, services::kAuthorizationVersionKey, "1"));
    EXPECT_TRUE(database::upsert_app_config(*app.db, services::kAuthorizationAcceptedAtKey, "1700000000"));
    identity->device_id = key->device_id();
    identity->platform = "linux";
    identity->display_name = "测试主机";
  }
  // Each call makes a new client and verifier, while key, database, store, service and approval
  // are shared with this object. The listener also gets raw pointers to the key, the runtime and
  // the clock, so Hosting must outlive it.
  services::HostListenerInputs inputs() {
    services::HostListenerInputs in;
    auto url = domain::parse_rendezvous_endpoint(
        "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/rendezvous/host/listen", 25, 0);
    in.listen = rc::HostListenContext{
        rc::RendezvousClient{std::move(url.value()), std::move(rc::build_rendezvous_http_client(25, 0).value())},
        rc::HostListenIdentity{key.get(), key->device_id(), key->public_key_text(), "测试主机", "linux"},
        &server->clock()};
    in.signing_key = key;
    in.identity = identity;
    in.db = app.db;
    in.app = events;
    in.store = store;
    in.service = service;
    in.verifier = std::make_shared<TwoSecrets>();
    in.approval = approval;
    in.runtime = &rt;
    in.wall_clock = &server->clock();
    in.environment = &kLoopback;
    return in;
  }
  std::string device_code() const { return domain::derive_device_code(key->device_id()).value(); }

  // The order of the members matters, as they are destroyed in reverse. The log capture goes last
  // and so still covers the teardown of the others, the server goes before the `hub` it runs on,
  // and the service before `rt`, whose executor it was given.
  support::ScopedLogCapture capture;
  support::Runtime hub{1};
  std::optional<rendezvous_server::testing::TestServer> server;
  support::Runtime rt{4};
  AppDb app;
  // The fixed seed byte differs from kControllerKeySeed, so host and controller have different
  // device ids, and the device code is the same in every run.
  std::shared_ptr<domain::DeviceSigningKey> key = std::make_shared<domain::DeviceSigningKey>(
      domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, 0x3a)).value());
  std::shared_ptr<rc::DeviceIdentity> identity = std::make_shared<rc::DeviceIdentity>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  rc::RemoteSessionStateStore store;
  services::SharedRemoteSessionService service =
      services::RemoteSessionService::create(services::unconfigured_controller_launcher(), rt.executor());
  std::shared_ptr<LateApproval> approval;
};

}  // namespace velmar::testing
