// Our controller asking a host whose peer connection is a standard stack (libwebrtc, in a Node
// process of its own, with no media of its own) for manual approval: such a host sends nothing
// while its person reads the card, nor in an idle session without video afterwards, and the
// controller keeps the connection through both. The host's signaling and handshake are ours,
// over the peer's channels; they send nothing on the connection either.

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "remote_control/handshake/host_handshake.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/eventually.hpp"
#include "testing/node_peer.hpp"
#include "testing/relayed_channel.hpp"
#include "testing/session_host.hpp"
#include "testing/signaling_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using namespace velmar::testing;
using support::Awaitable;

// The standard host behind the signaling client's peer interface: the offer goes to the Node
// process, its answer, states and channels come from it.
class StandardHost final : public rc::SignalingPeer {
 public:
  // Each channel goes into two places: channels_, where take() finds it by label, and incoming_,
  // from which the signaling client receives it. They are queued before they are open; the Node
  // process reports each opening later. Listening starts last, when all three exist.
  explicit StandardHost(const std::filesystem::path& dir) : node_(dir, "tests/services/standard_host.mjs") {
    for (auto label : {rc::kControlChannelLabel, rc::kClipboardChannelLabel, rc::kFileChannelLabel}) {
      auto channel =
          std::make_shared<RelayedChannel>(std::string(label), label == rc::kControlChannelLabel ? node_.fifo() : -1);
      channels_.push_back(channel);
      incoming_.push(channel);
    }
    node_.listen([this](const support::Json& told) { take(told); });
  }

  // The binding of the connection as the host's two descriptions name it.
  std::optional<rc::DtlsBinding> binding() const {
    // From the host's side the answer is its own description and the offer the controller's, the
    // mirror image of StandardController::binding(). It yields nothing if either lacks a SHA-256
    // fingerprint.
    const auto own = rc::sdp_sha256_fingerprint(answer_);
    const auto controller = rc::sdp_sha256_fingerprint(offer_);
    if (!own || !controller) return std::nullopt;
    return rc::dtls_binding(true, *own, *controller);
  }
  // Index 0 by the constructor's label order. The test runs the host's handshake over this same
  // channel.
  std::shared_ptr<RelayedChannel> control() const { return channels_[0]; }

