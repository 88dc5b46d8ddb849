#pragma once
// The identity half of the host proof check: device id, key fingerprint, metadata and the
// Ed25519 signature over the listen proof, and the device code the id derives to.

#include <optional>
#include <string>

#include "rendezvous_server/registries.hpp"

namespace velmar::rendezvous_server {

bool host_listen_signature_valid(const HostListenRequestPayload& request);
std::optional<std::string> device_code_of(const std::string& host_device_id);

}  // namespace velmar::rendezvous_server
