/*
 * Coroutines drive the real rendezvous client against a loopback server and turn its failures into
 * std::runtime_error. FakePeer answers the signaling interface without a network: descriptions are
 * only stored, and the second one starts connect(), which puts connection states into a queue for
 * next_connection_state() to hand out. Channels pass either through the peer's own list or through
 * its incoming queue, depending on the role. close() closes the peer's queues. The factory
 * functions at the end take the relay flag from the ICE policy of the config they are given.
 */
#pragma once
// Helpers for signaling client tests: a host and a controller that get their tickets from a
// rendezvous server on 127.0.0.1 (host listen, controller resolve), and a peer transport
// stand-in for the tests that run a session for minutes of virtual time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "support/async.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control::testing {

using namespace std::chrono_literals;

inline RendezvousClient rendezvous_client_for(unsigned short port, const std::string& route,
                                              std::uint64_t timeout_seconds) {
  auto url = domain::parse_rendezvous_endpoint("http://127.0.0.1:" + std::to_string(port) + route, timeout_seconds, 0);
  auto http = build_rendezvous_http_client(timeout_seconds, 0);
  if (!url || !http) throw std::runtime_error("rendezvous client set-up failed");
  return RendezvousClient{std::move(*url), std::move(*http)};
}

// The seed is the same byte 32 times, so one seed_byte gives the same key on each call, and tests
// that need distinct hosts must pass different bytes.
inline domain::DeviceSigningKey host_key(std::uint8_t seed_byte) {
  return std::move(domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, seed_byte)).value());
}

// Listens until a ticket comes (an idle answer is followed by the next listen), at most `limit`.
inline support::Awaitable<ValidatedRendezvousTicket> listen_for_ticket(unsigned short port,
                                                                       const domain::DeviceSigningKey* key,
                                                                       const support::WallClock* clock,
                                                                       std::chrono::seconds limit) {
  // Key and clock are kept as plain pointers across the waits below, so the caller must keep both
  // alive until this coroutine ends. The key is also read here and must not be null.
  HostListenContext host{rendezvous_client_for(port, "/v1/rendezvous/host/listen", 25),
                         HostListenIdentity{key, key->device_id(), key->public_key_text(), "测试主机", "linux"}, clock};
  // The limit runs on real steady time, not on the clock passed in. It is looked at only between
  // listens, so a listen begun just before the end can still finish later and deliver its ticket.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto outcome = co_await host_listen_once(host);
    // A ticket ends the wait and a string is an error; any other outcome falls through to the next
    // round.
    if (auto* ticket = std::get_if<ValidatedRendezvousTicket>(&outcome)) co_return std::move(*ticket);
    if (auto* failure = std::get_if<std::string>(&outcome)) throw std::runtime_error("host listen failed: " + *failure);
  }
  throw std::runtime_error("no ticket for the host");
}

// device_code is taken by reference into a coroutine, so the string must live until it has been
// copied into the request. The clock is dereferenced and must not be null.
inline support::Awaitable<ValidatedRendezvousTicket> resolve_host(unsigned short port, const std::string& device_code,
                                                                  const support::WallClock* clock) {
  const auto controller = rendezvous_client_for(port, "/v1/rendezvous/resolve", 10);
  RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = "ed25519-sha256:signaling-test-controller";
  request.mode = domain::RemoteMode::RequestControl;
  // The capabilities are derived from the same mode as the one set above; change the two together,
  // or the request asks for one mode with the defaults of another.
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  auto resolved = co_await resolve_rendezvous_ticket_with_retry(controller, request, *clock);
  if (!resolved) throw std::runtime_error("resolve failed: " + display_message(resolved.error()));
  co_return std::move(*resolved);
}

// Port 0 lets the system pick a free port, so several transports on one machine do not collide.
// The config is a copy, and the caller's own stays unchanged.
inline WebRtcTransportConfig loopback_transport(WebRtcTransportConfig config) {
  config.udp_bind_addresses = {"127.0.0.1:0"};
  return config;
}

// Moves the value out, so it also works for types that cannot be copied. An error type needs a
// display_message overload.
template <typename T, typename E>
T must_have(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
  return std::move(*r);
}

// ---------------------------------------------------------------- a peer transport stand-in

