#pragma once
// The two error types of the rendezvous client: failures of a rendezvous request, and the
// reasons a device code, an identity field, a listen request or a ticket is refused.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::domain {

enum class RendezvousTicketError : std::uint8_t {
  InvalidDeviceCode,
  InvalidControllerDeviceId,
  UnsupportedMode,
  InvalidPayload,
  ProtocolVersionMismatch,
  InvalidTicketId,
  InvalidSessionId,
  ControllerBindingMismatch,
  InvalidHostDevice,
  InvalidHostPublicKey,
  InvalidHostProof,
  InvalidHostMetadata,
  ModeMismatch,
  CapabilityMismatch,
  InvalidNonce,
  Expired,
  LifetimeTooLong,
  InvalidSignalingEndpoint,
  InsecureSignalingEndpoint,
  InvalidBearerToken,
  InvalidIceConfiguration,
};

std::string_view display_message(RendezvousTicketError e);
std::string_view variant_name(RendezvousTicketError e);
// The name alone, e.g. `Expired`.
std::string diagnostic_form(RendezvousTicketError e);

class RendezvousClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidEndpoint,
    UnsupportedScheme,
    InsecureEndpoint,
    InvalidTimeout,
    ClientBuild,  // text
    CryptoProvider,
    Request,  // text
    HostListenIdle,
    ServiceRejected,   // status, code, message
    UnexpectedStatus,  // status
    ResponseTooLarge,
    InvalidSystemTime,
    InvalidTicket,  // RendezvousTicketError
  };

  // For the variants without data.
  explicit RendezvousClientError(Kind kind) : kind_(kind) {}
  static RendezvousClientError invalid_endpoint() { return RendezvousClientError(Kind::InvalidEndpoint); }
  static RendezvousClientError unsupported_scheme() { return RendezvousClientError(Kind::UnsupportedScheme); }
  static RendezvousClientError insecure_endpoint() { return RendezvousClientError(Kind::InsecureEndpoint); }
  static RendezvousClientError invalid_timeout() { return RendezvousClientError(Kind::InvalidTimeout); }
  static RendezvousClientError client_build(std::string text);
  static RendezvousClientError crypto_provider() { return RendezvousClientError(Kind::CryptoProvider); }
  static RendezvousClientError request(std::string text);
  static RendezvousClientError host_listen_idle() { return RendezvousClientError(Kind::HostListenIdle); }
  static RendezvousClientError service_rejected(std::uint16_t status, std::string code, std::string message);
  static RendezvousClientError unexpected_status(std::uint16_t status);
  static RendezvousClientError response_too_large() { return RendezvousClientError(Kind::ResponseTooLarge); }
  static RendezvousClientError invalid_system_time() { return RendezvousClientError(Kind::InvalidSystemTime); }
  static RendezvousClientError invalid_ticket(RendezvousTicketError e);

  Kind kind() const { return kind_; }
  // ClientBuild and Request: the HTTP client's text; ServiceRejected: the service's message.
  const std::string& text() const { return text_; }
  // ServiceRejected and UnexpectedStatus.
  std::uint16_t status() const { return status_; }
  // ServiceRejected.
  const std::string& code() const { return code_; }
  // InvalidTicket.
  RendezvousTicketError ticket_error() const { return ticket_; }

  friend bool operator==(const RendezvousClientError&, const RendezvousClientError&) = default;

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string code_;
  std::string text_;
  RendezvousTicketError ticket_ = RendezvousTicketError::InvalidDeviceCode;
};

std::string display_message(const RendezvousClientError& e);
std::string_view variant_name(RendezvousClientError::Kind kind);
// `InvalidTicket(Expired)`, `ServiceRejected { status: 429, code: "…", message: "…" }`.
std::string diagnostic_form(const RendezvousClientError& e);

}  // namespace velmar::domain
