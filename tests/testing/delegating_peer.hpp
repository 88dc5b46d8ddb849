/*
 * Forwards the signaling interface to a wrapped peer, method by method, and returns its answers
 * unchanged. A subclass overrides a method to alter what its caller sees; calls the wrapped peer
 * makes on itself do not pass through the override.
 */
#pragma once
// A signaling peer that hands every call to a real one; tests override the few calls whose
// answers they reshape.

#include <memory>

#include "remote_control/signaling/transport_signaling.hpp"

namespace velmar::testing {

class DelegatingPeer : public remote_control::SignalingPeer {
 public:
  // The peer must not be null, as the methods dereference it without a check.
  explicit DelegatingPeer(remote_control::SignalingPeerPtr peer) : peer_(std::move(peer)) {}
  template <typename T>
  using Awaitable = support::Awaitable<T>;
  using SignalingError = remote_control::TransportSignalingError;
  using TransportError = remote_control::TransportError;

  remote_control::SignalingRole role() const override { return peer_->role(); }
  bool relay_only() const override { return peer_->relay_only(); }
  // The asynchronous methods are not coroutines themselves: they return the wrapped peer's
  // awaitable, and the caller awaits that directly.
  Awaitable<std::expected<void, SignalingError>> create_local_offer() override { return peer_->create_local_offer(); }
  Awaitable<std::expected<void, SignalingError>> apply_remote_offer(std::string sdp) override {
    return peer_->apply_remote_offer(std::move(sdp));
  }
  Awaitable<std::expected<void, SignalingError>> create_local_answer() override { return peer_->create_local_answer(); }
  Awaitable<std::expected<void, SignalingError>> apply_remote_answer(std::string sdp) override {
    return peer_->apply_remote_answer(std::move(sdp));
  }
  Awaitable<std::expected<void, TransportError>> add_remote_candidate(std::string candidate,
                                                                      std::optional<std::string> mid,
                                                                      std::optional<std::uint32_t> index) override {
    // The strings are moved on because this layer has no further use for them; the index is a
    // small value and is simply copied.
    return peer_->add_remote_candidate(std::move(candidate), std::move(mid), index);
  }
  Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete() override {
    return peer_->wait_ice_gathering_complete();
  }
  Awaitable<std::expected<std::string, TransportError>> local_description_sdp() override {
    return peer_->local_description_sdp();
  }
  // Closes the wrapped peer but keeps the pointer, so later calls are still forwarded to it.
  Awaitable<std::expected<void, TransportError>> close() override { return peer_->close(); }
  std::optional<remote_control::LocalCandidateItem> try_next_local_candidate() override {
    return peer_->try_next_local_candidate();
  }
  Awaitable<std::optional<remote_control::PeerConnectionState>> next_connection_state() override {
    return peer_->next_connection_state();
  }
  Awaitable<std::optional<remote_control::DataChannelPtr>> next_incoming_data_channel() override {
    return peer_->next_incoming_data_channel();
  }
  // The channels are passed on unwrapped, so data sent on them bypasses this class; reshaping it
  // takes an override that returns other channels.
  std::vector<remote_control::DataChannelPtr> own_data_channels() const override { return peer_->own_data_channels(); }
  Awaitable<std::optional<std::shared_ptr<remote_control::VideoTrackBinding>>> next_remote_track() override {
    return peer_->next_remote_track();
  }
  std::optional<remote_control::HostVideoTrackInfo> local_video_track() const override {
    return peer_->local_video_track();
  }
  std::shared_ptr<remote_control::RtpPacketWriter> video_writer() const override { return peer_->video_writer(); }
  std::shared_ptr<remote_control::VideoFeedback> video_feedback() const override { return peer_->video_feedback(); }
  // Gives out the wrapped peer's own transport pointer; what a caller does through it is not seen
  // by overrides here.
  remote_control::PeerTransport* webrtc_transport() override { return peer_->webrtc_transport(); }
  std::optional<std::uint64_t> inbound_packets() const override { return peer_->inbound_packets(); }
  std::optional<std::string> peer_end_reason() const override { return peer_->peer_end_reason(); }

 protected:
  // Protected so that an override can ask the real peer first and then change its answer.
  remote_control::SignalingPeerPtr peer_;
};

}  // namespace velmar::testing
