// A host session asked for by a controller on a standard stack (libwebrtc, in a Node process of
// its own) that speaks the handshake as the protocol gives it and takes nothing but the host's
// answer after its PROVE: the person at the host takes most of the card's 60 s, and the session
// comes up. The controller's signaling and handshake are ours, over its channels.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "services/connection_approval.hpp"
#include "services/host_listener.hpp"
#include "support/json.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/eventually.hpp"
#include "testing/node_peer.hpp"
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
  // node_ is declared last and so is built after the other members. The channels are made in the
  // body because the control channel needs node_.fifo(); the other two get -1 and have no way to
  // send to the Node process.
  explicit StandardController(const std::filesystem::path& dir) : node_(dir, "tests/services/standard_controller.mjs") {
    for (auto label : {rc::kControlChannelLabel, rc::kClipboardChannelLabel, rc::kFileChannelLabel})
      channels_.push_back(
          std::make_shared<RelayedChannel>(std::string(label), label == rc::kControlChannelLabel ? node_.fifo() : -1));
    // Listening starts once channels_ is full: take() indexes channels_[0] and would find nothing
    // there if a line came in earlier.
    node_.listen([this](const support::Json& told) { take(told); });
  }

  // What the peer refused on remote-control, if anything.
  std::string refused() {
    // take() writes the text while the Node process is being listened to and the test reads it
    // from its own thread, so a copy is made under the lock.
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The binding of the connection as its two descriptions name it.
  std::optional<rc::DtlsBinding> binding() const {
    // The offer is the controller's own description and the answer the host's, so both must have
    // passed through this peer first. The false goes with the controller's side; StandardHost
    // passes true, with its answer as its own.
    const auto own = rc::sdp_sha256_fingerprint(offer_);
    const auto host = rc::sdp_sha256_fingerprint(answer_);
    if (!own || !host) return std::nullopt;
    return rc::dtls_binding(false, *own, *host);
  }

  rc::SignalingRole role() const override { return rc::SignalingRole::Controller; }
  bool relay_only() const override { return false; }
  // Makes no offer itself: it waits for the one the Node process leaves as offer.sdp and keeps it
  // for local_description_sdp() and binding().
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_offer() override {
    offer_ = co_await node_.taken("offer.sdp");
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  // A controller only offers, so the two host steps, taking an offer and making an answer, are
  // refused with an error.
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_offer(std::string) override {
    co_return std::unexpected(rc::TransportSignalingError::offer_requires_host());
  }
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_answer() override {
    co_return std::unexpected(rc::TransportSignalingError::answer_requires_host());
  }
  // Keeps a copy for binding() before handing the answer to the Node process, which holds the real
  // connection.
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_answer(std::string sdp) override {
    answer_ = sdp;
    node_.put("answer.sdp", sdp);
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  Awaitable<std::expected<void, rc::TransportError>> add_remote_candidate(std::string, std::optional<std::string>,
                                                                          std::optional<std::uint32_t>) override {
    co_return std::expected<void, rc::TransportError>{};  // the answer carries the host's candidates
  }
  // Nothing is gathered on this side, so there is nothing to wait for, and
  // try_next_local_candidate() has none to give.
  Awaitable<std::expected<void, rc::TransportError>> wait_ice_gathering_complete() override {
    co_return std::expected<void, rc::TransportError>{};
  }
  // An empty offer_ means create_local_offer() has not finished; that is reported as an error, not
  // sent on as an empty description.
  Awaitable<std::expected<std::string, rc::TransportError>> local_description_sdp() override {
    if (offer_.empty()) co_return std::unexpected(rc::TransportError::web_rtc("本地 SDP 尚未设置"));
    co_return offer_;
  }
  Awaitable<std::expected<void, rc::TransportError>> close() override {
    node_.kill();
    co_return std::expected<void, rc::TransportError>{};
  }
  std::optional<rc::LocalCandidateItem> try_next_local_candidate() override { return std::nullopt; }
  // Waits for the states that take() queues, in the order the Node process told them.
  Awaitable<std::optional<rc::PeerConnectionState>> next_connection_state() override {
    co_return co_await states_.receive();
  }
  // The controller's side owns its channels: they are given out through own_data_channels(), so
  // none ever counts as incoming. StandardHost does the reverse.
  Awaitable<std::optional<rc::DataChannelPtr>> next_incoming_data_channel() override { co_return std::nullopt; }
  std::vector<rc::DataChannelPtr> own_data_channels() const override { return {channels_.begin(), channels_.end()}; }
  // Nothing in this class pushes to tracks_, so no video track is ever delivered.
  Awaitable<std::optional<std::shared_ptr<rc::VideoTrackBinding>>> next_remote_track() override {
    co_return co_await tracks_.receive();
  }
  std::optional<rc::HostVideoTrackInfo> local_video_track() const override { return std::nullopt; }
  std::shared_ptr<rc::RtpPacketWriter> video_writer() const override { return nullptr; }
  std::shared_ptr<rc::VideoFeedback> video_feedback() const override { return nullptr; }

 private:
  // Turns one line from the Node process into channel events and states. The keys are tested one
  // by one, not as alternatives, so a single line may carry several of them.
  void take(const support::Json& told) {
    // One "open" stands for all three channels here; StandardHost gets a label and opens them
    // singly.
    if (told.contains("open"))
      for (auto& channel : channels_) channel->opened();
    if (told.contains("text")) channels_[0]->received(told["text"].get<std::string>());
    // The reason is stored before the control channel is ended below, so whoever sees the channel
    // end can already read it through refused().
    if (told.contains("refused")) {
      std::lock_guard lock(mutex_);
      refused_ = told["refused"].get<std::string>();
    }
    if (told.contains("closed") || told.contains("refused")) channels_[0]->end();
    if (auto state = NodePeer::state(told)) states_.push(*state);
  }

  // In the order of the constructor's labels: index 0 is the control channel, the one that carries
  // text both ways.
  std::vector<std::shared_ptr<RelayedChannel>> channels_;
  std::mutex mutex_;
  std::string refused_;
  std::string offer_, answer_;
  support::UnboundedQueue<rc::PeerConnectionState> states_;
  support::UnboundedQueue<std::shared_ptr<rc::VideoTrackBinding>> tracks_;
  NodePeer node_;  // last: its reader goes before what it hands lines to
};

// Runs the host's listener on one runtime and the controller on another, with this thread as the
// person who approves. The controller resolves a ticket, connects, starts its handshake and waits;
// after 55 s the card is approved, and the test then looks for the host's DECISION. It takes about
// a minute of real time.
TEST(StandardControllerSession, AManualApprovalGivenLateInTheCardStartsTheSession) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  if (!NodePeer::available()) GTEST_SKIP() << "@roamhq/wrtc is not installed (cd bench/webrtc-anchor && npm ci)";
  Hosting h;
  RecordingApp shell;
  auto approvals = std::make_shared<ConnectionApprovalService>(shell, &h.rt.blocking_pool());
  auto inputs = h.inputs();
  // Has to be set before the inputs are moved into the listener. The test keeps its own reference,
  // through which it later sees and answers the card.
  inputs.approval = approvals;
  HostListenerTask listener(h.rt.executor(), std::move(inputs));
  TempDir dir;
  support::Runtime controller_rt{2};
  std::shared_ptr<StandardController> peer;  // goes before the run time its queues wait on

  auto ticket = controller_rt.block_on(
      resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(), domain::RemoteMode::RequestControl));
  ASSERT_TRUE(ticket) << ticket.error();
  rc::SignalingClientSeams seams;
  // Puts the standard controller in place of the client's own peer. The outer `peer` keeps hold of
  // it, as binding() and refused() are not part of the peer interface.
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
  // Two layers: the outer one is empty when 60 s run out, the inner one when the signaling gives
  // no channels. Both are checked before `**data` is read.
  auto data = controller_rt.block_on(support::with_timeout(60s, signaling->take_data_channels()));
  ASSERT_TRUE(data && *data) << "no data channels";
  // Read only now, because the binding needs the offer and the answer, and both have been
  // exchanged once the channels are there.
  const auto binding = peer->binding();
  ASSERT_TRUE(binding);

  const auto key = controller_key();
  // The host's identity and the nonce come from the ticket, the binding from the descriptions
  // actually exchanged. The key is cloned, so `key` can still give its device id.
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
  // Spawned, not awaited, since it cannot finish until this thread approves the card. It works on
  // `*control` by reference, so `control` has to outlive it.
  auto shaking = support::spawn(controller_rt.executor(), rc::run_controller_handshake(std::move(config), *control));

  // The card is up; the person reads it for most of its 60 s (a real wait: the silence limits
  // count real time), and then approves.
  ASSERT_TRUE(eventually([&] { return approvals->pending_requests().value().size() == 1; }, 60s))
      << "no card; the peer refused " << peer->refused() << "\n"
      << h.capture.sink().lines(spdlog::level::info);
  // Leaves 5 s of the card's 60 for the check and the answer below; a longer sleep risks the card
  // expiring first.
  std::this_thread::sleep_for(55s);
  ASSERT_EQ(approvals->pending_requests().value().size(), 1u)
      << "the card went; the peer refused " << peer->refused() << "\n"
      << h.capture.sink().lines(spdlog::level::info);
  ASSERT_TRUE(approvals->respond(ticket->session_id, true));
  // Three layers: the 30 s limit, the task's join and the handshake's own result. The first two
  // are asserted so that `**shaken` can be read.
  auto shaken = controller_rt.block_on(support::with_timeout(30s, shaking.join()));
  ASSERT_TRUE(shaken && *shaken) << "the handshake did not end";
  EXPECT_TRUE(**shaken) << display_message((**shaken).error()) << "; the peer refused " << peer->refused();
  EXPECT_EQ(peer->refused(), "");
  // The host's session came up: its DECISION reaches the controller.
  bool decision = false;
  // Reads past other messages and events until the DECISION comes. Each wait has its own 30 s, and
  // a timeout or the end of the channel leaves `decision` false. The quotes are part of the
  // search, so a longer word that merely contains DECISION does not match.
  while (!decision) {
    auto ev = controller_rt.block_on(support::with_timeout(30s, control->next_event()));
    if (!ev || !*ev) break;
    if ((*ev)->kind == rc::DataChannelEvent::Kind::Message)
      decision = std::string((*ev)->payload.begin(), (*ev)->payload.end()).find("\"DECISION\"") != std::string::npos;
  }
  EXPECT_TRUE(decision) << h.capture.sink().lines(spdlog::level::info);
  (void)controller_rt.block_on(support::with_timeout(20s, signaling->close("test_done")));
  // The listener lives on the host's runtime and is stopped there, within 10 s, before the locals
  // it uses are destroyed.
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

}  // namespace
}  // namespace velmar::services
