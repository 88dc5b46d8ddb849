/*
 * Every value here is fixed or follows from an argument, so repeated runs build identical keys and
 * tickets. The ticket takes its host id and public key from the signing key passed in, which keeps
 * the two in agreement.
 */
#pragma once
// A host key, a controller id and a ticket that passes every check, for the rendezvous tests.

#include <array>
#include <string>

#include "domain/device_signature.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_ticket.hpp"

namespace velmar::remote_control::testing {

inline domain::DeviceSigningKey key_from_byte(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline const std::string kControllerId = "ed25519-sha256:controller-device";
inline const std::string kBearerToken = "tok_0123456789abcdef0123456789abcdef";
inline const std::string kNonce = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes 00..0f

// The default capabilities are those of View whatever `mode` is, so a caller that passes another
// mode should pass matching `caps` too.
inline RendezvousTicketPayload valid_ticket(
    const domain::DeviceSigningKey& host, domain::RemoteMode mode = domain::RemoteMode::View,
    std::vector<domain::RemoteCapability> caps = domain::default_capabilities(domain::RemoteMode::View, false)) {
  RendezvousTicketPayload t;
  t.protocol_version = 1;
  t.ticket_id = "tkt_abc";
  t.session_id = "ses_abc";
  t.controller_device_id = kControllerId;
  t.host_device_id = host.device_id();
  t.host_public_key = host.public_key_text();
  t.host_display_name = "办公室电脑";
  t.host_platform = "linux";
  t.mode = mode;
  t.requested_capabilities = std::move(caps);
  t.nonce = kNonce;
  // The end is 1,800,000,120, so a check whose clock stands at kNow has 120 seconds left.
  t.expires_at = kNow + 120;
  t.signaling = RendezvousSignalingPayload("ws://127.0.0.1:9000/v1/signaling/ws", kBearerToken);
  return t;
}

}  // namespace velmar::remote_control::testing
