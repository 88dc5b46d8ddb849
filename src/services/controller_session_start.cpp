#include "services/controller_session_start.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "domain/device_signature.hpp"
#include "domain/display_topology.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/session/session_orchestrator.hpp"
#include "remote_control/session/session_runtimes.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "services/session_binding.hpp"
#include "services/session_close.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/json.hpp"
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;
using namespace support::asio::experimental::awaitable_operators;
using K = RemoteSessionError::Kind;
using CredentialKind = ControllerCredential::Kind;

namespace {

auto log() { return support::logger("velmar_lib::services::remote_session"); }

void stage(std::string_view name) { log()->info("远程连接阶段: role=controller stage={}", name); }

// A side of the picture the host encodes for a display side: odd sides lose their last column
// or row (a one-pixel side has nothing to lose).
std::uint32_t encoded_side(std::uint32_t side) { return side > 1 ? side - side % 2 : side; }

std::unexpected<RemoteSessionError> fail(std::string text) {
  return std::unexpected(RemoteSessionError::start_failed(std::move(text)));
}

// The decoder's "frame available" notices, to every window.
class FrameEvents final : public rc::FrameEventEmitter {
 public:
  explicit FrameEvents(std::shared_ptr<rc::SessionEventSink> app) : app_(std::move(app)) {}
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    auto payload = support::parse_json_strict(payload_json);
    if (!payload) return std::unexpected(std::string("视频帧通知格式无效"));
    return app_->emit_to_all_windows(event, *payload);
  }

 private:
  std::shared_ptr<rc::SessionEventSink> app_;
};

// The handshake secret of a credential (wiped with the buffer), or nothing when it cannot be made.
std::optional<support::SecretBuffer> handshake_secret(const ControllerCredential& credential,
                                                      std::string_view host_device_id) {
  switch (credential.kind) {
    case CredentialKind::OneTimeCode:
      return credential.bytes.clone();
    case CredentialKind::OneTimePassword: {
      auto secret = derive_one_time_secret(credential.bytes.view(), host_device_id);
      if (!secret) return std::nullopt;
      return support::SecretBuffer(secret->bytes());
    }
    case CredentialKind::PermanentPassword: {
      auto hashed = hash_permanent_access_password(credential.bytes.view(), host_device_id);
      if (!hashed) return std::nullopt;
      return std::move(*hashed);
    }
    case CredentialKind::ManualApproval:
      return rc::manual_approval_secret();
  }
  return std::nullopt;
}

// The session's entry in the file-channel registry lives as long as the session: it goes
// when a start fails after the attach (this guard's end) or, once released to the running
// session, when its orchestrator has finished.
class FileEntryGuard {
 public:
  FileEntryGuard(support::Executor ex, std::shared_ptr<file_transfer::FileTransferSessionRegistry> registry,
                 std::string session_id)
      : ex_(std::move(ex)), registry_(std::move(registry)), session_id_(std::move(session_id)) {}
  FileEntryGuard(const FileEntryGuard&) = delete;
  FileEntryGuard& operator=(const FileEntryGuard&) = delete;
  // The removal holds the registry while it runs: the guard and its reference are gone by then.
  ~FileEntryGuard() {
    if (registry_) support::spawn_detached(ex_, remove_now(std::move(registry_), std::move(session_id_)));
  }
  void remove_when_finished(std::shared_ptr<support::Watch<bool>> finished) {
    support::spawn_detached(ex_, remove_after(std::move(registry_), session_id_, std::move(finished)));
  }

 private:
  static Awaitable<void> remove_now(std::shared_ptr<file_transfer::FileTransferSessionRegistry> registry,
                                    std::string session_id) {
    co_await registry->remove_file_channel(std::move(session_id));
  }
  static Awaitable<void> remove_after(std::shared_ptr<file_transfer::FileTransferSessionRegistry> registry,
                                      std::string session_id, std::shared_ptr<support::Watch<bool>> finished) {
    (void)co_await finished->wait_for([](bool done) { return done; });
    co_await registry->remove_file_channel(std::move(session_id));
  }
  support::Executor ex_;
  std::shared_ptr<file_transfer::FileTransferSessionRegistry> registry_;
  std::string session_id_;
};

