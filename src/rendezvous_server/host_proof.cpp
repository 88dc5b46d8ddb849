/*
 * Wraps the shared proof and device-code rules for the server: a listen request's signed fields
 * give a yes or no, and a device id gives its code or nothing.
 */
#include "rendezvous_server/host_proof.hpp"

#include "domain/device_code.hpp"
#include "remote_control/rendezvous/host_listen_proof.hpp"

namespace velmar::rendezvous_server {
namespace rc = remote_control;

bool host_listen_signature_valid(const HostListenRequestPayload& request) {
  const rc::HostListenProofFields fields{request.host_device_id, request.host_public_key, request.host_display_name,
                                         request.host_platform, request.issued_at};
  // No fault found is the passing case, hence the negation.
  return !rc::host_listen_proof_fault(fields, request.signature).has_value();
}

std::optional<std::string> device_code_of(const std::string& host_device_id) {
  auto code = domain::derive_device_code(host_device_id);
  if (!code) return std::nullopt;
  return std::move(*code);
}

}  // namespace velmar::rendezvous_server
