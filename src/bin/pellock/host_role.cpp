#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include "bin/pellock/credentials.hpp"
#include "bin/pellock/roles.hpp"
#include "bin/pellock/session_ready.hpp"
#include "bin/pellock/video_markers.hpp"
#include "domain/device_code.hpp"
#include "platform/desktop_pattern.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "services/session_binding.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::pellock {

namespace rc = remote_control;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHostDisplayName = "pellock-host";
// The device platform of this system; the ticket must carry the same text back.
constexpr std::string_view kHostPlatform = rc::kDevicePlatform;
constexpr auto kHostRequestLimitSeconds = 25;
constexpr auto kHostDataChannelLimit = 30s;
constexpr auto kHostHandshakeLimit = 20s;
// A refused handshake's REJECT: handed to the network and the control channel closed behind it.
constexpr auto kRejectSendLimit = 2s;
constexpr auto kFirstFrameLimit = 20s;
constexpr auto kPresentedLimit = 20s;
// How long a marker is still looked for once signaling has ended.
constexpr auto kLateMarkerLimit = 1s;

auto log() { return support::logger("pellock::host"); }

template <typename E>
CheckerError typed(const E& e) {
  return CheckerError::typed(e);
}

// The checker's verifier: the mode's secret, compared in constant time.
class CheckerSecretVerifier final : public remote_control::SecretVerifier {
 public:
  explicit CheckerSecretVerifier(support::SecretBuffer secret) : secret_(std::move(secret)) {}
  remote_control::ProofVerification verify_proof(std::span<const std::uint8_t> transcript,
                                                 std::span<const std::uint8_t> proof) override {
    if (!remote_control::check_prove_proof(secret_.bytes(), transcript, proof)) return {};
    return {remote_control::SecretVerification::Accepted, secret_.clone()};
  }

 private:
  support::SecretBuffer secret_;
};

// The host approves its own manual requests at once, after saying so on standard output.
class CheckerApproval final : public rc::ConnectionApprovalCallback {
 public:
  support::Awaitable<bool> request_approval(std::string session_id, std::string, domain::RemoteMode,
                                            std::vector<domain::RemoteCapability>) override {
    co_return print_manual_approval_request(session_id);
  }
};

struct FirstFrame {
  std::uint32_t width = 0, height = 0;
};

support::Awaitable<CheckerResult<FirstFrame>> wait_first_frame(rc::HostVideoRuntime* video) {
  for (;;) {
    auto event = co_await video->next_host_video_event();
    if (!event || std::holds_alternative<rc::StoppedEvent>(*event))
      co_return std::unexpected(CheckerError::message("stage=host_video_stopped_before_first_frame"));
    if (auto* sent = std::get_if<rc::FrameSentEvent>(&*event)) co_return FirstFrame{sent->width, sent->height};
    if (auto* failed = std::get_if<rc::FailedEvent>(&*event))
      co_return std::unexpected(
          CheckerError::message("stage=host_video_failed video_stage=" + std::string(rc::stage_name(failed->stage)) +
                                " error=" + failed->text));
  }
}

// Waits for `op` unless signaling ends first (the controller closed it, or the connection went):
// then the run ends with the reason signaling gives, not with a wait that could only run out.
template <typename T>
support::Awaitable<CheckerResult<T>> unless_signaling_ends(rc::SignalingClient* client, support::Awaitable<T> op) {
  using namespace support::asio::experimental::awaitable_operators;
  auto ending = client->await_signaling_task();
  auto first = co_await (std::move(op) || std::move(ending));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(CheckerError::message("stage=host_signaling_ended reason=" + client->end_reason()));
}

