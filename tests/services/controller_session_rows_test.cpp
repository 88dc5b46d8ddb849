// The controller start against a scripted host over the local rendezvous server and the
// real signaling hub on 127.0.0.1 (real WebRTC pinned to loopback): the host gets its ticket,
// joins signaling and takes its channels like a real one, then keeps silent, refuses the
// password, completes the handshake without ever describing its display, or only joins
// signaling while the controller's own peer never comes up; and a real host for a controller
// peer without a file channel. The reason the
// controller closes with is read where the hub delivers it: at the host's signaling client.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/controller_session_start.hpp"
#include "services/session_binding.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "testing/delegating_peer.hpp"
#include "testing/session_host.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using namespace velmar::testing;
using support::Awaitable;

enum class Script { Silent, RejectPassword, NoDisplayInfo, JoinOnly, RealHost };

// The controller's real WebRTC peer, reshaped: it never reports the connection as up (the
// data channels never become ready), or it hands over no file channel.
enum class Shape { Real, NeverConnected, NoFileChannel };
class ShapedPeer final : public DelegatingPeer {
 public:
  ShapedPeer(rc::SignalingPeerPtr peer, Shape shape) : DelegatingPeer(std::move(peer)), shape_(shape) {}
  Awaitable<std::optional<rc::PeerConnectionState>> next_connection_state() override {
    for (;;) {
      auto state = co_await peer_->next_connection_state();
      if (shape_ != Shape::NeverConnected || state != rc::PeerConnectionState::Connected) co_return state;
    }
  }
  std::vector<rc::DataChannelPtr> own_data_channels() const override {
    auto own = peer_->own_data_channels();
    if (shape_ == Shape::NoFileChannel && own.size() > 2) own.resize(2);
    return own;
  }

 private:
  Shape shape_;
};

// The host's side of one session; ends when signaling does. `heard` is set once the
// controller's HELLO (or, with NoDisplayInfo, the whole handshake) is through.
Awaitable<std::string> scripted_host(Hosting& h, Script script, std::atomic<bool>& heard) {
  auto in = h.inputs();
  auto listening = rc::host_listen_once(*in.listen);
  auto outcome = co_await std::move(listening);
  if (!std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome)) co_return "host: no ticket";
  auto ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome));
  rc::WebRtcTransportConfig transport = ticket.transport;
  rc::apply_bind_address_override(transport, kLoopback);
  auto connecting = rc::connect_signaling(rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id,
                                                                        rc::SignalingRole::Host, ticket.bearer_token,
                                                                        std::move(transport)));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return "host signaling: " + display_message(connected.error());
  rc::SignalingClient client = std::move(*connected);
  if (script == Script::JoinOnly) {
    heard = true;
    auto ending = client.await_signaling_task();
    (void)co_await std::move(ending);
    co_return "";
  }
  auto taking = client.take_data_channels();
  auto channels = co_await std::move(taking);
  if (!channels) co_return "host channels: " + display_message(channels.error());
  rc::DataChannel& control = *channels->control;
  if (script == Script::NoDisplayInfo) {
    auto context =
        rc::new_host_handshake_context(ticket.session_id, ticket.controller_device_id, ticket.host_device_id,
                                       h.key->clone(), rc::fresh_host_nonce(), ticket.mode, ticket.capabilities);
    if (!context) co_return "host context: " + rc::display_message(context.error());
    auto binding = services::session_dtls_binding(client, true);
    if (!binding) co_return "host binding: " + binding.error();
    context->dtls = *binding;
    rc::DataChannelHandshakeChannel channel(control);
    auto shaking =
        rc::run_host_handshake(*context, channel, std::make_shared<TwoSecrets>(), nullptr, h.rt.blocking_pool());
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return "host handshake: " + rc::display_message(shaken.error());
  } else {
    for (;;) {  // the HELLO
      auto reading = control.next_event();
      auto event = co_await std::move(reading);
      if (!event) co_return "host: control channel ended";
      if (event->kind == rc::DataChannelEvent::Kind::Message) break;
    }
    if (script == Script::RejectPassword) {
      auto reject = rc::serialize_handshake_message(rc::Reject{ticket.session_id, 1, "invalid_one_time_password"});
      auto sending = control.send_text(std::string(reject.value().view()));
      (void)co_await std::move(sending);
    }
  }
  heard = true;
  auto ending = client.await_signaling_task();
  (void)co_await std::move(ending);
  co_return "";
}

