// A host session asked for by a controller on a standard stack (libwebrtc, in a Node process of
// its own) that speaks the handshake as the protocol gives it and takes nothing but the host's
// answer after its PROVE: the person at the host takes most of the card's 60 s, and the session
// comes up. The controller's signaling and handshake are ours, over its channels.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "services/connection_approval.hpp"
#include "services/host_listener.hpp"
#include "support/json.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_app.hpp"
#include "testing/relayed_channel.hpp"
#include "testing/session_host.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using namespace velmar::testing;
using support::Awaitable;

// The standard controller behind the signaling client's peer interface: its offer and states
// come from the Node process, the answer goes to it.
class StandardController final : public rc::SignalingPeer {
 public:
  explicit StandardController(std::filesystem::path dir) : dir_(std::move(dir)) {
    const std::filesystem::path source = VELMAR_SOURCE_DIR;
    ::mkfifo((dir_ / "send").c_str(), 0600);
    fifo_ = ::open((dir_ / "send").c_str(), O_RDWR);  // never waits for the reader
    peer_ = ChildProcess::spawn(node(), {(source / "tests/services/standard_controller.mjs").string(),
                                         (source / "bench/webrtc-anchor").string(), dir_.string()});
    for (auto label : {rc::kControlChannelLabel, rc::kClipboardChannelLabel, rc::kFileChannelLabel})
      channels_.push_back(
          std::make_shared<RelayedChannel>(std::string(label), label == rc::kControlChannelLabel ? fifo_ : -1));
    reader_ = std::thread([this] { read(); });
  }
  ~StandardController() override {
    stop_ = true;
    if (peer_) peer_->kill_and_wait();
    if (reader_.joinable()) reader_.join();
    if (fifo_ >= 0) ::close(fifo_);
  }
  static std::string node() {
    for (const char* d : {"/usr/bin", "/usr/local/bin"})
      if (::access((std::string(d) + "/node").c_str(), X_OK) == 0) return std::string(d) + "/node";
    return "node";
  }

  // What the peer refused on remote-control, if anything.
  std::string refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The binding of the connection as its two descriptions name it.
  std::optional<rc::DtlsBinding> binding() const {
    const auto own = rc::sdp_sha256_fingerprint(offer_);
    const auto host = rc::sdp_sha256_fingerprint(answer_);
    if (!own || !host) return std::nullopt;
    return rc::dtls_binding(false, *own, *host);
  }

  rc::SignalingRole role() const override { return rc::SignalingRole::Controller; }
  bool relay_only() const override { return false; }
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_offer() override {
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / "offer.sdp"); ++i) co_await support::sleep_for(20ms);
    offer_ = read_text_file(dir_ / "offer.sdp");
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_offer(std::string) override {
    co_return std::unexpected(rc::TransportSignalingError::offer_requires_host());
  }
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_answer() override {
    co_return std::unexpected(rc::TransportSignalingError::answer_requires_host());
  }
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_answer(std::string sdp) override {
    answer_ = sdp;
    std::ofstream(dir_ / "answer.tmp") << sdp;
    std::filesystem::rename(dir_ / "answer.tmp", dir_ / "answer.sdp");
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  Awaitable<std::expected<void, rc::TransportError>> add_remote_candidate(std::string, std::optional<std::string>,
                                                                          std::optional<std::uint32_t>) override {
    co_return std::expected<void, rc::TransportError>{};  // the answer carries the host's candidates
  }
  Awaitable<std::expected<void, rc::TransportError>> wait_ice_gathering_complete() override {
    co_return std::expected<void, rc::TransportError>{};
  }
  Awaitable<std::expected<std::string, rc::TransportError>> local_description_sdp() override {
    if (offer_.empty()) co_return std::unexpected(rc::TransportError::web_rtc("本地 SDP 尚未设置"));
    co_return offer_;
  }
  Awaitable<std::expected<void, rc::TransportError>> close() override {
    if (peer_) peer_->kill_and_wait();
    co_return std::expected<void, rc::TransportError>{};
  }
  std::optional<rc::LocalCandidateItem> try_next_local_candidate() override { return std::nullopt; }
  Awaitable<std::optional<rc::PeerConnectionState>> next_connection_state() override {
    co_return co_await states_.receive();
  }
  Awaitable<std::optional<rc::DataChannelPtr>> next_incoming_data_channel() override { co_return std::nullopt; }
  std::vector<rc::DataChannelPtr> own_data_channels() const override { return {channels_.begin(), channels_.end()}; }
  Awaitable<std::optional<std::shared_ptr<rc::VideoTrackBinding>>> next_remote_track() override {
    co_return co_await tracks_.receive();
  }
  std::optional<rc::HostVideoTrackInfo> local_video_track() const override { return std::nullopt; }
  std::shared_ptr<rc::RtpPacketWriter> video_writer() const override { return nullptr; }
  std::shared_ptr<rc::VideoFeedback> video_feedback() const override { return nullptr; }

 private:
  void read() {
    while (!stop_) {
      auto line = peer_->read_line(200ms);
      if (!line) continue;
      auto told = support::parse_json_strict(*line);
      if (!told || !told->is_object()) continue;
      if (told->contains("open"))
        for (auto& channel : channels_) channel->opened();
      if (told->contains("text")) channels_[0]->received((*told)["text"].get<std::string>());
      if (told->contains("refused")) {
        std::lock_guard lock(mutex_);
        refused_ = (*told)["refused"].get<std::string>();
      }
      if (told->contains("closed") || told->contains("refused")) channels_[0]->end();
      if (told->contains("state")) {
        const std::string s = (*told)["state"].get<std::string>();
        if (s == "connecting") states_.push(rc::PeerConnectionState::Connecting);
        if (s == "connected") states_.push(rc::PeerConnectionState::Connected);
        if (s == "disconnected") states_.push(rc::PeerConnectionState::Disconnected);
        if (s == "failed") states_.push(rc::PeerConnectionState::Failed);
        if (s == "closed") states_.push(rc::PeerConnectionState::Closed);
      }
    }
  }

  std::filesystem::path dir_;
  int fifo_ = -1;
  std::unique_ptr<ChildProcess> peer_;
  std::vector<std::shared_ptr<RelayedChannel>> channels_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string refused_;
  std::string offer_, answer_;
  support::UnboundedQueue<rc::PeerConnectionState> states_;
  support::UnboundedQueue<std::shared_ptr<rc::VideoTrackBinding>> tracks_;
};