class FakeChannel final : public DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::uint64_t arrival_index() const override { return 0; }
  // There is no connecting phase: a channel is Open from construction until close() and Closed
  // from then on.
  DataChannelState ready_state() const override { return closed_ ? DataChannelState::Closed : DataChannelState::Open; }
  std::uint64_t buffered_amount() const override { return 0; }
  // The three send functions drop their payload and report success, even after close(), so a test
  // cannot learn from them what was sent.
  support::Awaitable<std::expected<void, TransportError>> send_text(std::string) override {
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer) override {
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t>) override {
    co_return std::expected<void, TransportError>{};
  }
  // Nothing in this class pushes an event, so no message ever arrives here; the queue only changes
  // when close() closes it.
  support::Awaitable<std::optional<DataChannelEvent>> next_event() override {
    auto r = co_await events_.receive();
    co_return r;
  }
  // The time limit is ignored, since the answer is already known: true before close(), false after
  // it.
  support::Awaitable<bool> wait_open(support::SteadyClock::duration) override { co_return !closed_; }
  void close() override {
    // The flag is set before the queue closes, so a reader woken by the closing already sees the
    // Closed state.
    closed_ = true;
    events_.close();
  }

 private:
  std::string label_;
  std::atomic<bool> closed_{false};
  support::UnboundedQueue<DataChannelEvent> events_;
};