// The pixels of the largest announced display as the host encodes it, at most the fixed ceiling.
std::uint64_t largest_encoded_pixels(const rc::DisplayInfoFrame& info) {
  std::uint64_t largest = 0;
  for (const auto& d : info.displays)
    largest = std::max(largest, std::uint64_t(encoded_side(d.width)) * encoded_side(d.height));
  return std::min(largest, rc::kMaxDecodedPixels);
}

const domain::RemoteDisplayDescriptor* current_display(const rc::DisplayInfoFrame& info) {
  for (const auto& d : info.displays)
    if (d.id == info.current_display_id) return &d;
  return info.displays.empty() ? nullptr : &info.displays.front();
}

class ConfiguredLauncher final : public ControllerSessionLauncher,
                                 public std::enable_shared_from_this<ConfiguredLauncher> {
 public:
  explicit ConfiguredLauncher(ControllerLauncherContext context) : context_(std::move(context)) {}
  Awaitable<StartResult> launch(ControllerStartRequest request) override {
    return run(shared_from_this(), std::move(request));
  }

 private:
  // Holds the launcher (and so its context) until the start has completed or been dropped.
  static Awaitable<StartResult> run(std::shared_ptr<const ConfiguredLauncher> self, ControllerStartRequest request) {
    auto starting = start_controller_session(std::move(request), self->context_);
    co_return co_await std::move(starting);
  }
  ControllerLauncherContext context_;
};

}  // namespace

rc::SessionClockPtr unix_seconds_clock() {
  static const rc::SessionClockPtr clock = std::make_shared<const rc::SessionClock>(support::system_wall_clock());
  return clock;
}

std::string controller_stage_expired_text(std::string_view label) {
  return "控制端 " + std::string(label) + " 超时，已取消本次请求";
}

std::shared_ptr<ControllerSessionLauncher> configured_controller_launcher(ControllerLauncherContext context) {
  return std::make_shared<ConfiguredLauncher>(std::move(context));
}

