#include "rendezvous_server/host_proof.hpp"

#include <vector>

#include "remote_control/device_identity.hpp"
#include "remote_control/device_signature.hpp"

namespace velmar::rendezvous_server {
namespace {

namespace rc = remote_control;

// The four texts length-prefixed in order, then issuedAt as u64 big-endian.
std::vector<std::uint8_t> listen_proof_bytes(const HostListenRequestPayload& r) {
  std::vector<std::uint8_t> out;
  for (const auto* text : {&r.host_device_id, &r.host_public_key, &r.host_display_name, &r.host_platform})
    rc::write_length_prefixed(out, *text);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(r.issued_at >> shift));
  return out;
}

}  // namespace

bool host_listen_signature_valid(const HostListenRequestPayload& request) {
  if (!rc::is_printable_token(request.host_device_id)) return false;
  if (!rc::verify_public_key_fingerprint(request.host_public_key, request.host_device_id)) return false;
  if (!rc::is_valid_display_text(request.host_display_name, rc::kMaxDisplayNameBytes) ||
      !rc::is_valid_display_text(request.host_platform, rc::kMaxPlatformBytes))
    return false;
  auto key = rc::parse_device_public_key(request.host_public_key);
  if (!key) return false;
  return rc::verify_device_signature(*key, rc::DeviceSignaturePurpose::IdentityProof, listen_proof_bytes(request),
                                     request.signature)
      .has_value();
}

std::optional<std::string> device_code_of(const std::string& host_device_id) {
  auto code = rc::derive_device_code(host_device_id);
  if (!code) return std::nullopt;
  return std::move(*code);
}

}  // namespace velmar::rendezvous_server
