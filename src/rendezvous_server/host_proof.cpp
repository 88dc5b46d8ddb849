#include "rendezvous_server/host_proof.hpp"

namespace velmar::rendezvous_server {

bool host_listen_signature_valid(const HostListenRequestPayload&) { return false; }
std::optional<std::string> device_code_of(const std::string&) { return std::nullopt; }

}  // namespace velmar::rendezvous_server
