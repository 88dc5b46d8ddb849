#pragma once
// The rendezvous ticket: its JSON form, the strict reader, the structural checks and the
// completion into a ValidatedRendezvousTicket (capabilities, nonce, ICE servers). Both roles
// read, validate, bind to themselves and complete, in that order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/access_mode.hpp"
#include "domain/rendezvous_error.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

inline constexpr std::uint16_t kRendezvousProtocolVersion = 1;
inline constexpr std::uint64_t kMaxTicketLifetimeSeconds = 300;

struct RendezvousSignalingPayload {
  std::string endpoint;
  std::string bearer_token;  // secret: wiped on release, never printed

  RendezvousSignalingPayload() = default;
  RendezvousSignalingPayload(std::string endpoint_, std::string token)
      : endpoint(std::move(endpoint_)), bearer_token(std::move(token)) {}
  RendezvousSignalingPayload(const RendezvousSignalingPayload&) = default;
  RendezvousSignalingPayload(RendezvousSignalingPayload&&) noexcept = default;
  RendezvousSignalingPayload& operator=(const RendezvousSignalingPayload&) = default;
  RendezvousSignalingPayload& operator=(RendezvousSignalingPayload&&) noexcept = default;
  ~RendezvousSignalingPayload() { support::wipe_string(bearer_token); }
};

struct RendezvousIceServerPayload {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // secret
  std::optional<std::string> credential;  // secret

  RendezvousIceServerPayload() = default;
  RendezvousIceServerPayload(std::vector<std::string> u, std::optional<std::string> n, std::optional<std::string> c)
      : urls(std::move(u)), username(std::move(n)), credential(std::move(c)) {}
  RendezvousIceServerPayload(const RendezvousIceServerPayload&) = default;
  RendezvousIceServerPayload(RendezvousIceServerPayload&&) noexcept = default;
  RendezvousIceServerPayload& operator=(const RendezvousIceServerPayload&) = default;
  RendezvousIceServerPayload& operator=(RendezvousIceServerPayload&&) noexcept = default;
  ~RendezvousIceServerPayload() {
    if (username) support::wipe_string(*username);
    if (credential) support::wipe_string(*credential);
  }
};

struct RendezvousTicketPayload {
  std::uint16_t protocol_version = 0;
  std::string ticket_id;
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> requested_capabilities;
  std::string nonce;  // secret
  std::uint64_t expires_at = 0;
  RendezvousSignalingPayload signaling;
  std::vector<RendezvousIceServerPayload> ice_servers;

  RendezvousTicketPayload() = default;
  RendezvousTicketPayload(const RendezvousTicketPayload&) = default;
  RendezvousTicketPayload(RendezvousTicketPayload&&) noexcept = default;
  RendezvousTicketPayload& operator=(const RendezvousTicketPayload&) = default;
  RendezvousTicketPayload& operator=(RendezvousTicketPayload&&) noexcept = default;
  ~RendezvousTicketPayload() { support::wipe_string(nonce); }
};

// What a session start holds once a ticket passed every step.
struct ValidatedRendezvousTicket {
  std::string ticket_id;
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::vector<domain::RemoteCapability> capabilities;
  support::SecretBuffer nonce;  // 16 to 256 bytes
  std::string signaling_endpoint;
  std::string bearer_token;  // secret
  WebRtcTransportConfig transport;
  std::uint64_t expires_at = 0;
  domain::RemoteMode mode = domain::RemoteMode::View;

  ValidatedRendezvousTicket() = default;
  ValidatedRendezvousTicket(ValidatedRendezvousTicket&&) noexcept = default;
  ValidatedRendezvousTicket& operator=(ValidatedRendezvousTicket&&) noexcept = default;
  ~ValidatedRendezvousTicket() { support::wipe_string(bearer_token); }
};

// Reads the whole body as one ticket; every failure is InvalidPayload.
std::expected<RendezvousTicketPayload, domain::RendezvousTicketError> deserialize_rendezvous_ticket(
    std::span<const std::uint8_t> body);
// The compact JSON the service writes: all fourteen members in table order; username and
// credential only when present.
std::string serialize_rendezvous_ticket(const RendezvousTicketPayload& ticket);
// Structure, ids, host key and metadata, mode, expiry against now, signaling endpoint, token.
std::expected<void, domain::RendezvousTicketError> validate_rendezvous_ticket(const RendezvousTicketPayload& ticket,
                                                                              std::uint64_t now);
// The capability set, the nonce and the ICE servers (each must pass the transport's own ICE
// server rules; the configuration is the transport's default for a ticket); consumes the
// ticket either way.
std::expected<ValidatedRendezvousTicket, domain::RendezvousTicketError> convert_ticket_ice_servers(
    RendezvousTicketPayload ticket, const std::vector<domain::RemoteCapability>& expected_capabilities);

// The signaling endpoint rules on their own: ws only to this machine, wss anywhere.
std::expected<void, domain::RendezvousTicketError> check_signaling_endpoint(std::string_view endpoint);
// 1..max bytes, each 0x21..0x7E.
bool is_visible_ascii(std::string_view text, std::size_t max_bytes);

// Single-line diagnostic forms; the bearer token, nonce, user names and credentials print as
// "<redacted>".
std::string diagnostic_form(const RendezvousTicketPayload& ticket);
std::string diagnostic_form(const ValidatedRendezvousTicket& ticket);

}  // namespace velmar::remote_control
