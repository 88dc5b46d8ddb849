#pragma once
// The messages of the authentication exchange on the control data channel (HELLO, PROVE,
// CHALLENGE, REJECT, DECISION, and the APPROVAL_PENDING of hosts of earlier builds): their
// records, the strict reader and the writer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

inline constexpr std::size_t kMaxHandshakePayload = 8192;
inline constexpr std::uint16_t kHandshakeProtocolVersion = 1;

enum class AuthenticationMethod : std::uint8_t { Password, ManualApproval };
// "password", "manual_approval".
std::string_view wire_name(AuthenticationMethod method);

struct Hello {
  std::uint16_t protocol_version = kHandshakeProtocolVersion;
  std::string session_id;
  std::uint64_t seq = 1;
  std::string nonce;
  std::string device_fingerprint;
};

struct Prove {
  std::string session_id;
  std::uint64_t seq = 2;
  // The Base64 text of the access secret: kept in a wiped buffer, never in a plain string.
  support::SecretBuffer one_time_secret;
  AuthenticationMethod authentication = AuthenticationMethod::Password;
  domain::RemoteMode requested_mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> requested_capabilities;
  std::string controller_public_key;
  std::string controller_fingerprint;
  std::string signature;
};

struct Challenge {
  std::string session_id;
  std::uint64_t seq = 1;
  std::string host_nonce;
  std::string host_public_key;
  std::string host_fingerprint;
  std::string signature;
};

// What a pause of the host came from, as the REJECT's "pausedFor" names it.
enum class PauseCause : std::uint8_t { Unknown, WrongPasswords, UnfinishedRequests, Both };
std::optional<std::string_view> wire_name(PauseCause cause);
PauseCause parse_pause_cause(std::string_view text);

// The longest a host keeps new devices out after failed proofs, and how long a device's requests
// for approval rest after its card ended unapproved: no refusal asks a controller to wait longer.
inline constexpr std::chrono::seconds kLongestHostPause{15 * 60};
inline constexpr std::chrono::seconds kApprovalRest{60};

struct Reject {
  std::string session_id;
  std::uint64_t seq = 1;
  std::string reason_code;
  // Members a peer that knows only the six reason codes skips, written only when set: a refusal
  // that lasts a while says how long ("retryAfterSeconds"); the finer reason within its code
  // ("reasonDetail": a card that ran out, the rest, a pause, a busy host); what a pause came
  // from ("pausedFor").
  std::optional<std::uint64_t> retry_after_seconds{};
  std::optional<std::string> reason_detail{};
  std::optional<std::string> paused_for{};
};

struct Decision {
  std::string session_id;
  std::uint64_t seq = 0;
  bool approved = false;
  std::vector<domain::RemoteCapability> granted_capabilities;
  std::uint64_t grant_version = 0;
  std::uint64_t expires_in_seconds = 0;
  std::optional<std::string> reason_code;
  std::string signature;
};

// What hosts of earlier builds sent now and then while their user decided on a manual approval,
// to keep the connection busy. A controller still passes over it; a host sends none (peers
// built to the protocol refuse it), and keeps the wait alive with SCTP heartbeats instead.
struct ApprovalPending {
  std::string session_id;
};

using SessionHandshakeMessage = std::variant<Hello, Prove, Challenge, Reject, Decision, ApprovalPending>;

// "HELLO", "PROVE", "CHALLENGE", "REJECT", "DECISION", "APPROVAL_PENDING".
std::string_view message_tag(const SessionHandshakeMessage& message);

// Compact JSON, "type" first, then the fields in declaration order; a DECISION without reason
// carries "reasonCode": null. The bytes are wiped when released (PROVE carries the secret).
std::expected<support::SecretBuffer, support::JsonError> serialize_handshake_message(
    const SessionHandshakeMessage& message);

// One JSON object, "type" anywhere, undeclared members ignored, declared members required
// (DECISION's reasonCode may be missing or null), numbers within their field type. Every
// string of the parsed document is wiped before returning.
std::expected<SessionHandshakeMessage, support::JsonError> parse_session_handshake_message(std::string_view bytes);

}  // namespace velmar::remote_control