namespace {

// The request, before any network step.
struct CheckedRequest {
  std::string device_code;  // as the request gave it
  domain::RemoteMode mode = domain::RemoteMode::View;
  bool manual = false;
  rc::RendezvousResolveRequest resolve;
  std::string code_digits;
};

std::expected<CheckedRequest, RemoteSessionError> check_request(const ControllerStartRequest& request,
                                                                const ControllerLauncherContext& ctx) {
  const std::string device_code = request.device_code;
  if (!ctx.identity) return fail("控制端设备 ID 无效");
  const std::string& local_id = ctx.identity->device_id;
  auto local_code = domain::derive_device_code(local_id);
  if (!local_code) return fail(std::string(domain::display_message(local_code.error())));
  if (device_code == *local_code) return std::unexpected(RemoteSessionError(K::SelfConnection));
  auto digits = domain::normalize_device_code(device_code);
  if (!digits) return fail("设备代码必须是 9 位数字");
  if (!domain::is_printable_token(local_id)) return fail("控制端设备 ID 无效");
  if (request.mode > 1) return fail("当前 rendezvous 入口只支持仅观看或请求控制模式");
  CheckedRequest checked;
  checked.device_code = device_code;
  checked.mode = request.mode == 1 ? domain::RemoteMode::RequestControl : domain::RemoteMode::View;
  checked.manual = request.credential.kind == CredentialKind::ManualApproval;
  checked.resolve.device_code = std::move(*digits);
  checked.code_digits = checked.resolve.device_code;
  checked.resolve.controller_device_id = local_id;
  checked.resolve.mode = checked.mode;
  checked.resolve.requested_capabilities = domain::default_capabilities(checked.mode, request.clipboard_requested != 0);
  return checked;
}

// The ticket, retried while the host is not ready yet.
Awaitable<std::expected<rc::ValidatedRendezvousTicket, RemoteSessionError>> acquire_ticket(
    const ControllerLauncherContext& ctx, const rc::RendezvousResolveRequest& resolve) {
  auto resolving = rc::resolve_rendezvous_ticket_with_retry(ctx.rendezvous, resolve, *ctx.wall_clock);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(domain::display_message(resolved.error()));
  co_return std::move(*resolved);
}

// The handshake secret (the credential goes as soon as it is made), and the ticket bound to
// this device and a host that is who it claims.
std::expected<rc::ControllerHandshakeContext, RemoteSessionError> prepare_handshake(
    ControllerStartRequest& request, const ControllerLauncherContext& ctx, const CheckedRequest& checked,
    const rc::ValidatedRendezvousTicket& ticket) {
  const std::string& local_id = ctx.identity->device_id;
  const bool manual = checked.manual;
  auto secret = handshake_secret(request.credential, ticket.host_device_id);
  request.credential.bytes = support::SecretBuffer();
  if (!secret) return std::unexpected(RemoteSessionError(K::InvalidAccessPassword));
  if (manual) log()->warn("远程连接阶段: role=controller stage=manual_approval_requested");

  if (ticket.controller_device_id != local_id) return fail("rendezvous 票据绑定的 Controller 身份不匹配");
  if (ctx.protector == nullptr) return fail("恢复 Controller 设备身份失败: 设备签名密钥不可用");
  auto key = rc::load_device_signing_key(*ctx.protector, *ctx.identity);
  if (!key) return fail("恢复 Controller 设备身份失败: " + domain::display_message(key.error()));
  auto host_key = domain::parse_device_public_key(ticket.host_public_key);
  if (!host_key) return fail("Host 设备身份无效: " + domain::display_message(host_key.error()));
  if (auto match =
          domain::check_fingerprint_match(domain::device_key_fingerprint(host_key->public_key), ticket.host_device_id);
      !match)
    return fail("Host 设备身份无效: " + domain::display_message(match.error()));
  auto handshake = rc::prepare_controller_handshake(
      rc::ControllerHandshakeConfig{ticket.session_id, std::move(*key), local_id, ticket.host_device_id, *host_key,
                                    ticket.nonce.clone(), std::move(*secret), ticket.capabilities, checked.mode, manual,
                                    rc::controller_handshake_time_limit(manual), rc::DtlsBinding{}});
  if (!handshake) return fail(rc::display_message(handshake.error()));
  return std::move(*handshake);
}

// The clock, and the grant the channels start with, by the rule the host runs too.
std::expected<rc::SessionGrant, RemoteSessionError> first_grant(const ControllerLauncherContext& ctx,
                                                                const rc::CapabilityPolicy& policy,
                                                                const rc::ValidatedRendezvousTicket& ticket,
                                                                bool manual) {
  auto now = rc::rendezvous_unix_seconds(*ctx.wall_clock);
  if (!now) return fail(std::string(kInvalidSystemTimeText));

  auto initial = rc::initial_session_grant(policy, ticket.mode, ticket.capabilities, ticket.expires_at, *now);
  if (!initial) return fail(rc::display_message(initial.error()));
  auto granted = rc::grant_after_handshake(
      policy, *initial, ticket.mode, ticket.capabilities,
      manual ? rc::AuthenticationMethod::ManualApproval : rc::AuthenticationMethod::Password, *now);
  if (!granted) return fail(rc::display_message(granted.error()));
  return std::move(*granted);
}

// Signaling.
Awaitable<std::expected<rc::SignalingClient, RemoteSessionError>> open_signaling(
    const ControllerLauncherContext& ctx, const rc::ValidatedRendezvousTicket& ticket, const std::string& session_id) {
  rc::WebRtcTransportConfig transport = ticket.transport;
  rc::apply_bind_address_override(transport, *ctx.environment);
  auto connecting = rc::connect_signaling(
      rc::signaling_connect_options(ticket.signaling_endpoint, session_id, rc::SignalingRole::Controller,
                                    ticket.bearer_token, std::move(transport)),
      ctx.signaling_seams);
  auto limited_connect = support::with_timeout(ctx.limits.signaling, std::move(connecting));
  auto connected = co_await std::move(limited_connect);
  if (!connected) co_return fail(controller_stage_expired_text("信令 WebSocket 连接"));
  if (!*connected) co_return fail(display_message(connected->error()));
  co_return std::move(**connected);
}

// What the person reads of a host that could not start its side: that it cannot take the
// request now, in the words of a host that cannot ask its person or cannot check a password.
std::string host_could_not_start_text(bool manual) {
  using HK = rc::ControllerHandshakeError::Kind;
  return rc::display_message(
      rc::ControllerHandshakeError(manual ? HK::RemoteApprovalUnavailable : HK::RemoteAuthenticationUnavailable));
}

// The data channels.
Awaitable<std::expected<rc::SessionDataChannels, RemoteSessionError>> receive_data_channels(
    const ControllerLauncherContext& ctx, rc::SignalingClient& client, bool manual) {
  auto taking = client.take_data_channels();
  auto limited_take = support::with_timeout(ctx.limits.data_channels, std::move(taking));
  auto channels = co_await std::move(limited_take);
  if (!channels || !*channels) {
    std::string text =
        channels ? display_message(channels->error()) : controller_stage_expired_text("WebRTC DataChannel 就绪");
    const auto peer_reason = channels ? client.peer_close_reason() : std::nullopt;
    if (peer_reason == kHostStartFailedReason) {
      log()->warn("远程连接阶段: role=controller stage=host_start_failed");
      text = host_could_not_start_text(manual);
    } else if (peer_reason == kHostPausedReason) {
      // What hosts of earlier builds said of a pause. It came over signaling alone, which anyone
      // on the way could have written, and is told as that, not as the host's own words.
      log()->warn("远程连接阶段: role=controller stage=host_paused");
      text = std::string(kSignaledPauseText);
    }
    auto closing = close_signaling(std::move(client), "channel_setup_failed");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }
  co_return std::move(**channels);
}

// The handshake, on the binding read from the DTLS connection the channels run on.
Awaitable<std::expected<rc::SessionAuthorizationKey, RemoteSessionError>> run_handshake(
    const std::string& session_id, bool manual, std::expected<rc::DtlsBinding, std::string> binding,
    rc::ControllerHandshakeContext& handshake, const rc::SessionDataChannels& data, rc::SignalingClient& client) {
  if (!binding) {
    auto closing = close_signaling(std::move(client), "controller_handshake_failed");
    co_await std::move(closing);
    co_return fail(std::move(binding.error()));
  }
  handshake.config.dtls = *binding;
  rc::DataChannelHandshakeChannel control(*data.control);
  auto shaking = rc::run_controller_handshake(handshake, control);
  auto early = rc::first_message_before_handshake(data.clipboard, data.file);
  auto raced = co_await (std::move(shaking) || std::move(early));
  auto early_label = rc::spoke_before_handshake(raced, data.clipboard, data.file);
  if (early_label) {
    log()->warn("Controller 握手失败: 握手完成前 {} 通道收到消息 session={}", *early_label, session_id);
    auto closing = close_signaling(std::move(client), "controller_handshake_failed");
    co_await std::move(closing);
    co_return fail(rc::early_message_text(*early_label));
  }
  auto shaken = std::get<0>(std::move(raced));
  if (!shaken) {
    auto closing = close_signaling(std::move(client), "controller_handshake_failed");
    co_await std::move(closing);
    const auto kind = shaken.error().kind();
    if (kind == rc::ControllerHandshakeError::Kind::RemoteOneTimePasswordRejected)
      co_return std::unexpected(RemoteSessionError(K::RemotePasswordRejected));
    // The host's card ran out (its own 60 s), or this side's limit passed first.
    if ((kind == rc::ControllerHandshakeError::Kind::Timeout && manual) ||
        kind == rc::ControllerHandshakeError::Kind::RemoteApprovalTimedOut)
      co_return std::unexpected(RemoteSessionError(K::ApprovalTimedOut));
    if (rc::is_host_hold(shaken.error())) {
      log()->info("远程连接阶段: role=controller stage=host_held reason={}", rc::diagnostic_form(shaken.error()));
      co_return std::unexpected(RemoteSessionError(K::Held, rc::display_message(shaken.error())));
    }
    co_return fail(rc::display_message(shaken.error()));
  }
  co_return std::move(*shaken);
}

// The host that got through the handshake, under its device code.
void remember_host(const ControllerLauncherContext& ctx, const std::string& code_digits,
                   const rc::ValidatedRendezvousTicket& ticket) {
  if (ctx.db) {
    auto now_ms = rc::rendezvous_unix_seconds(*ctx.wall_clock);
    auto kept = database::remember_peer_id(*ctx.db, database::PeerRole::Host, code_digits, ticket.host_device_id,
                                           now_ms ? *now_ms * 1000 : 0);
    if (!kept) log()->warn("记录被控设备身份失败: {}", display_message(kept.error()));
  }
}

// The channel tasks.
rc::ChannelRuntimeHandle start_channels(const ControllerLauncherContext& ctx, const rc::CapabilityPolicy& policy,
                                        const rc::SessionGrant& granted, const std::string& session_id,
                                        const rc::ValidatedRendezvousTicket& ticket,
                                        const rc::SessionDataChannels& data, rc::SessionAuthorizationKey key) {
  const rc::SessionConnectionState state = granted.control_granted() ? rc::SessionConnectionState::ConnectedWithControl
                                           : granted.elevation == rc::ControlElevation::ByDecision
                                               ? rc::SessionConnectionState::AwaitingApproval
                                               : rc::SessionConnectionState::ConnectedForViewing;
  rc::ChannelRuntimeParts parts;
  parts.clipboard =
      rc::make_clipboard_task_parts(policy.allowed, granted.grant, session_id, rc::ClipboardDirection::HostToController,
                                    state, data.clipboard, ctx.clipboard);
  parts.local_policy = policy.allowed;
  parts.current_grant = granted.grant;
  parts.role = rc::ControllerControlContext{data.control, session_id};
  parts.initial_state = state;
  parts.requested_capabilities = ticket.capabilities;
  const rc::SessionClockPtr clock = ctx.wall_clock == &support::system_wall_clock()
                                        ? unix_seconds_clock()
                                        : std::make_shared<const rc::SessionClock>(*ctx.wall_clock);
  return rc::start_channel_tasks(ctx.runtime->executor(), std::move(parts), clock, std::move(key), std::nullopt);
}

// The picture the decoder is set up for.
struct PictureSize {
  std::uint32_t width = kFallbackDisplayWidth, height = kFallbackDisplayHeight;
  std::uint64_t max_pixels = rc::kMaxDecodedPixels;
};

// The host's display, or the fall-back size when it is late.
Awaitable<std::expected<PictureSize, RemoteSessionError>> wait_display(const ControllerLauncherContext& ctx,
                                                                       const support::Logger& runtime_log,
                                                                       rc::ChannelRuntimeHandle& runtime,
                                                                       rc::SignalingClient& client) {
  PictureSize size;
  auto waiting = runtime.wait_for_display_info(ctx.limits.display_info);
  auto info = co_await std::move(waiting);
  const domain::RemoteDisplayDescriptor* display = info ? current_display(*info) : nullptr;
  if (display) {
    // The picture may switch to any announced display, so the largest of them bounds it.
    size.max_pixels = largest_encoded_pixels(*info);
    // The host encodes an odd-sized display cropped to even sides (the descriptor keeps its
    // true size for the page): the decoder is set up for the picture that arrives.
    size.width = encoded_side(display->width);
    size.height = encoded_side(display->height);
    runtime_log->debug("remote controller received display info: display_id={} size={}x{} encoded={}x{}", display->id,
                       display->width, display->height, size.width, size.height);
  } else if (!info && info.error().kind() == rc::ChannelRuntimeError::Kind::DisplayInfoTimeout) {
    runtime_log->warn("remote controller display info delayed; using fallback size={}x{}", size.width, size.height);
  } else {
    auto closing = close_all(std::move(runtime), std::move(client), "display_info_unavailable");
    co_await std::move(closing);
    co_return fail(rc::display_message(rc::ChannelRuntimeError(rc::ChannelRuntimeError::Kind::DisplayInfoUnavailable)));
  }
  log()->info("远程连接阶段: role=controller stage=display_info_ready size={}x{}", size.width, size.height);
  co_return size;
}

// The remote video track.
Awaitable<std::expected<std::shared_ptr<rc::TrackUpdateWatch>, RemoteSessionError>> wait_video_track(
    const ControllerLauncherContext& ctx, rc::ChannelRuntimeHandle& runtime, rc::SignalingClient& client) {
  auto tracking = support::with_timeout(ctx.limits.video_track, client.wait_remote_video_track());
  auto track = co_await std::move(tracking);
  if (!track || !*track) {
    const bool expired = !track;
    std::string text =
        expired ? "等待远端视频轨道超时，请确认被控端已接受请求并保持在线" : display_message(track->error());
    auto closing =
        close_all(std::move(runtime), std::move(client), expired ? "video_track_timeout" : "video_track_unavailable");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }
  co_return std::move(**track);
}

// The decoder.
std::expected<rc::ControllerVideoRuntime, rc::ControllerVideoError> start_decoder(
    const ControllerLauncherContext& ctx, const std::string& session_id, const PictureSize& size,
    std::shared_ptr<rc::TrackUpdateWatch> track, rc::SignalingClient& client) {
  rc::ControllerVideoInputs video_inputs;
  video_inputs.config.width = size.width;
  video_inputs.config.height = size.height;
  video_inputs.config.max_pixels = size.max_pixels;
  video_inputs.sink = std::make_unique<rc::VideoFrameSink>(ctx.app ? std::make_shared<FrameEvents>(ctx.app) : nullptr,
                                                           session_id, ctx.frames);
  video_inputs.track_updates = std::move(track);
  video_inputs.media_stall_notices = client.media_stall_sender();
  return rc::start_controller_video_runtime(*ctx.runtime, std::move(video_inputs));
}

// The first snapshot.
rc::RemoteSessionSnapshot first_snapshot(const std::string& session_id, const rc::ValidatedRendezvousTicket& ticket,
                                         const std::string& device_code, const rc::SessionGrant& granted) {
  auto snapshot =
      rc::new_remote_session_snapshot(session_id, ticket.mode, ticket.host_display_name, ticket.host_platform);
  snapshot.device_code = device_code;
  snapshot.phase = rc::RemoteSessionPhase::Connected;
  snapshot.control_allowed = granted.control_granted();
  snapshot.grant_version = granted.grant.version;
  return snapshot;
}

}  // namespace

