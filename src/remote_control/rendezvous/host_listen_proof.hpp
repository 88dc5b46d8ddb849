#pragma once
// The host's listen proof, as the host builds it and the rendezvous service checks it: the
// signed bytes of its identity fields, and the checks of those fields and the signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/device_signature.hpp"
#include "domain/rendezvous_error.hpp"

namespace velmar::remote_control {

// The identity fields of a listen body, borrowed.
struct HostListenProofFields {
  std::string_view device_id;
  std::string_view public_key;
  std::string_view display_name;
  std::string_view platform;
  std::uint64_t issued_at = 0;
};

// What the host signs: the four texts length-prefixed, then issuedAt as u64 big-endian.
std::vector<std::uint8_t> host_listen_proof_payload(const HostListenProofFields& fields);

// The host's signature of the fields; InvalidHostProof when they cannot be signed.
std::expected<std::string, domain::RendezvousTicketError> sign_host_listen_proof(const domain::DeviceSigningKey& key,
                                                                                 const HostListenProofFields& fields);

// What is wrong with the fields and their signature, in the order the service looks: the device
// id, its key's fingerprint, the metadata, the key, the signature. Nothing when the proof holds.
std::optional<domain::RendezvousTicketError> host_listen_proof_fault(const HostListenProofFields& fields,
                                                                     std::string_view signature);

}  // namespace velmar::remote_control
