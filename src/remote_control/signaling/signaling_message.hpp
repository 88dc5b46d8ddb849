#pragma once
// Every message of the signaling WebSocket, both directions: readers and writers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote_control/transport/signaling_role.hpp"

namespace velmar::remote_control {

inline constexpr std::size_t kMaxSignalingMessageBytes = 262'144;

enum class SignalingSessionState {
  New,
  OfferSent,
  OfferReceived,
  AnswerSent,
  AnswerReceived,
  RelayPending,
  Connected,
  Closed
};
// "new", "offer_sent", ... on the wire.
std::string_view wire_name(SignalingSessionState state);
// "New", "OfferSent", ... in texts and logs.
std::string_view display_name(SignalingSessionState state);

enum class TransportPath { Direct, Relay };
std::string_view wire_name(TransportPath path);

struct OfferMessage {
  std::string session_id;
  std::string sdp;
  std::uint64_t sent_at_ms = 0;
  friend bool operator==(const OfferMessage&, const OfferMessage&) = default;
};
struct AnswerMessage {
  std::string session_id;
  std::string sdp;
  std::uint64_t sent_at_ms = 0;
  friend bool operator==(const AnswerMessage&, const AnswerMessage&) = default;
};
struct IceCandidateMessage {
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  friend bool operator==(const IceCandidateMessage&, const IceCandidateMessage&) = default;
};
struct HeartbeatMessage {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint64_t sent_at_ms = 0;
  friend bool operator==(const HeartbeatMessage&, const HeartbeatMessage&) = default;
};
struct CloseMessage {
  std::string session_id;
  std::string reason;
  friend bool operator==(const CloseMessage&, const CloseMessage&) = default;
};
struct DirectConnectedMessage {
  std::string session_id;
  friend bool operator==(const DirectConnectedMessage&, const DirectConnectedMessage&) = default;
};
struct DirectFailedMessage {
  std::string session_id;
  friend bool operator==(const DirectFailedMessage&, const DirectFailedMessage&) = default;
};
struct RelayConnectedMessage {
  std::string session_id;
  friend bool operator==(const RelayConnectedMessage&, const RelayConnectedMessage&) = default;
};
struct SessionReadyMessage {
  std::string session_id;
  SignalingRole role = SignalingRole::Controller;
  SignalingRole peer_role = SignalingRole::Host;
  friend bool operator==(const SessionReadyMessage&, const SessionReadyMessage&) = default;
};
struct SessionStateMessage {
  std::string session_id;
  SignalingSessionState state = SignalingSessionState::New;
  std::optional<TransportPath> path;
  friend bool operator==(const SessionStateMessage&, const SessionStateMessage&) = default;
};
// The ERROR a hub sends the connection left in a session when its peer's connection ends without
// a CLOSE: before the hand-over there is nobody to meet any more.
inline constexpr std::string_view kPeerLeftCode = "PEER_LEFT";
inline constexpr std::string_view kPeerLeftMessage = "对端已断开信令连接";

struct ServerErrorMessage {
  std::string session_id;
  std::string code;
  std::string message;
  friend bool operator==(const ServerErrorMessage&, const ServerErrorMessage&) = default;
};

// Client to hub, passed on to the other client.
using SignalingMessage = std::variant<OfferMessage, AnswerMessage, IceCandidateMessage, HeartbeatMessage, CloseMessage>;
// Client to hub, answered with SESSION_STATE.
using TransportStatusMessage = std::variant<DirectConnectedMessage, DirectFailedMessage, RelayConnectedMessage>;
// Everything the hub reads.
using SignalingInbound = std::variant<OfferMessage, AnswerMessage, IceCandidateMessage, HeartbeatMessage, CloseMessage,
                                      DirectConnectedMessage, DirectFailedMessage, RelayConnectedMessage>;
// Everything the hub writes and the client reads.
using SignalingServerMessage = std::variant<OfferMessage, AnswerMessage, IceCandidateMessage, HeartbeatMessage,
                                            CloseMessage, SessionReadyMessage, SessionStateMessage, ServerErrorMessage>;
using SignalingOutbound = SignalingServerMessage;

// A refused text; deliberately without detail (none of it may reach the wire or a user).
struct SignalingFormatError {};

std::expected<SignalingServerMessage, SignalingFormatError> parse_signaling_server_message(std::string_view text);
std::expected<SignalingInbound, SignalingFormatError> parse_signaling_inbound(std::string_view text);

// Compact JSON, "type" first, every key of the kind, absent optionals as null.
std::string encode_signaling(const SignalingMessage& message);
std::string encode_signaling(const TransportStatusMessage& message);
std::string encode_signaling(const SignalingServerMessage& message);

// The session id every message carries.
const std::string& session_id_of(const SignalingInbound& message);
const std::string& session_id_of(const SignalingServerMessage& message);

// The passed-on form of an inbound message: nothing for the three transport reports.
std::optional<SignalingMessage> as_signaling_message(const SignalingInbound& message);
SignalingServerMessage to_server_message(const SignalingMessage& message);

}  // namespace velmar::remote_control