  rc::SignalingRole role() const override { return rc::SignalingRole::Host; }
  bool relay_only() const override { return false; }
  // A host only answers, so making an offer and taking an answer are refused.
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_offer() override {
    co_return std::unexpected(rc::TransportSignalingError::offer_requires_controller());
  }
  // Comes before create_local_answer(): the Node process needs offer.sdp to have something to
  // answer.
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_offer(std::string sdp) override {
    offer_ = sdp;
    node_.put("offer.sdp", sdp);
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  // Waits until the Node process has left answer.sdp, then keeps the text for
  // local_description_sdp() and binding().
  Awaitable<std::expected<void, rc::TransportSignalingError>> create_local_answer() override {
    answer_ = co_await node_.taken("answer.sdp");
    co_return std::expected<void, rc::TransportSignalingError>{};
  }
  Awaitable<std::expected<void, rc::TransportSignalingError>> apply_remote_answer(std::string) override {
    co_return std::unexpected(rc::TransportSignalingError::answer_requires_controller());
  }
  Awaitable<std::expected<void, rc::TransportError>> add_remote_candidate(std::string, std::optional<std::string>,
                                                                          std::optional<std::uint32_t>) override {
    co_return std::expected<void, rc::TransportError>{};  // the offer carries the controller's candidates
  }
  // Done at once: this side gathers nothing, and try_next_local_candidate() never has a candidate
  // to send.
  Awaitable<std::expected<void, rc::TransportError>> wait_ice_gathering_complete() override {
    co_return std::expected<void, rc::TransportError>{};
  }
  // Before the answer has been taken there is no description, and the caller gets an error instead
  // of an empty text.
  Awaitable<std::expected<std::string, rc::TransportError>> local_description_sdp() override {
    if (answer_.empty()) co_return std::unexpected(rc::TransportError::web_rtc("本地 SDP 尚未设置"));
    co_return answer_;
  }
  // Ends the peer by ending its process, since the real connection lives there.
  Awaitable<std::expected<void, rc::TransportError>> close() override {
    node_.kill();
    co_return std::expected<void, rc::TransportError>{};
  }
  std::optional<rc::LocalCandidateItem> try_next_local_candidate() override { return std::nullopt; }
  Awaitable<std::optional<rc::PeerConnectionState>> next_connection_state() override {
    co_return co_await states_.receive();
  }
  // Gives out the constructor's three channels, one for each call; nothing is queued after them.
  Awaitable<std::optional<rc::DataChannelPtr>> next_incoming_data_channel() override {
    co_return co_await incoming_.receive();
  }
  // Empty because the host's channels count as incoming; listing them here as well would offer the
  // same ones twice.
  std::vector<rc::DataChannelPtr> own_data_channels() const override { return {}; }
  // The peer has no media and nothing pushes to tracks_, so no track is ever delivered.
  Awaitable<std::optional<std::shared_ptr<rc::VideoTrackBinding>>> next_remote_track() override {
    co_return co_await tracks_.receive();
  }
  std::optional<rc::HostVideoTrackInfo> local_video_track() const override { return std::nullopt; }
  std::shared_ptr<rc::RtpPacketWriter> video_writer() const override { return nullptr; }
  std::shared_ptr<rc::VideoFeedback> video_feedback() const override { return nullptr; }

 private:
  // "open" and "closed" name a channel by label and touch only that one: closing the clipboard
  // channel, say, leaves control up. A label that matches none is passed over.
  void take(const support::Json& told) {
    if (told.contains("open"))
      for (auto& channel : channels_)
        if (channel->label() == told["open"].get<std::string>()) channel->opened();
    if (told.contains("closed"))
      for (auto& channel : channels_)
        if (channel->label() == told["closed"].get<std::string>()) channel->end();
    // Text comes without a label and is taken as the control channel's.
    if (told.contains("text")) channels_[0]->received(told["text"].get<std::string>());
    if (auto state = NodePeer::state(told)) states_.push(*state);
  }

  // Never changed after the constructor, so index 0 stays the control channel.
  std::vector<std::shared_ptr<RelayedChannel>> channels_;
  std::string offer_, answer_;
  support::UnboundedQueue<rc::PeerConnectionState> states_;
  support::UnboundedQueue<rc::DataChannelPtr> incoming_;
  support::UnboundedQueue<std::shared_ptr<rc::VideoTrackBinding>> tracks_;
  NodePeer node_;  // last: its reader goes before what it hands lines to
};

// The person at the host reads the card for `wait` (a real wait: the silence limits count real
// time), then approves.
class SlowApproval final : public rc::ConnectionApprovalCallback {
 public:
  // The wait has to stay below the card's 60 s for the approval to count; the test uses 55 s.
  explicit SlowApproval(std::chrono::seconds wait) : wait_(wait) {}
  Awaitable<bool> request_approval(std::string, std::string, domain::RemoteMode,
                                   std::vector<domain::RemoteCapability>) override {
    // Set before the wait, so it tells that approval was asked for even if the handshake gives up
    // meanwhile.
    shown = true;
    // Suspends the coroutine without holding a thread, so the host's runtime goes on serving the
    // connection during the wait.
    co_await support::sleep_for(wait_);
    co_return true;
  }
  // Atomic because the host's runtime sets it and the test's thread reads it.
  std::atomic<bool> shown{false};

 private:
  std::chrono::seconds wait_;
};

// Looks for `text` anywhere in the captured lines of the signaling client's logger alone; the same
// words from another logger do not count.
bool logged(support::ScopedLogCapture& capture, std::string_view text) {
  const auto lines = capture.sink().texts("velmar_lib::remote_control::signaling_client");
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Our controller runs on h.rt, the host's half on host_rt. The host listens for the ticket that
// the controller's request brings about, both sides connect, and the handshakes run against each
// other while the approval sleeps for 55 s. Then the session idles for 20 s and is closed from the
// controller's side. That is well over a minute of real time.
TEST(StandardHostSession, TheControllerKeepsAQuietHostThroughALongCardAndAnIdleSession) {
  if (!NodePeer::available()) GTEST_SKIP() << "@roamhq/wrtc is not installed (cd bench/webrtc-anchor && npm ci)";
  Hosting h;
  TempDir dir;
  support::Runtime host_rt{4};
  std::shared_ptr<StandardHost> peer;  // goes before the run times its queues wait on

  // On a thread of its own, because block_on() holds the caller and the host must be listening
  // while this thread resolves the device code. If the test returns early, the future's destructor
  // waits for this task, so `h` and `host_rt` are still there for it.
  auto listening = std::async(std::launch::async, [&] {
    return host_rt.block_on(rc::testing::listen_for_ticket(h.server->port(), h.key.get(), &h.server->clock(), 20s));
  });
  auto ticket = h.rt.block_on(
      resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(), domain::RemoteMode::RequestControl));
  ASSERT_TRUE(ticket) << ticket.error();
  // Each side gets its own ticket: this one has the host's endpoint and bearer token, `ticket` the
  // controller's.
  auto host_ticket = listening.get();

  rc::SignalingClientSeams seams;
  // Puts the standard host in place of the client's own peer and keeps it in `peer`, for binding()
  // and control() later.
  seams.peer_factory = [&](rc::WebRtcTransportConfig,
                           rc::SignalingRole) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
    peer = std::make_shared<StandardHost>(dir.path());
    co_return peer;
  };
  auto host_signaling = host_rt.block_on(rc::connect_signaling(
      rc::signaling_connect_options(host_ticket.signaling_endpoint, host_ticket.session_id, rc::SignalingRole::Host,
                                    host_ticket.bearer_token, host_ticket.transport),
      seams));
  ASSERT_TRUE(host_signaling) << display_message(host_signaling.error());
  // Has to wait alongside the controller's connect below: the host gets its channels only as that
  // side connects, so waiting here first would block the test.
  auto host_channels =
      std::async(std::launch::async, [&] { return host_rt.block_on(host_signaling->take_data_channels()); });