TEST(StandardControllerSession, AManualApprovalGivenLateInTheCardStartsTheSession) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  if (!std::filesystem::exists(std::filesystem::path(VELMAR_SOURCE_DIR) /
                               "bench/webrtc-anchor/node_modules/@roamhq/wrtc-linux-x64/wrtc.node"))
    GTEST_SKIP() << "@roamhq/wrtc is not installed (cd bench/webrtc-anchor && npm ci)";
  Hosting h;
  RecordingApp shell;
  auto approvals = std::make_shared<ConnectionApprovalService>(shell, &h.rt.blocking_pool());
  auto inputs = h.inputs();
  inputs.approval = approvals;
  HostListenerTask listener(h.rt.executor(), std::move(inputs));
  TempDir dir;
  support::Runtime controller_rt{2};
  std::shared_ptr<StandardController> peer;  // goes before the run time its queues wait on

  auto ticket = controller_rt.block_on(
      resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(), domain::RemoteMode::RequestControl));
  ASSERT_TRUE(ticket) << ticket.error();
  rc::SignalingClientSeams seams;
  seams.peer_factory = [&](rc::WebRtcTransportConfig,
                           rc::SignalingRole) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
    peer = std::make_shared<StandardController>(dir.path());
    co_return peer;
  };
  auto signaling = controller_rt.block_on(rc::connect_signaling(
      rc::signaling_connect_options(ticket->signaling_endpoint, ticket->session_id, rc::SignalingRole::Controller,
                                    ticket->bearer_token, ticket->transport),
      seams));
  ASSERT_TRUE(signaling) << display_message(signaling.error());
  auto data = controller_rt.block_on(support::with_timeout(60s, signaling->take_data_channels()));
  ASSERT_TRUE(data && *data) << "no data channels";
  const auto binding = peer->binding();
  ASSERT_TRUE(binding);

  const auto key = controller_key();
  rc::ControllerHandshakeConfig config{ticket->session_id,
                                       key.clone(),
                                       key.device_id(),
                                       ticket->host_device_id,
                                       domain::parse_device_public_key(ticket->host_public_key).value(),
                                       ticket->nonce.clone(),
                                       rc::manual_approval_secret(),
                                       ticket->capabilities,
                                       ticket->mode,
                                       true,
                                       rc::controller_handshake_time_limit(true),
                                       *binding};
  auto control = (**data).control;
  auto shaking = support::spawn(controller_rt.executor(), rc::run_controller_handshake(std::move(config), *control));

  // The card is up; the person reads it for most of its 60 s (a real wait: the silence limits
  // count real time), and then approves.
  ASSERT_TRUE(eventually([&] { return approvals->pending_requests().value().size() == 1; }, 60s))
      << "no card; the peer refused " << peer->refused() << "\n"
      << h.capture.sink().lines(spdlog::level::info);
  std::this_thread::sleep_for(55s);
  ASSERT_EQ(approvals->pending_requests().value().size(), 1u)
      << "the card went; the peer refused " << peer->refused() << "\n"
      << h.capture.sink().lines(spdlog::level::info);
  ASSERT_TRUE(approvals->respond(ticket->session_id, true));
  auto shaken = controller_rt.block_on(support::with_timeout(30s, shaking.join()));
  ASSERT_TRUE(shaken && *shaken) << "the handshake did not end";
  EXPECT_TRUE(**shaken) << display_message((**shaken).error()) << "; the peer refused " << peer->refused();
  EXPECT_EQ(peer->refused(), "");
  // The host's session came up: its DECISION reaches the controller.
  bool decision = false;
  while (!decision) {
    auto ev = controller_rt.block_on(support::with_timeout(30s, control->next_event()));
    if (!ev || !*ev) break;
    if ((*ev)->kind == rc::DataChannelEvent::Kind::Message)
      decision = std::string((*ev)->payload.begin(), (*ev)->payload.end()).find("\"DECISION\"") != std::string::npos;
  }
  EXPECT_TRUE(decision) << h.capture.sink().lines(spdlog::level::info);
  (void)controller_rt.block_on(support::with_timeout(20s, signaling->close("test_done")));
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

}  // namespace
}  // namespace velmar::services