// Second half of the host run: the video runtime on the session's track until the controller
// has seen frames. The runtime handle, when still held on a failure, is dropped unjoined.
support::Awaitable<CheckerResult<>> run_host_video_check(support::Runtime* runtime, std::string session_id,
                                                         rc::SignalingClient* client) {
  auto path = client->host_video_path();
  if (!path) co_return std::unexpected(CheckerError::message("stage=host_video_track_unavailable"));
  auto feedback = client->take_video_feedback();
  if (!feedback) co_return std::unexpected(CheckerError::message("stage=host_video_feedback_unavailable"));
  rc::HostVideoConfig config;  // primary display, 100 ms, 30 / 10 fps, 8 Mbit/s
  auto track = rc::HostVideoTrackState::following(std::move(path), runtime->executor());
  auto started = rc::start_host_video_runtime(runtime, config, std::move(track), feedback);
  if (!started) co_return std::unexpected(typed(started.error()));
  std::unique_ptr<rc::HostVideoRuntime> video = std::move(*started);

  auto first =
      co_await unless_signaling_ends(client, support::with_timeout(kFirstFrameLimit, wait_first_frame(video.get())));
  if (!first) co_return std::unexpected(first.error());
  auto framed = std::move(*first);
  if (!framed) co_return std::unexpected(CheckerError::message("stage=host_video_first_frame_timeout"));
  if (!*framed) co_return std::unexpected(framed->error());
  const FirstFrame frame = **framed;

  auto dimensions_path = video_dimensions_marker_path(session_id);
  if (!dimensions_path) co_return std::unexpected(dimensions_path.error());
  auto presented_path = video_presented_marker_path(session_id);
  if (!presented_path) co_return std::unexpected(presented_path.error());
  auto written = write_marker_file(*dimensions_path, std::to_string(frame.width) + " " + std::to_string(frame.height));
  if (!written) co_return std::unexpected(written.error());
  auto printed = print_stage("host_video_first_frame width=" + std::to_string(frame.width) +
                             " height=" + std::to_string(frame.height));
  if (!printed) co_return printed;

  auto marked = co_await unless_signaling_ends(client, wait_video_marker(*presented_path, kPresentedLimit));
  if (!marked) {
    // The controller closes as soon as it has written its marker: one written before the close
    // is still the verdict.
    auto late = co_await wait_video_marker(*presented_path, kLateMarkerLimit);
    if (!late) co_return std::unexpected(marked.error());
  } else if (!*marked) {
    co_return std::unexpected(marked->error());
  }

  auto stopped = co_await video->stop_host_video_runtime();
  video.reset();
  if (!stopped) co_return std::unexpected(typed(stopped.error()));
  std::error_code ec;
  std::filesystem::remove(*dimensions_path, ec);
  std::filesystem::remove(*presented_path, ec);
  co_return CheckerResult<>{};
}

}  // namespace

