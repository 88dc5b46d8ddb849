#include "rendezvous_server/host_proof.hpp"

#include "domain/device_code.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"

namespace velmar::rendezvous_server {
namespace rc = remote_control;

bool host_listen_signature_valid(const HostListenRequestPayload& request) {
  if (!domain::is_printable_token(request.host_device_id)) return false;
  if (!domain::verify_public_key_fingerprint(request.host_public_key, request.host_device_id)) return false;
  if (!domain::is_valid_display_text(request.host_display_name, domain::kMaxDisplayNameBytes) ||
      !domain::is_valid_display_text(request.host_platform, domain::kMaxPlatformBytes))
    return false;
  auto key = domain::parse_device_public_key(request.host_public_key);
  if (!key) return false;
  return domain::verify_device_signature(
             *key, domain::DeviceSignaturePurpose::IdentityProof,
             rc::host_listen_proof_payload(request.host_device_id, request.host_public_key, request.host_display_name,
                                           request.host_platform, request.issued_at),
             request.signature)
      .has_value();
}

std::optional<std::string> device_code_of(const std::string& host_device_id) {
  auto code = domain::derive_device_code(host_device_id);
  if (!code) return std::nullopt;
  return std::move(*code);
}

}  // namespace velmar::rendezvous_server
