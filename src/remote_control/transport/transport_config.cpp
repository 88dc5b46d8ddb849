/*
 * Fills a peer connection's configuration with defaults, lets the environment replace its bind
 * addresses, and renders it for diagnostics. The override edits a configuration that already
 * exists, so it has to run after the default is built, which sets the address list afresh. None of
 * these functions applies the header's maximum counts and lengths.
 */
#include "remote_control/transport/transport_config.hpp"

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {

using support::diag_text;

std::string_view to_string(IcePolicy policy) { return policy == IcePolicy::All ? "All" : "Relay"; }

WebRtcTransportConfig default_transport_config(std::vector<IceServerConfig> ice_servers) {
  WebRtcTransportConfig c;
  c.ice_servers = std::move(ice_servers);
  c.ice_policy = IcePolicy::All;
  c.udp_bind_addresses = {std::string(kDefaultBindAddress)};
  c.gathering_timeout = kDefaultGatheringTimeout;
  return c;
}

void apply_bind_address_override(WebRtcTransportConfig& config, const support::Environment& env) {
  auto value = env.get(kBindAddressesVariable);
  if (!value) return;
  std::vector<std::string> out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // Once no comma is left, find returns npos and substr(0, npos) takes the whole remainder.
    auto part = support::trim_ascii_white_space(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A value of only commas and spaces yields no entry and keeps the list already configured.
  if (!out.empty()) config.udp_bind_addresses = std::move(out);
}

std::string diagnostic_form(IcePolicy policy) { return std::string(to_string(policy)); }

std::string diagnostic_form(const IceServerConfig& server) {
  std::vector<std::string> urls;
  for (const auto& u : server.urls) urls.push_back(diag_text(u));
  // Keeps only whether a value is present, so a missing credential can be told from a set one
  // without its content reaching the output.
  auto redacted = [](const std::optional<std::string>& v) {
    return v ? support::diag_some(diag_text("<redacted>")) : support::diag_none();
  };
  return support::diag_record("IceServerConfig", {{"urls", support::diag_list(urls)},
                                                  {"username", redacted(server.username)},
                                                  {"credential", redacted(server.credential)}});
}

std::string diagnostic_form(const WebRtcTransportConfig& config) {
  std::vector<std::string> servers, addresses;
  for (const auto& s : config.ice_servers) servers.push_back(diagnostic_form(s));
  for (const auto& a : config.udp_bind_addresses) addresses.push_back(diag_text(a));
  return support::diag_record("WebRtcTransportConfig",
                              {{"ice_servers", support::diag_list(servers)},
                               {"ice_policy", diagnostic_form(config.ice_policy)},
                               {"udp_bind_addresses", support::diag_list(addresses)},
                               {"gathering_timeout", support::diag_duration(config.gathering_timeout)}});
}

}  // namespace velmar::remote_control
