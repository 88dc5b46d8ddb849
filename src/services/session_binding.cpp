/*
 * Derives the DTLS binding from a peer connection's role and its two fingerprints. The overload
 * for a signaling client finds the current connection, checks it and hands it to the other one;
 * failures come back as display text.
 */
#include "services/session_binding.hpp"

#include "remote_control/signaling/transport_signaling.hpp"

namespace velmar::services {

namespace rc = remote_control;

std::expected<rc::DtlsBinding, std::string> session_dtls_binding(const rc::PeerTransport& peer) {
  auto fingerprints = peer.dtls_fingerprints();
  if (!fingerprints) return std::unexpected("DTLS 连接校验失败: " + display_message(fingerprints.error()));
  return rc::dtls_binding(peer.is_host(), fingerprints->local, fingerprints->remote);
}

std::expected<rc::DtlsBinding, std::string> session_dtls_binding(const rc::SignalingClient& client, bool host) {
  auto peer = client.current_peer();
  rc::PeerTransport* transport = peer ? peer->webrtc_transport() : nullptr;
  if (transport == nullptr) return std::unexpected(std::string("DTLS 连接校验失败: 没有 WebRTC 连接"));
  // A connection in the other role is refused before its fingerprints are read.
  if (transport->is_host() != host) return std::unexpected(std::string("DTLS 连接校验失败: 连接角色不符"));
  return session_dtls_binding(*transport);
}

}  // namespace velmar::services
