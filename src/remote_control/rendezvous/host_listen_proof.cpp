/*
 * Builds, signs and checks the byte string that proves a host's identity. Signing and checking
 * both go through host_listen_proof_payload and the IdentityProof purpose, so a change to either
 * must reach both ends or existing signatures stop verifying. The fields are only borrowed, and
 * their texts must stay alive for the length of each call.
 */
#include "remote_control/rendezvous/host_listen_proof.hpp"

namespace velmar::remote_control {

using E = domain::RendezvousTicketError;

std::vector<std::uint8_t> host_listen_proof_payload(const HostListenProofFields& fields) {
  std::vector<std::uint8_t> out;
  out.reserve(40 + fields.device_id.size() + fields.public_key.size() + fields.display_name.size() +
              fields.platform.size());
  domain::write_length_prefixed(out, fields.device_id);
  domain::write_length_prefixed(out, fields.public_key);
  domain::write_length_prefixed(out, fields.display_name);
  domain::write_length_prefixed(out, fields.platform);
  // Shifts 56 down to 0 give eight bytes, highest first: 258 is written as six zero bytes, then 1
  // and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(fields.issued_at >> shift));
  return out;
}

std::expected<std::string, E> sign_host_listen_proof(const domain::DeviceSigningKey& key,
                                                     const HostListenProofFields& fields) {
  auto signature = domain::sign_device_message(key, domain::DeviceSignaturePurpose::IdentityProof,
                                               host_listen_proof_payload(fields));
  if (!signature) return std::unexpected(E::InvalidHostProof);
  return std::move(*signature);
}

std::optional<E> host_listen_proof_fault(const HostListenProofFields& fields, std::string_view signature) {
  if (!domain::is_printable_token(fields.device_id)) return E::InvalidHostDevice;
  // This ties the key to the claimed id: a well-formed key that belongs to another device id is
  // refused here, before any signature work.
  if (!domain::verify_public_key_fingerprint(fields.public_key, fields.device_id)) return E::InvalidHostPublicKey;
  if (!domain::is_valid_display_text(fields.display_name, domain::kMaxDisplayNameBytes) ||
      !domain::is_valid_display_text(fields.platform, domain::kMaxPlatformBytes))
    return E::InvalidHostMetadata;
  // The fingerprint was tested on the key's text; checking the signature needs the parsed key.
  auto key = domain::parse_device_public_key(fields.public_key);
  if (!key) return E::InvalidHostPublicKey;
  if (!domain::verify_device_signature(*key, domain::DeviceSignaturePurpose::IdentityProof,
                                       host_listen_proof_payload(fields), signature))
    return E::InvalidHostProof;
  return std::nullopt;
}

}  // namespace velmar::remote_control
