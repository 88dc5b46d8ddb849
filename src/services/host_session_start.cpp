#include "services/host_session_start.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "domain/display_topology.hpp"
#include "platform/input_injector.hpp"
#include "remote_control/control/native_input.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/session/session_orchestrator.hpp"
#include "remote_control/session/session_runtimes.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/video/capture.hpp"
#include "remote_control/video/video_track.hpp"
#include "services/session_binding.hpp"
#include "services/session_close.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;
using namespace support::asio::experimental::awaitable_operators;

namespace {

auto log() { return support::logger("velmar_lib::services::remote_session"); }

void stage(std::string_view name) { log()->info("远程连接阶段: role=host stage={}", name); }
void stage(std::string_view name, std::string_view session_id) {
  log()->info("远程连接阶段: role=host stage={} session={}", name, session_id);
}

std::unexpected<RemoteSessionError> fail(std::string text) {
  return std::unexpected(RemoteSessionError::start_failed(std::move(text)));
}

// The session's live grant and state as the file worker reads them.
class CellGrantView final : public file_transfer::SessionGrantView {
 public:
  explicit CellGrantView(rc::AuthorizationCellPtr cell) : cell_(std::move(cell)) {}
  rc::SessionAuthorization current_authorization() const override { return cell_->read(); }

 private:
  rc::AuthorizationCellPtr cell_;
};

rc::SessionConnectionState state_for(rc::ControlElevation elevation) {
  switch (elevation) {
    case rc::ControlElevation::AtOnce:
      return rc::SessionConnectionState::ConnectedWithControl;
    case rc::ControlElevation::ByDecision:
      return rc::SessionConnectionState::AwaitingApproval;
    case rc::ControlElevation::None:
      break;
  }
  return rc::SessionConnectionState::ConnectedForViewing;
}

// A failed handshake's REJECT, or the DECISION of one that a later step fails, must reach the
// controller before the peer connection closes behind it; then the channels' tasks, if started,
// and signaling close.
Awaitable<void> close_after_last_message(rc::DataChannelPtr control, std::optional<rc::ChannelRuntimeHandle> runtime,
                                         rc::SignalingClient client, std::string reason) {
  auto sending = rc::close_when_sent(*control, std::chrono::seconds(2));
  co_await std::move(sending);
  if (runtime) {
    auto closing = close_all(std::move(*runtime), std::move(client), std::move(reason));
    co_await std::move(closing);
  } else {
    auto closing = close_signaling(std::move(client), std::move(reason));
    co_await std::move(closing);
  }
}

}  // namespace

std::string host_stage_expired_text(std::string_view label) {
  return "被控端 " + std::string(label) + " 超时，已取消本次请求并恢复在线监听";
}

