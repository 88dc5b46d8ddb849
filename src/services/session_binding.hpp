#pragma once
// What binds a session's handshake to its DTLS connection: the certificate fingerprints of both
// ends, as the peer connection that signaling set up names them.

#include <expected>
#include <string>

#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/transport/peer_transport.hpp"

namespace velmar::services {

// The binding, or the display text of why there is none.
std::expected<remote_control::DtlsBinding, std::string> session_dtls_binding(
    const remote_control::SignalingClient& client, bool host);
std::expected<remote_control::DtlsBinding, std::string> session_dtls_binding(const remote_control::PeerTransport& peer);

}  // namespace velmar::services