// The controller's identity and the start's context against the host's rendezvous server.
struct ControllerSide {
  explicit ControllerSide(Hosting& h) {
    protector = platform::make_key_file_secret_protector(keys.path());
    rc::DeviceIdentitySources sources;
    sources.protector = protector.get();
    sources.environment = &kLoopback;
    identity = std::make_shared<const rc::DeviceIdentity>(rc::load_or_create_device_identity(*app.db, sources).value());
    auto url = domain::parse_rendezvous_endpoint(
        "http://127.0.0.1:" + std::to_string(h.server->port()) + "/v1/rendezvous/resolve", 10, 0);
    context.emplace(rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(10, 0).value()});
    context->app = std::make_shared<RecordingEvents>();
    context->store = store;
    context->identity = identity;
    context->protector = protector.get();
    context->frames = std::make_shared<rc::VideoFrameStore>();
    context->runtime = &rt;
    context->wall_clock = &h.server->clock();
    context->environment = &kLoopback;
  }

  TempDir keys;
  AppDb app;
  std::unique_ptr<platform::SecretProtector> protector;
  rc::SharedDeviceIdentity identity;
  rc::RemoteSessionStateStore store;
  support::Runtime rt{2};
  std::optional<ControllerLauncherContext> context;
};

ControllerCredential credential(ControllerCredential::Kind kind) {
  if (kind == ControllerCredential::Kind::ManualApproval) return ControllerCredential::manual_approval();
  const std::string_view s = TwoSecrets::kOneTime;
  return ControllerCredential::one_time_code(support::SecretBuffer(std::vector<std::uint8_t>(s.begin(), s.end())));
}

std::vector<std::string> closes_received(Hosting& h) {
  std::vector<std::string> closes;
  for (const auto& t : h.capture.sink().texts("velmar_lib::remote_control::signaling_client"))
    if (t.starts_with("远端信令发送 CLOSE")) closes.push_back(t);
  return closes;
}

bool logged(Hosting& h, std::string_view target, std::string_view text) {
  const auto texts = h.capture.sink().texts(target);
  return std::ranges::find(texts, text) != texts.end();
}

