#pragma once
// The configuration of a peer connection: ICE servers, policy, bind addresses and the
// gathering time limit, with their limits and diagnostic forms.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"

namespace velmar::remote_control {

enum class IcePolicy { All = 0, Relay = 1 };
std::string_view to_string(IcePolicy policy);  // "All" / "Relay"

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct WebRtcTransportConfig {
  std::vector<IceServerConfig> ice_servers;
  IcePolicy ice_policy = IcePolicy::All;
  std::vector<std::string> udp_bind_addresses;
  std::chrono::nanoseconds gathering_timeout{0};
};

inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxIceUrlsPerServer = 4;
inline constexpr std::size_t kMaxIceUrlBytes = 2048;
inline constexpr std::size_t kMaxIceUsernameBytes = 256;
inline constexpr std::size_t kMaxIceCredentialBytes = 4096;
inline constexpr std::size_t kMaxBindAddresses = 4;
inline constexpr std::chrono::seconds kMaxGatheringTimeout{60};
inline constexpr std::chrono::seconds kDefaultGatheringTimeout{10};
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0:0";
// Comma-separated bind addresses that replace the configured ones (tests and the checker
// pin ICE to loopback with "127.0.0.1:0").
inline constexpr std::string_view kBindAddressesVariable = "REMOTE_UDP_BIND_ADDRESSES";

// The configuration built from a ticket's ICE servers: policy All, "0.0.0.0:0", 10 s.
WebRtcTransportConfig default_transport_config(std::vector<IceServerConfig> ice_servers);
// Replaces the bind addresses by those of REMOTE_UDP_BIND_ADDRESSES when it is set and
// non-empty (entries trimmed, empty entries skipped).
void apply_bind_address_override(WebRtcTransportConfig& config, const support::Environment& env);

// Diagnostic forms of the configuration; the ICE username and credential show as "<redacted>".
std::string diagnostic_form(IcePolicy policy);
std::string diagnostic_form(const IceServerConfig& server);
std::string diagnostic_form(const WebRtcTransportConfig& config);

}  // namespace velmar::remote_control