support::Awaitable<CheckerResult<>> run_checker_host(support::Runtime& runtime, std::string endpoint,
                                                     CheckerAuthMode mode) {
  const auto fault = co_await checker_role_fault("host", mode);
  if (!fault) co_return fault;

  // 1. Identity of this run only.
  auto identity = generate_checker_identity();
  if (!identity) co_return std::unexpected(identity.error());
  const std::string device_id = identity->device_id();
  auto code = domain::derive_device_code(device_id);
  if (!code) co_return std::unexpected(typed(code.error()));

  // 2-3. Announced before any traffic; the controller's resolve retries until we listen.
  const std::string ready = "HOST_READY code=" + *code + " id=" + device_id + " mode=" + std::string(to_string(mode));
  if (auto p = print_line(ready); !p) co_return p;
  if (auto made = checker_base_dir(); !made) co_return made;
  auto marked = write_marker_file(checker_project_path("host-ready-" + std::to_string(::getpid()) + ".txt"), ready);
  if (!marked) co_return marked;

  // Known, moving content for the capture of a bare display.
  auto pattern = platform::start_desktop_pattern();
  if (!pattern) log()->warn("无法在桌面上绘制测试画面: {}", pattern.error());

  // 4. Rendezvous client.
  const std::string listen_url = endpoint + "/v1/rendezvous/host/listen";
  auto url = domain::parse_rendezvous_endpoint(listen_url, kHostRequestLimitSeconds, 0);
  if (!url) co_return std::unexpected(typed(url.error()));
  if (auto tls = rc::ensure_tls_crypto_provider(); !tls) co_return std::unexpected(typed(tls.error()));
  auto http = rc::build_rendezvous_http_client(kHostRequestLimitSeconds, 0);
  if (!http) co_return std::unexpected(typed(http.error()));

  // 5-6. One signed listen request, no heartbeat, no second try.
  rc::HostListenContext listen{rc::RendezvousClient{std::move(*url), std::move(*http)},
                               rc::HostListenIdentity{&*identity, device_id, identity->public_key_text(),
                                                      std::string(kHostDisplayName), std::string(kHostPlatform)}};
  auto outcome = co_await rc::host_listen_attempt(listen);
  if (std::holds_alternative<rc::HostListenIdle>(outcome))
    co_return std::unexpected(typed(domain::RendezvousClientError::host_listen_idle()));
  if (auto* failure = std::get_if<domain::RendezvousClientError>(&outcome)) co_return std::unexpected(typed(*failure));
  if (auto* unbuilt = std::get_if<std::string>(&outcome)) co_return std::unexpected(CheckerError::message(*unbuilt));
  rc::ValidatedRendezvousTicket ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome));

  // 7. Ticket line.
  if (auto p = print_line("stage=host_ticket session=" + ticket.session_id); !p) co_return p;

  // 8-9. Signaling as the answering side.
  rc::WebRtcTransportConfig transport = ticket.transport;
  rc::apply_bind_address_override(transport, support::process_environment());
  auto connected = co_await rc::connect_signaling(
      rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id, rc::SignalingRole::Host,
                                    ticket.bearer_token, std::move(transport)));
  if (!connected) co_return std::unexpected(typed(connected.error()));
  rc::SignalingClient client = std::move(*connected);

  // 10. Both peers present.
  auto ready_session = co_await wait_for_session_ready(client);
  if (!ready_session) co_return ready_session;

  // 11. Data channels, within a bound so that a stuck peer cannot hold the run.
  auto channels = co_await support::with_timeout(kHostDataChannelLimit, client.take_data_channels());
  if (!channels) co_return std::unexpected(CheckerError::message("stage=host_data_channels_timeout"));
  if (!*channels) co_return std::unexpected(typed(channels->error()));
  rc::SessionDataChannels data = std::move(**channels);

  // 12-14. Handshake in the run's mode.
  auto secret = checker_handshake_secret(mode, device_id);
  if (!secret) co_return std::unexpected(secret.error());
  rc::HostHandshakeConfig config{ticket.session_id,
                                 ticket.controller_device_id,
                                 device_id,
                                 ticket.capabilities,
                                 rc::fresh_host_nonce(),
                                 identity->clone(),
                                 std::make_shared<CheckerSecretVerifier>(std::move(*secret)),
                                 mode == CheckerAuthMode::Manual ? std::make_shared<CheckerApproval>() : nullptr,
                                 domain::RemoteMode::RequestControl,
                                 rc::DtlsBinding{}};
  auto binding = services::session_dtls_binding(client, true);
  if (!binding) {
    // Not the connection the descriptions name: refused like any other handshake, with a
    // REJECT that reaches the controller before the run ends.
    auto context = rc::new_host_handshake_context(
        config.session_id, config.controller_fingerprint, config.host_fingerprint, config.host_identity.clone(),
        config.host_nonce.clone(), config.mode, config.capabilities, kHostHandshakeLimit);
    if (context) {
      rc::DataChannelHandshakeChannel control(*data.control);
      auto refusing = rc::refuse_host_handshake(*context, control, rc::kAuthenticationFailedReason);
      co_await std::move(refusing);
      auto sending = rc::close_when_sent(*data.control, kRejectSendLimit);
      co_await std::move(sending);
    }
    co_return std::unexpected(CheckerError::message(binding.error()));
  }
  config.dtls = *binding;
  auto shaken =
      co_await rc::run_host_handshake(std::move(config), kHostHandshakeLimit, *data.control, runtime.blocking_pool());
  if (!shaken) {
    // The REJECT must reach the controller before the run ends and takes the connection with it.
    auto sending = rc::close_when_sent(*data.control, kRejectSendLimit);
    co_await std::move(sending);
    co_return std::unexpected(typed(shaken.error()));
  }

  // Second half: video and verdict.
  auto video = co_await run_host_video_check(&runtime, ticket.session_id, &client);
  if (!video) co_return video;  // the client goes unclosed: "client_handle_dropped"
  if (auto p = print_line("PASS mode=" + std::string(to_string(mode)) + " role=host"); !p) co_return p;
  co_await close_signaling_after_verdict(std::move(client), log());
  co_return CheckerResult<>{};
}

}  // namespace velmar::pellock
