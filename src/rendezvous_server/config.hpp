#pragma once
// The settings of the local rendezvous server, checked once before the server starts, and the
// error of its set-up and of its own system failures.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmar::rendezvous_server {

// One ICE server handed out in every ticket.
struct RendezvousIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const RendezvousIceServer&, const RendezvousIceServer&) = default;
};

class RendezvousServerError {
 public:
  enum class Kind {
    InvalidSignalingEndpoint,
    InsecureSignalingEndpoint,
    InvalidIceServer,
    InvalidTicketTtl,
    InvalidHostListenWait,
    InvalidSystemTime,
    RandomSource,
    Listen,
  };
  static RendezvousServerError of(Kind kind) { return RendezvousServerError(kind, {}); }
  static RendezvousServerError invalid_ice_server(std::string detail) {
    return RendezvousServerError(Kind::InvalidIceServer, std::move(detail));
  }
  static RendezvousServerError listen(std::string detail) {
    return RendezvousServerError(Kind::Listen, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  friend bool operator==(const RendezvousServerError&, const RendezvousServerError&) = default;

 private:
  RendezvousServerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // InvalidIceServer and Listen only
};

std::string display_message(const RendezvousServerError& e);
std::string diagnostic_form(const RendezvousServerError& e);

// The server's settings, fixed for its life. Built only through make(), which checks them.
class RendezvousServerConfig {
 public:
  static std::expected<RendezvousServerConfig, RendezvousServerError> make(std::string signaling_endpoint,
                                                                           std::vector<RendezvousIceServer> ice_servers,
                                                                           std::chrono::nanoseconds ticket_lifetime,
                                                                           std::chrono::nanoseconds host_listen_wait);

  const std::string& signaling_endpoint() const { return signaling_endpoint_; }
  const std::vector<RendezvousIceServer>& ice_servers() const { return ice_servers_; }
  std::chrono::nanoseconds ticket_lifetime() const { return ticket_lifetime_; }
  std::chrono::nanoseconds host_listen_wait() const { return host_listen_wait_; }

 private:
  RendezvousServerConfig() = default;
  std::string signaling_endpoint_;
  std::vector<RendezvousIceServer> ice_servers_;
  std::chrono::nanoseconds ticket_lifetime_{};
  std::chrono::nanoseconds host_listen_wait_{};
};

// The endpoint rule shared by the configuration: nothing, or the error it breaks.
std::optional<RendezvousServerError> check_signaling_endpoint(std::string_view endpoint);

}  // namespace velmar::rendezvous_server
