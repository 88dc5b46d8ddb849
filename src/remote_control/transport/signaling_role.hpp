#pragma once
// The side of a session: shared by the signaling client, the hub and the peer transport.

#include <optional>
#include <string_view>

namespace velmar::remote_control {

enum class SignalingRole { Controller = 0, Host = 1 };

// "controller" / "host", as on the wire and in stage lines.
constexpr std::string_view to_string(SignalingRole role) {
  return role == SignalingRole::Controller ? "controller" : "host";
}
constexpr std::optional<SignalingRole> parse_signaling_role(std::string_view text) {
  if (text == "controller") return SignalingRole::Controller;
  if (text == "host") return SignalingRole::Host;
  return std::nullopt;
}
constexpr SignalingRole peer_role(SignalingRole role) {
  return role == SignalingRole::Controller ? SignalingRole::Host : SignalingRole::Controller;
}

}  // namespace velmar::remote_control