TEST(ControllerSessionStartRows, ScriptedHostsEndTheStartWithTheirTextAndCloseReason) {
  using Kind = ControllerCredential::Kind;
  struct Row {
    const char* name;
    Script script;
    Kind credential;
    std::optional<std::chrono::seconds> limit;  // virtual: the start must still run just before it
    bool drop = false;                          // the start is dropped once the host has heard the HELLO
    std::string result;                         // the error's code, else its text
    std::string close_reason;                   // empty: none expected
    Shape shape = Shape::Real;
  };
  const Row rows[] = {
      {"manual approval, silent host", Script::Silent, Kind::ManualApproval, 75s, false, "REMOTE_APPROVAL_TIMEOUT",
       "controller_handshake_failed"},
      {"password, silent host", Script::Silent, Kind::OneTimeCode, 30s, false,
       "启动远程会话失败: 握手执行超时，未收到被控端响应；请确认被控端保持在线并检查双方网络",
       "controller_handshake_failed"},
      {"dropped start", Script::Silent, Kind::OneTimeCode, 5s, true, "dropped", "client_handle_dropped"},
      {"password refused", Script::RejectPassword, Kind::OneTimeCode, std::nullopt, false, "REMOTE_PASSWORD_INVALID",
       "controller_handshake_failed"},
      {"no display info", Script::NoDisplayInfo, Kind::OneTimeCode, std::nullopt, false,
       "启动远程会话失败: 等待远端视频轨道超时，请确认被控端已接受请求并保持在线", "video_track_timeout"},
      {"channels never ready", Script::JoinOnly, Kind::OneTimeCode, std::nullopt, false,
       "启动远程会话失败: 控制端 WebRTC DataChannel 就绪 超时，已取消本次请求", "channel_setup_failed",
       Shape::NeverConnected},
      {"no file channel", Script::RealHost, Kind::OneTimeCode, std::nullopt, false, "started", "",
       Shape::NoFileChannel},
  };
  const bool display = has_display();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.script == Script::RealHost && !display) continue;  // the real host captures the X display
    Hosting h;
    ControllerSide a(h);
    std::atomic<bool> heard{false};
    if (row.script != Script::RealHost) {
      a.context->limits.display_info = 200ms;
      a.context->limits.video_track = 500ms;
    }
    if (row.shape == Shape::NeverConnected) a.context->limits.data_channels = 1s;
    a.context->file_transfer.registry = std::make_shared<file_transfer::FileTransferSessionRegistry>();
    if (row.shape != Shape::Real)
      // The controller's peer is made once the host has joined, so the host is there to
      // receive the controller's CLOSE.
      a.context->signaling_seams.peer_factory =
          [&heard, shape = row.shape](
              rc::WebRtcTransportConfig config,
              rc::SignalingRole role) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
        while (shape == Shape::NeverConnected && !heard) co_await support::sleep_for(10ms);
        auto made = co_await rc::create_webrtc_signaling_peer(std::move(config), role);
        if (!made) co_return made;
        co_return std::make_shared<ShapedPeer>(std::move(*made), shape);
      };
    std::optional<support::VirtualTime> vt;
    if (row.limit) vt.emplace();

    std::optional<HostListenerTask> listener;
    std::future<std::string> hosting;
    if (row.script == Script::RealHost) {
      listener.emplace(h.rt.executor(), h.inputs());
      hosting = std::async(std::launch::deferred, [] { return std::string(); });
    } else {
      hosting = std::async(std::launch::async, [&] { return h.rt.block_on(scripted_host(h, row.script, heard)); });
    }
    ControllerStartRequest request;
    request.credential = credential(row.credential);
    request.device_code = h.device_code();
    request.mode = 1;
    std::atomic<bool> done{false};
    auto starting = std::async(std::launch::async, [&]() -> std::string {
      auto r = a.rt.block_on([](ControllerStartRequest r, const ControllerLauncherContext& c, bool drop,
                                const std::atomic<bool>& heard) -> Awaitable<std::string> {
        auto start = start_controller_session(std::move(r), c);
        if (drop) {
          // Dropped once the host has the HELLO, however long the connection took to get there.
          using namespace support::asio::experimental::awaitable_operators;
          auto until_heard = [](const std::atomic<bool>& h) -> Awaitable<void> {
            while (!h) co_await support::sleep_for(1ms);
          };
          auto ended = co_await (std::move(start) || until_heard(heard));
          co_return ended.index() == 0 ? std::string("finished") : std::string("dropped");
        }
        auto started = co_await std::move(start);
        if (started) {
          // The session runs without a file channel for the file commands; then it ends.
          auto finding = c.file_transfer.registry->find_file_transfer_session(started->snapshot.session_id);
          auto found = co_await std::move(finding);
          auto stopping = started->handle.stop("test_done");
          (void)co_await std::move(stopping);
          co_return found ? std::string("started with a file channel") : std::string("started");
        }
        const auto code = started.error().code();
        co_return code == "SESSION_START_FAILED" ? display_message(started.error()) : std::string(code);
      }(std::move(request), *a.context, row.drop, heard));
      done = true;
      return r;
    });

    if (vt) {
      // Virtual time moves with real time until the host has the HELLO, then in steps of a
      // second: the start runs just before its limit and ends just after it.
      for (int i = 0; i < 20000 && !heard && !done; ++i) {
        vt->advance(1ms);
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(heard.load());
      for (auto t = 0s; t < *row.limit - 1s; t += 1s) {
        vt->advance(1s);
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(100ms);
      // (The drop came with the HELLO.)
      if (!row.drop) {
        EXPECT_FALSE(done.load()) << "ended before its limit";
      }
      for (int i = 0; i < 20000 && !done; ++i) {
        vt->advance(i < 4 ? 1s : 1ms);
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(starting.get(), row.result);
    EXPECT_EQ(hosting.get(), "");
    if (listener) {
      EXPECT_TRUE(h.rt.block_on(listener->stop(10s)));
    }
    const auto closes = closes_received(h);
    if (!row.close_reason.empty()) {
      EXPECT_NE(std::ranges::find(closes, "远端信令发送 CLOSE: reason=" + row.close_reason), closes.end())
          << (closes.empty() ? std::string("no CLOSE") : closes.front());
    }
    if (row.script == Script::NoDisplayInfo) {
      EXPECT_TRUE(logged(h, "velmar_lib::remote_control::channel_runtime",
                         "remote controller display info delayed; using fallback size=1920x1080"));
      EXPECT_TRUE(logged(h, "velmar_lib::services::remote_session",
                         "远程连接阶段: role=controller stage=display_info_ready size=1920x1080"));
    }
  }
}

}  // namespace
}  // namespace velmar::services