  auto link = h.rt.block_on(connect_as_controller(*ticket));
  ASSERT_TRUE(link) << link.error() << "\n" << h.capture.sink().lines(spdlog::level::info);
  auto hosted = host_channels.get();
  ASSERT_TRUE(hosted) << display_message(hosted.error());
  // The connect alone does not show that the control channel is open; the handshake needs it to
  // be.
  ASSERT_TRUE(h.rt.block_on(link->data.control->wait_open(30s)));
  const auto binding = peer->binding();
  ASSERT_TRUE(binding);

  // The host's half: the person takes 55 s of the card's 60.
  auto approval = std::make_shared<SlowApproval>(55s);
  // Made from the host's ticket and a fresh nonce, with the binding of the real connection.
  // `approval` is shared, not given away, so the test can look at it afterwards.
  rc::HostHandshakeConfig config{host_ticket.session_id,
                                 host_ticket.controller_device_id,
                                 host_ticket.host_device_id,
                                 host_ticket.capabilities,
                                 rc::fresh_host_nonce(),
                                 h.key->clone(),
                                 std::make_shared<TwoSecrets>(),
                                 approval,
                                 host_ticket.mode,
                                 *binding};
  auto host_control = peer->control();
  // Spawned so that both halves run at once: each waits for the other's messages. `host_control`
  // keeps the channel alive for the task, which gets it by reference.
  auto host_shaking = support::spawn(
      host_rt.executor(),
      rc::run_host_handshake(std::move(config), rc::kHostHandshakeTimeout, *host_control, host_rt.blocking_pool()));

  // Returns only after the person's 55 s, in which the host sends nothing.
  auto shaken = h.rt.block_on(controller_handshake(*ticket, link->signaling, *link->data.control, Access::Manual));
  // Shows that the handshake really went by way of the card and did not succeed without asking.
  EXPECT_TRUE(approval->shown);
  ASSERT_TRUE(shaken) << shaken.error() << "\n" << h.capture.sink().lines(spdlog::level::info);
  auto host_shaken = host_rt.block_on(support::with_timeout(30s, host_shaking.join()));
  // The limit, the join and the handshake's result, checked in that order, so none is read before
  // the one around it is known to hold.
  ASSERT_TRUE(host_shaken && *host_shaken && **host_shaken) << "the host's half did not succeed";

  // An idle session without video: nothing crosses the connection but what the controller's
  // keep-alive asks for, for longer than the silence limit.
  auto ended = h.rt.block_on(support::with_timeout(20s, link->signaling.await_signaling_task()));
  // Running out of time is the success here: a value would mean the signaling ended within the 20
  // s. Only the wait is given up; the signaling itself is closed below.
  EXPECT_FALSE(ended.has_value()) << "the controller's signaling ended: " << link->signaling.end_reason();
  // Backs up the check above from the log, which has to be free of the entry for a peer given up
  // as gone.
  EXPECT_FALSE(logged(h.capture, "stage=peer_gone")) << h.capture.sink().lines(spdlog::level::info);

  // Both parts count: the close returned within 20 s, and it returned success.
  auto closed = h.rt.block_on(support::with_timeout(20s, link->signaling.close("test_done")));
  EXPECT_TRUE(closed && *closed);
  // Nothing on the host's side asks for this end. Only the timing is checked, not the result the
  // task ended with.
  auto host_end = host_rt.block_on(support::with_timeout(20s, host_signaling->await_signaling_task()));
  EXPECT_TRUE(host_end.has_value()) << "the host's signaling did not end on the controller's CLOSE";
}

}  // namespace
}  // namespace velmar::services