Awaitable<StartResult> start_controller_session(ControllerStartRequest request, const ControllerLauncherContext& ctx) {
  // Every co_await ends a cancelled start. A stage that is awaited begins with its own first
  // wait, and whatever comes before that wait is done here: a cancellation skips no work that
  // precedes a wait.

  // 1. The request, before any network step.
  auto checked = check_request(request, ctx);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const bool manual = checked->manual;

  // 2. The ticket, retried while the host is not ready yet.
  auto acquiring = acquire_ticket(ctx, checked->resolve);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(std::move(acquired.error()));
  rc::ValidatedRendezvousTicket ticket = std::move(*acquired);
  const std::string session_id = ticket.session_id;
  stage("ticket_acquired");

  // 3.-4. The handshake secret, the ticket's binding and the host's identity.
  auto handshake = prepare_handshake(request, ctx, *checked, ticket);
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));

  // 5.-6. The clock and the grant the channels start with.
  const rc::CapabilityPolicy policy;
  auto granted = first_grant(ctx, policy, ticket, manual);
  if (!granted) co_return std::unexpected(std::move(granted.error()));

  // 7. Signaling.
  auto opening = open_signaling(ctx, ticket, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  rc::SignalingClient client = std::move(*opened);
  stage("signaling_connected");
  // Dropped from here on (a cancel), the client's task tells the host and ends by itself; the
  // starter waits for that.
  if (request.remnants) request.remnants->add(client.task_end());

  // The host remembered under this code (trust on first use): another id is refused until the
  // person accepts it. Signaling is up, so the host learns at once that nobody comes.
  if (ctx.db) {
    auto remembered = database::remembered_peer_id(*ctx.db, database::PeerRole::Host, checked->code_digits);
    const bool changed = remembered && *remembered && **remembered != ticket.host_device_id;
    if (!remembered || changed) {
      auto closing = close_signaling(std::move(client), "host_identity_changed");
      co_await std::move(closing);
      if (!remembered) co_return fail("读取被控设备身份记录失败: " + display_message(remembered.error()));
      log()->warn("远程连接阶段: role=controller stage=host_identity_changed");
      co_return std::unexpected(RemoteSessionError(K::HostIdentityChanged));
    }
  }

  // 8. The data channels.
  auto receiving = receive_data_channels(ctx, client, manual);
  auto received = co_await std::move(receiving);
  if (!received) co_return std::unexpected(std::move(received.error()));
  rc::SessionDataChannels data = std::move(*received);
  stage("data_channels_ready");
  if (manual) log()->warn("远程连接阶段: role=controller stage=manual_approval_channel_ready");

  // 9. The file channel, for the page's file commands.
  std::optional<FileEntryGuard> file_entry;
  if (data.file && ctx.file_transfer.registry) {
    file_entry.emplace(ctx.runtime->executor(), ctx.file_transfer.registry, session_id);
    auto attaching = file_transfer::attach_session_file_channel(*ctx.file_transfer.registry, session_id, data.file,
                                                                ticket.host_device_id);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return fail(display_message(attached.error()));
  }

  // 10. The handshake, bound to the DTLS connection the channels run on.
  auto binding = session_dtls_binding(client, false);
  auto shaking = run_handshake(session_id, manual, std::move(binding), *handshake, data, client);
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  stage("handshake_complete");
  remember_host(ctx, checked->code_digits, ticket);

  // 11. The channel tasks.
  rc::ChannelRuntimeHandle runtime =
      start_channels(ctx, policy, *granted, session_id, ticket, data, std::move(*shaken));

  // 12. The host's display, or the fall-back size when it is late.
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.limits.display_info).count();
  auto runtime_log = support::logger("velmar_lib::remote_control::channel_runtime");
  runtime_log->debug("remote controller waiting for display info: timeout_ms={}", wait_ms);
  auto waiting = wait_display(ctx, runtime_log, runtime, client);
  auto size = co_await std::move(waiting);
  if (!size) co_return std::unexpected(std::move(size.error()));

  // 13. The remote video track.
  auto tracking = wait_video_track(ctx, runtime, client);
  auto track = co_await std::move(tracking);
  if (!track) co_return std::unexpected(std::move(track.error()));

  // 14. The decoder.
  auto video = start_decoder(ctx, session_id, *size, std::move(*track), client);
  if (!video) {
    std::string text = rc::display_message(video.error());
    auto closing = close_all(std::move(runtime), std::move(client), "video_runtime_failed");
    co_await std::move(closing);
    co_return fail(std::move(text));
  }

  // 15. The first snapshot.
  auto snapshot = first_snapshot(session_id, ticket, checked->device_code, *granted);

  // 16.-17. From here on the orchestrator owns every runtime.
  rc::SessionRuntimes runtimes;
  runtimes.signaling = rc::box_signaling_runtime(std::move(client));
  runtimes.channel = rc::box_channel_runtime(std::move(runtime));
  runtimes.controller_video = rc::box_controller_video_runtime(std::move(*video));
  auto emitter = std::make_shared<rc::SessionEventEmitter>(ctx.app, ctx.store);
  auto handle = rc::spawn_session_orchestrator(ctx.runtime->executor(), rc::SessionStateContext{session_id, ctx.store},
                                               std::move(emitter), snapshot, std::move(runtimes));
  if (!handle) co_return fail(rc::display_message(handle.error()));
  if (file_entry) file_entry->remove_when_finished(handle->finished());
  co_return StartedRemoteSession{std::move(*handle), std::move(snapshot)};
}

}  // namespace velmar::services
