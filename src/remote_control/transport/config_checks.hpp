#pragma once
// The checks of a transport configuration and the resolution of its bind addresses.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"

namespace velmar::remote_control {

std::expected<void, TransportError> validate_transport_config(const WebRtcTransportConfig& config);
// True when a URL of any server begins with "turn:" or "turns:" (ASCII case ignored, no trimming).
bool has_turn_url(const std::vector<IceServerConfig>& servers);
// The rules for one ICE server of a ticket; the server kept with empty texts made absent.
std::expected<IceServerConfig, TransportError> check_ice_server(IceServerConfig server);

// Where the local address of a family is looked up: a UDP socket is connected (which sends
// nothing) to this address on port 3478 and its local address read back.
struct BindAddressDiscovery {
  std::string ipv4_probe = "192.0.2.1";
  std::string ipv6_probe = "2001:db8::1";
};
// The local address of one family, or nothing (socket error, unspecified or loopback result).
std::optional<std::string> discover_local_udp_address(bool ipv6, const BindAddressDiscovery& discovery);
// Unspecified addresses replaced by the discovered address of their family, port kept.
std::expected<std::vector<std::string>, TransportError> resolve_bind_addresses(
    const std::vector<std::string>& addresses, const BindAddressDiscovery& discovery = {});

}  // namespace velmar::remote_control