namespace {

// The controller that got in, under its device code: a later request under the same code from
// another id is marked as a changed identity in the approval window.
void remember_controller(const database::SharedDatabase& db, const std::string& controller_id, std::uint64_t now) {
  if (!db) return;
  auto code = domain::derive_device_code(controller_id);
  if (!code) return;
  auto r = database::remember_peer_id(*db, database::PeerRole::Controller, *code, controller_id, now * 1000);
  if (!r) log()->warn("记录控制端设备身份失败: {}", display_message(r.error()));
}

// The "协作" switch is off (absent: on).
bool collaboration_switched_off(const HostSessionInputs& in) {
  return in.collaboration && !in.collaboration->enabled();
}

// session_start: the snapshot the session starts with.
rc::RemoteSessionSnapshot first_snapshot(const rc::ValidatedRendezvousTicket& ticket, const std::string& session_id) {
  auto snapshot =
      rc::new_remote_session_snapshot(session_id, ticket.mode, ticket.controller_device_id, ticket.host_platform);
  snapshot.role = rc::RemoteSessionRole::Host;
  if (auto code = domain::derive_device_code(ticket.controller_device_id)) snapshot.device_code = std::move(*code);
  snapshot.phase = ticket.mode == domain::RemoteMode::RequestControl ? rc::RemoteSessionPhase::AwaitingApproval
                                                                     : rc::RemoteSessionPhase::Connecting;
  return snapshot;
}

// channel_setup_start: the ticket must name this host, by id and by key.
std::expected<void, RemoteSessionError> check_ticket_binding(const HostSessionInputs& in) {
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  if (!in.identity || ticket.host_device_id != in.identity->device_id)
    return fail("rendezvous 票据绑定的 Host 身份不匹配");
  if (!in.signing_key) return fail("恢复 Host 设备身份失败: 设备签名密钥不可用");
  if (in.signing_key->public_key_text() != ticket.host_public_key) return fail("rendezvous 票据绑定的 Host 公钥不匹配");
  return {};
}

// channel_setup_start: the handshake's context, on a ticket bound to this host.
std::expected<rc::HostHandshakeContext, RemoteSessionError> prepare_handshake(const HostSessionInputs& in,
                                                                              const std::string& session_id) {
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  auto context =
      rc::new_host_handshake_context(session_id, ticket.controller_device_id, ticket.host_device_id,
                                     in.signing_key->clone(), rc::fresh_host_nonce(), ticket.mode, ticket.capabilities);
  if (!context) return fail(rc::display_message(context.error()));
  return std::move(*context);
}

// input_injector_ready
std::expected<rc::NativeInputInjector, RemoteSessionError> create_injector() {
  auto injector = rc::create_native_input_injector();
  if (!injector) {
    // The text stays the general one; the log keeps the backend's cause.
    log()->warn("Host 原生输入注入器不可用: {}", rc::diagnostic_form(injector.error()));
    return fail("创建 Host 原生输入注入器失败: " + rc::display_message(injector.error()));
  }
  return std::move(*injector);
}

// How long a start that failed before signaling waits for its controller's offer.
constexpr std::chrono::seconds kUnstartedPeerWait{10};

// signaling_connected; with `refusal`, the controller's offer is answered by a CLOSE with it.
Awaitable<std::expected<rc::SignalingClient, RemoteSessionError>> open_signaling(
    const HostSessionInputs& in, const std::string& session_id, std::optional<std::string> refusal = std::nullopt) {
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  rc::WebRtcTransportConfig transport = ticket.transport;
  rc::apply_bind_address_override(transport, *in.environment);
  auto options = rc::signaling_connect_options(ticket.signaling_endpoint, session_id, rc::SignalingRole::Host,
                                               ticket.bearer_token, std::move(transport));
  options.refuse_offer_with = std::move(refusal);
  auto connecting = rc::connect_signaling(std::move(options), in.signaling_seams);
  auto limited_connect = support::with_timeout(in.limits.signaling, std::move(connecting));
  auto connected = co_await std::move(limited_connect);
  if (!connected) co_return fail(host_stage_expired_text("信令 WebSocket 连接"));
  if (!*connected) co_return fail(display_message(connected->error()));
  co_return std::move(**connected);
}

// A start that fails on a ticket bound to this host before it has signaling (its input
// injector, say, when the display cannot be opened): the controller, already waiting for the
// channels, would wait its whole limit and then blame its own. Signaling is opened just to close
// it with the reason, in place of an answer to the controller's offer: nothing of this host's
// (candidates, certificate) goes to a controller it cannot serve. Whatever stops this only costs
// the controller its wait, as before.
Awaitable<void> close_unstarted(const HostSessionInputs& in, const std::string& session_id, std::string reason) {
  auto opening = open_signaling(in, session_id, reason);
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  rc::SignalingClient client = std::move(*opened);
  auto ending = support::with_timeout(kUnstartedPeerWait, client.await_signaling_task());
  (void)co_await std::move(ending);
  log()->warn("远程连接阶段: role=host stage=start_failed_before_signaling session={} reason={}", session_id, reason);
  auto closing = close_signaling(std::move(client), std::move(reason));
  co_await std::move(closing);
}

// data_channels_ready
Awaitable<std::expected<rc::SessionDataChannels, RemoteSessionError>> receive_data_channels(
    const HostSessionInputs& in, rc::SignalingClient& client) {
  auto taking = client.take_data_channels();
  auto limited_take = support::with_timeout(in.limits.data_channels, std::move(taking));
  auto channels = co_await std::move(limited_take);
  if (!channels || !*channels) {
    std::string text =
        channels ? display_message(channels->error()) : host_stage_expired_text("WebRTC DataChannel 就绪");
    auto closing = close_signaling(std::move(client), "host_channel_setup_failed");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }
  co_return std::move(**channels);
}

bool is_door_refusal(rc::HostHandshakeErrorKind kind) {
  using HK = rc::HostHandshakeErrorKind;
  return kind == HK::HeldBack || kind == HK::ApprovalHeldBack || kind == HK::HostBusy || kind == HK::ApprovalHostBusy;
}

// handshake_start: the handshake, on the binding read from the DTLS connection the channels run on.
Awaitable<std::expected<rc::HostHandshakeOutcome, RemoteSessionError>> run_handshake(
    const HostSessionInputs& in, const std::string& session_id, std::expected<rc::DtlsBinding, std::string> binding,
    rc::HostHandshakeContext& context, const rc::SessionDataChannels& data, rc::SignalingClient& client) {
  rc::DataChannelHandshakeChannel control(*data.control);
  if (!binding) {
    // A connection that is not the one its description names is refused like every other
    // handshake: the REJECT, then the close.
    auto refusing = rc::refuse_host_handshake(context, control, rc::kAuthenticationFailedReason);
    co_await std::move(refusing);
    auto closing = close_after_last_message(data.control, std::nullopt, std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    co_return fail(std::move(binding.error()));
  }
  context.dtls = *binding;
  context.door = in.door;
  auto shaking = rc::run_host_handshake(context, control, in.verifier, in.approval, in.runtime->blocking_pool());
  auto early = rc::first_message_before_handshake(data.clipboard, data.file);
  auto raced = co_await (std::move(shaking) || std::move(early));
  auto early_label = rc::spoke_before_handshake(raced, data.clipboard, data.file);
  if (early_label) {
    log()->warn("Host 握手失败: 握手完成前 {} 通道收到消息 session={}", *early_label, session_id);
    auto closing = close_after_last_message(data.control, std::nullopt, std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    co_return fail(rc::early_message_text(*early_label));
  }
  auto shaken = std::get<0>(std::move(raced));
  if (!shaken) {
    auto closing = close_after_last_message(data.control, std::nullopt, std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    // The door's refusals are holds, not failures: the host meant them and says how long.
    if (is_door_refusal(shaken.error().kind()))
      co_return std::unexpected(
          RemoteSessionError(RemoteSessionError::Kind::Held, rc::display_message(shaken.error())));
    co_return fail(rc::display_message(shaken.error()));
  }
  co_return std::move(*shaken);
}

// channel_runtime_started: the grant the channels start with.
std::expected<rc::SessionGrant, rc::AuthorizationGrantError> host_grant(const HostSessionInputs& in,
                                                                        const rc::HostHandshakeOutcome& outcome) {
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  return rc::grant_after_handshake(in.policy, in.first_grant, ticket.mode, ticket.capabilities, outcome.authentication,
                                   in.clock->now_unix_seconds());
}

// channel_runtime_started: the runtime (and the file worker) on that grant; a session kept to
// viewing loses what it would have had with control.
rc::ChannelRuntimeHandle start_channels(const HostSessionInputs& in, const std::string& session_id,
                                        const rc::SessionDataChannels& data, rc::SessionGrant& granted, bool view_only,
                                        rc::NativeInputInjector injector, rc::SessionAuthorizationKey key) {
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  if (view_only && granted.elevation == rc::ControlElevation::AtOnce) {
    std::erase_if(granted.grant.capabilities, [](domain::RemoteCapability c) { return !rc::kept_when_viewing(c); });
  }
  const rc::SessionConnectionState state = view_only && granted.elevation == rc::ControlElevation::AtOnce
                                               ? rc::SessionConnectionState::ConnectedForViewing
                                               : state_for(granted.elevation);
  rc::ChannelRuntimeParts parts;
  parts.clipboard =
      rc::make_clipboard_task_parts(in.policy.allowed, granted.grant, session_id,
                                    rc::ClipboardDirection::ControllerToHost, state, data.clipboard, in.clipboard);
  parts.local_policy = in.policy.allowed;
  parts.current_grant = granted.grant;
  const bool file_worker = in.file_folders && data.file;
  auto file_requests = file_worker ? std::make_shared<rc::FileRequestsUnderWay>() : nullptr;
  parts.role = rc::HostControlContext{data.control,
                                      std::move(injector),
                                      platform::open_input_desktop_probe(platform::open_session_screen_lock_probe()),
                                      session_id,
                                      file_worker ? data.file : nullptr,
                                      file_requests};
  parts.initial_state = state;
  parts.requested_capabilities = ticket.capabilities;
  rc::ChannelRuntimeHandle runtime =
      rc::start_channel_tasks(in.runtime->executor(), std::move(parts), in.clock, std::nullopt, std::move(key));
  if (file_worker) {
    file_transfer::HostFileWorkerContext worker;
    worker.channel = data.file;
    worker.controller_device_id = ticket.controller_device_id;  // the handshake proved it
    worker.grant = std::make_shared<CellGrantView>(runtime.authorization_cell());
    worker.requests = std::move(file_requests);
    worker.folders = *in.file_folders;
    worker.clipboard = in.clipboard;
    worker.blocking = &in.runtime->blocking_pool();
    file_transfer::spawn_file_request_worker(in.runtime->executor(), std::move(worker));
  }
  return runtime;
}

// view_only_grant_start: the first grant's DECISION keeps the session to viewing.
Awaitable<std::expected<void, RemoteSessionError>> restrict_first_grant(const rc::SessionDataChannels& data,
                                                                        rc::ChannelRuntimeHandle& runtime,
                                                                        rc::SignalingClient& client) {
  auto restricting = runtime.restrict_to_viewing();
  auto restricted = co_await std::move(restricting);
  if (!restricted) {
    std::string text = "签发仅观看授权失败: " + rc::display_message(restricted.error());
    auto closing =
        close_after_last_message(data.control, std::move(runtime), std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }
  co_return std::expected<void, RemoteSessionError>{};
}

// manual_approval_grant_start: the first grant's DECISION gives the control the person at the
// host approved.
Awaitable<std::expected<void, RemoteSessionError>> approve_first_grant(const rc::SessionDataChannels& data,
                                                                       rc::ChannelRuntimeHandle& runtime,
                                                                       rc::SignalingClient& client) {
  auto approving = runtime.approve_control(rc::kHandshakeControlSeconds);
  auto approved = co_await std::move(approving);
  if (!approved) {
    std::string text = "签发人工确认的远程控制授权失败: " + rc::display_message(approved.error());
    auto closing =
        close_after_last_message(data.control, std::move(runtime), std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }
  co_return std::expected<void, RemoteSessionError>{};
}

// What the host's video runtime writes to and hears from.
struct HostVideoParts {
  std::shared_ptr<rc::HostVideoTrackState> track;
  std::shared_ptr<rc::VideoFeedback> feedback;
};

// video_setup_start: a track following the transport's video path and its keyframe feedback,
// from signaling; either may be absent.
HostVideoParts take_video_parts(const HostSessionInputs& in, rc::SignalingClient& client) {
  HostVideoParts parts;
  if (auto path = client.host_video_path())
    parts.track = rc::HostVideoTrackState::following(path, in.runtime->executor());
  if (parts.track) parts.feedback = client.take_video_feedback();
  return parts;
}

// display_topology_ready: the displays as the host video reads them.
std::expected<domain::DisplayTopology, RemoteSessionError> read_topology(const HostSessionInputs& in) {
  auto topology =
      rc::read_host_display_topology(in.video.use_display ? std::optional(in.video.display_id) : std::nullopt);
  if (!topology) return fail(std::move(topology.error()));
  log()->info("远程连接阶段: role=host stage=display_topology_ready topology={}", domain::log_form(*topology));
  return std::move(*topology);
}

// A stage that fails once the channel tasks run: the last message first, then everything
// closes, and the start fails with `text`.
Awaitable<StartResult> fail_after_closing(const rc::SessionDataChannels& data, rc::ChannelRuntimeHandle& runtime,
                                          rc::SignalingClient& client, std::string reason, std::string text) {
  auto closing = close_after_last_message(data.control, std::move(runtime), std::move(client), std::move(reason));
  co_await std::move(closing);
  co_return fail(std::move(text));
}

// The session follows the switch that turned while the picture was set up.
Awaitable<void> follow_collaboration_switch(const HostSessionInputs& in, const std::string& session_id, bool view_only,
                                            rc::ChannelRuntimeHandle& runtime) {
  if (!view_only) {
    auto restricting = runtime.restrict_to_viewing();
    if (auto r = co_await std::move(restricting); r)
      in.collaboration->kept_to_viewing(session_id);
    else
      log()->warn("协作已关闭，会话转为仅观看失败: session={} {}", session_id, rc::display_message(r.error()));
  } else {
    auto approving = runtime.approve_control(rc::kHandshakeControlSeconds);
    if (auto r = co_await std::move(approving); r)
      in.collaboration->take_kept(session_id);
    else
      log()->warn("协作已开启，恢复键鼠控制失败: session={} {}", session_id, rc::display_message(r.error()));
  }
}

// The snapshot after the handshake: control shows once the runtime holds it; a session kept
// to viewing is connected, view only.
void follow_authorization(rc::RemoteSessionSnapshot& snapshot, const HostSessionInputs& in,
                          const rc::SessionGrant& granted, const rc::ChannelRuntimeHandle& runtime) {
  const auto authorization = runtime.authorization();
  if (authorization.state == rc::SessionConnectionState::ConnectedWithControl ||
      (granted.elevation != rc::ControlElevation::None && authorization.grant.version > in.first_grant.version)) {
    const bool control = authorization.state == rc::SessionConnectionState::ConnectedWithControl;
    snapshot.grant_version = authorization.grant.version;
    snapshot.control_allowed = control;
    snapshot.mode = control ? domain::RemoteMode::RequestControl : domain::RemoteMode::View;
    snapshot.phase = rc::RemoteSessionPhase::Connected;
  }
}

// A start that fails (or is dropped) once its handshake has begun tells the pages, which may
// show that session already (the approval view's placeholder for a request accepted just as it
// failed): its snapshot, failed. Nothing else announces a session that never ran.
struct AnnounceFailedStart {
  const HostSessionInputs& in;
  const rc::RemoteSessionSnapshot& snapshot;
  bool armed = false;
  ~AnnounceFailedStart() {
    if (!armed || !in.app) return;
    auto failed = snapshot;
    failed.phase = rc::RemoteSessionPhase::Failed;
    (void)in.app->emit_to_all_windows(rc::kSnapshotEvent, rc::snapshot_json(failed));
  }
};

}  // namespace

Awaitable<StartResult> start_host_session(HostSessionInputs in) {
  // Every co_await ends a cancelled start. A stage that is awaited begins with its own first
  // wait, and whatever comes before that wait is done here: a cancellation skips no work that
  // precedes a wait.
  const rc::ValidatedRendezvousTicket& ticket = in.ticket;
  const std::string session_id = ticket.session_id;

  // session_start
  stage("session_start", session_id);
  auto snapshot = first_snapshot(ticket, session_id);

  // channel_setup_start: the ticket must name this host, by id and by key. A ticket that does
  // not is none of this host's business: nothing is sent for it.
  stage("channel_setup_start", session_id);
  if (auto bound = check_ticket_binding(in); !bound) co_return std::unexpected(std::move(bound.error()));
  auto context = prepare_handshake(in, session_id);
  if (!context) {
    auto closing = close_unstarted(in, session_id, std::string(kHostStartFailedReason));
    co_await std::move(closing);
    co_return std::unexpected(std::move(context.error()));
  }

  // input_injector_ready
  auto injector = create_injector();
  if (!injector) {
    auto closing = close_unstarted(in, session_id, std::string(kHostStartFailedReason));
    co_await std::move(closing);
    co_return std::unexpected(std::move(injector.error()));
  }
  stage("input_injector_ready", session_id);

  // signaling_connected: from here on the start holds the host for the ticket's controller.
  if (in.door) in.door->reached_controller();
  auto opening = open_signaling(in, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  rc::SignalingClient client = std::move(*opened);
  stage("signaling_connected");

  // data_channels_ready
  auto receiving = receive_data_channels(in, client);
  auto received = co_await std::move(receiving);
  if (!received) co_return std::unexpected(std::move(received.error()));
  rc::SessionDataChannels data = std::move(*received);
  stage("data_channels_ready");

  // handshake_start; from here on the pages may show the session (an approval accepted).
  stage("handshake_start");
  AnnounceFailedStart announce{in, snapshot, true};
  auto binding = session_dtls_binding(client, true);
  auto shaking = run_handshake(in, session_id, std::move(binding), *context, data, client);
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  rc::HostHandshakeOutcome outcome = std::move(*shaken);
  remember_controller(in.db, outcome.controller_fingerprint, in.clock->now_unix_seconds());

  // channel_runtime_started: the grant the channels start with, then the runtime.
  auto granted = host_grant(in, outcome);
  if (!granted) {
    auto closing = close_after_last_message(data.control, std::nullopt, std::move(client), "host_handshake_failed");
    co_await std::move(closing);
    co_return fail(rc::display_message(granted.error()));
  }
  // "协作" off: a session that would get control is kept to viewing from its first grant on,
  // so that control is never granted, not even for a moment. A password's control is raised on
  // both sides at the handshake; the host starts without it and its DECISION below, the next
  // version, tells the controller.
  const bool view_only = collaboration_switched_off(in) && granted->elevation != rc::ControlElevation::None;
  rc::ChannelRuntimeHandle runtime =
      start_channels(in, session_id, data, *granted, view_only, std::move(*injector), std::move(outcome.key));
  stage("channel_runtime_started", session_id);

  if (view_only) {
    stage("view_only_grant_start", session_id);
    auto restricting = restrict_first_grant(data, runtime, client);
    auto restricted = co_await std::move(restricting);
    if (!restricted) co_return std::unexpected(std::move(restricted.error()));
    in.collaboration->kept_to_viewing(session_id);
    stage("view_only_grant_complete", session_id);
  } else if (granted->elevation == rc::ControlElevation::ByDecision) {
    stage("manual_approval_grant_start", session_id);
    auto approving = approve_first_grant(data, runtime, client);
    auto approved = co_await std::move(approving);
    if (!approved) co_return std::unexpected(std::move(approved.error()));
    stage("manual_approval_grant_complete", session_id);
  }
  stage("handshake_complete");

  // video_setup_start
  stage("video_setup_start");
  HostVideoParts video_parts = take_video_parts(in, client);
  if (!video_parts.track || !video_parts.feedback) {
    const bool no_track = !video_parts.track;
    auto failing = fail_after_closing(data, runtime, client,
                                      no_track ? "host_video_track_unavailable" : "host_video_feedback_unavailable",
                                      no_track ? "Host 视频轨道不可用" : "Host 视频网络反馈通道不可用");
    auto failed = co_await std::move(failing);
    co_return std::move(failed);
  }

  // display_topology_ready; a failure of the fall-back too releases everything as it stands.
  auto topology = read_topology(in);
  if (!topology) co_return std::unexpected(std::move(topology.error()));
  auto announcing = runtime.publish_display_info(*topology);
  auto announced = co_await std::move(announcing);
  if (!announced) {
    auto failing =
        fail_after_closing(data, runtime, client, "host_display_info_failed", rc::display_message(announced.error()));
    auto failed = co_await std::move(failing);
    co_return std::move(failed);
  }

  // video_runtime_started
  auto video = rc::start_host_video_runtime(in.runtime, in.video, std::move(video_parts.track), video_parts.feedback);
  if (!video) {
    auto failing =
        fail_after_closing(data, runtime, client, "host_video_runtime_failed", rc::display_message(video.error()));
    auto failed = co_await std::move(failing);
    co_return std::move(failed);
  }
  stage("video_runtime_started");

  // The switch turned while the picture was set up: the page's command found no active session
  // to reach yet, so the session follows it here.
  if (granted->elevation != rc::ControlElevation::None && collaboration_switched_off(in) != view_only) {
    auto following = follow_collaboration_switch(in, session_id, view_only, runtime);
    co_await std::move(following);
  }
  follow_authorization(snapshot, in, *granted, runtime);

  // session_runtimes_ready: from here on the orchestrator owns every runtime.
  rc::SessionRuntimes runtimes;
  runtimes.signaling = rc::box_signaling_runtime(std::move(client));
  runtimes.channel = rc::box_channel_runtime(std::move(runtime));
  runtimes.host_video = rc::box_host_video_runtime(std::move(*video));
  stage("session_runtimes_ready", session_id);
  auto emitter = std::make_shared<rc::SessionEventEmitter>(in.app, in.store);
  auto handle = rc::spawn_session_orchestrator(in.runtime->executor(), rc::SessionStateContext{session_id, in.store},
                                               std::move(emitter), snapshot, std::move(runtimes));
  if (!handle) co_return fail(rc::display_message(handle.error()));
  announce.armed = false;
  co_return StartedRemoteSession{std::move(*handle), std::move(snapshot)};
}

}  // namespace velmar::services