// Reports "connected" as soon as it has both descriptions, or that long after them; its
// channels are open at once.
class FakePeer final : public SignalingPeer {
 public:
  FakePeer(SignalingRole role, bool relay, bool connects = true,
           std::optional<std::chrono::milliseconds> connects_after = std::nullopt)
      : role_(role), relay_(relay), connects_(connects), connects_after_(connects_after) {
    for (auto label : {kControlChannelLabel, kClipboardChannelLabel, kFileChannelLabel}) {
      auto ch = std::make_shared<FakeChannel>(std::string(label));
      // Only the controller side owns its channels from the start. A host finds the same three
      // labels waiting in incoming_, queued before any description has been exchanged, and its
      // own_ stays empty.
      if (role == SignalingRole::Controller)
        own_.push_back(ch);
      else
        incoming_.push(ch);
    }
  }
  SignalingRole role() const override { return role_; }
  bool relay_only() const override { return relay_; }
  // Sets only the local half. The offering side connects later, when apply_remote_answer() brings
  // the other half.
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_offer() override {
    local_ = "v=0 fake offer";
    co_return std::expected<void, TransportSignalingError>{};
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_offer(std::string sdp) override {
    remote_ = std::move(sdp);
    co_return std::expected<void, TransportSignalingError>{};
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_answer() override {
    local_ = "v=0 fake answer";
    // On the answering side the remote offer is expected to be there already, so the answer
    // completes the pair. That order is not checked here: calling this without an offer connects
    // as well.
    connect();
    co_return std::expected<void, TransportSignalingError>{};
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_answer(std::string sdp) override {
    remote_ = std::move(sdp);
    connect();
    co_return std::expected<void, TransportSignalingError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> add_remote_candidate(std::string, std::optional<std::string>,
                                                                               std::optional<std::uint32_t>) override {
    // The candidate's content is ignored; only the number of calls is kept for tests to read.
    ++remote_candidates;
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete() override {
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp() override {
    // An empty local_ means that neither an offer nor an answer has been created yet.
    if (local_.empty()) co_return std::unexpected(TransportError::web_rtc("本地 SDP 尚未设置"));
    co_return local_;
  }
  support::Awaitable<std::expected<void, TransportError>> close() override {
    // Closed is queued before the queue itself is closed, so that it goes in as the last state.
    states_.push(PeerConnectionState::Closed);
    states_.close();
    incoming_.close();
    tracks_.close();
    for (auto& ch : own_) ch->close();
    co_return std::expected<void, TransportError>{};
  }
  std::optional<LocalCandidateItem> try_next_local_candidate() override {
    // Exactly one candidate is handed out per peer. The second call and those after it return
    // nullopt, which lets a loop that drains candidates finish.
    if (candidate_taken_) return std::nullopt;
    candidate_taken_ = true;
    return LocalCandidateItem{LocalIceCandidate{"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "0", 0}};
  }
  support::Awaitable<std::optional<PeerConnectionState>> next_connection_state() override {
    auto r = co_await states_.receive();
    // Counts only real states, not the empty result, so a test can compare it with the number of
    // states it reported and know they were picked up.
    if (r) ++states_taken;
    co_return r;
  }
  // A state of the peer connection as the stack would report it.
  void report_state(PeerConnectionState state) { states_.push(state); }
  // The peer ends the connection, saying why, as a standard peer's close does.
  void end_by_peer(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      peer_end_ = std::move(reason);
    }
    // The reason is stored before the state is pushed, so whoever receives this Closed can already
    // read it. The lock is released first, as it guards only peer_end_.
    states_.push(PeerConnectionState::Closed);
  }
  // Stays empty after a local close(), which tells that case apart from an end by the peer.
  std::optional<std::string> peer_end_reason() const override {
    std::lock_guard lock(mutex_);
    return peer_end_;
  }
  // The connection tells how many packets arrived from the peer: none.
  void count_no_inbound() { counts_inbound_ = true; }
  // No value means that the connection cannot count packets; 0 means that it counted and none
  // came. Callers must keep the two apart.
  std::optional<std::uint64_t> inbound_packets() const override {
    if (!counts_inbound_) return std::nullopt;
    return 0;
  }
  support::Awaitable<std::optional<DataChannelPtr>> next_incoming_data_channel() override {
    auto r = co_await incoming_.receive();
    co_return r;
  }
  std::vector<DataChannelPtr> own_data_channels() const override { return own_; }
  support::Awaitable<std::optional<std::shared_ptr<VideoTrackBinding>>> next_remote_track() override {
    auto r = co_await tracks_.receive();
    co_return r;
  }
  std::optional<HostVideoTrackInfo> local_video_track() const override { return std::nullopt; }
  std::shared_ptr<RtpPacketWriter> video_writer() const override { return nullptr; }
  std::shared_ptr<VideoFeedback> video_feedback() const override { return nullptr; }

  std::atomic<int> remote_candidates{0};
  std::atomic<int> states_taken{0};

 private:
  // Connecting is reported in every case. Then connects_ false leaves the peer there for good, no
  // delay reports Connected at once, and a delay of, say, 1500 ms leaves Connected to the thread
  // below.
  void connect() {
    states_.push(PeerConnectionState::Connecting);
    if (!connects_) return;
    if (!connects_after_) {
      states_.push(PeerConnectionState::Connected);
      return;
    }
    // The delay is measured in real time, and the value is copied into the thread. The thread uses
    // this peer's queue, so it has to be joined before the queue goes.
    late_ = std::jthread([this, after = *connects_after_](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so the wait ends only by timeout or by a stop request. The
      // jthread's destructor makes that request, so dropping a peer early does not wait out the
      // delay.
      cv.wait_for(lock, stop, after, [] { return false; });
      // wait_for returns false for timeout and stop alike, so the token is asked which of them it
      // was.
      if (!stop.stop_requested()) states_.push(PeerConnectionState::Connected);
    });
  }
  SignalingRole role_;
  bool relay_;
  bool connects_;
  std::atomic<bool> counts_inbound_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> peer_end_;
  std::string local_, remote_;
  bool candidate_taken_ = false;
  std::vector<DataChannelPtr> own_;
  support::UnboundedQueue<DataChannelPtr> incoming_;
  support::UnboundedQueue<PeerConnectionState> states_;
  support::UnboundedQueue<std::shared_ptr<VideoTrackBinding>> tracks_;
  std::optional<std::chrono::milliseconds> connects_after_;
  std::jthread late_;  // last: it reports to the queues above
};

inline support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> make_fake_peer(WebRtcTransportConfig config,
                                                                                          SignalingRole role) {
  // Uses the constructor's defaults: the peer connects, and without delay.
  co_return std::make_shared<FakePeer>(role, config.ice_policy == IcePolicy::Relay);
}

// Wraps a finished peer in the awaitable that a factory has to return. The pointer is taken by
// value, so the coroutine holds its own share of the peer.
inline support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> ready_peer(SignalingPeerPtr peer) {
  co_return peer;
}

// Makes fake peers and keeps them, so that a test can report peer states of its own.
struct FakePeers {
  SignalingPeerFactory factory() {
    // The lambda holds a pointer to this object, which must outlive the factory and its copies.
    // The settings are read at each call, so a change affects only peers made afterwards.
    return [this](WebRtcTransportConfig config, SignalingRole role) {
      auto peer = std::make_shared<FakePeer>(role, config.ice_policy == IcePolicy::Relay, true, connects_after);
      // Done before the peer enters the list, so a test that finds it through all() sees it
      // already set up.
      if (role == SignalingRole::Host && silent_to_host) peer->count_no_inbound();
      std::lock_guard lock(mutex);
      made.push_back(peer);
      return ready_peer(peer);
    };
  }
  // Returns a copy, so the caller can walk the list while the factory adds to it, and the shared
  // pointers keep the peers alive.
  std::vector<std::shared_ptr<FakePeer>> all() {
    std::lock_guard lock(mutex);
    return made;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<FakePeer>> made;
  bool silent_to_host = false;                              // the hosts' connections bring nothing from the peer
  std::optional<std::chrono::milliseconds> connects_after;  // a slow path: connected that long after
};

inline support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> make_fake_peer_connecting_on_relay(
    WebRtcTransportConfig config, SignalingRole role) {
  const bool relay = config.ice_policy == IcePolicy::Relay;
  // The flag is passed twice, as the relay mark and as "connects". With any other ICE policy the
  // peer therefore stops at Connecting, which lets a test play a direct path that fails and a
  // relay path that works.
  co_return std::make_shared<FakePeer>(role, relay, relay);
}

}  // namespace velmar::remote_control::testing
