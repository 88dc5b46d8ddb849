#pragma once
// The controller half of the authentication exchange: HELLO and PROVE out, then the host's
// CHALLENGE checked against the host identity of the ticket (or its REJECT turned into a
// specific error), and the session key derived.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/access_mode.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "support/async.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

enum class ControllerHandshakeErrorKind : std::uint8_t {
  InvalidSessionId,
  InvalidControllerFingerprint,
  InvalidHostFingerprint,
  ControllerNonceTooShort,
  SecretTooShort,
  ViewCapabilityRequired,
  ControllerIdentityMismatch,
  HandshakeSignature,
  InvalidTimeout,
  Timeout,
  ChannelUnavailable,
  SerializationFailed,
  EmptyPayload,
  PayloadTooLarge,
  InvalidPayload,
  UnexpectedMessage,
  RemoteOneTimePasswordRejected,
  RemoteProtocolMismatch,
  RemoteAuthenticationUnavailable,
  RemoteAuthenticationRejected,
  RemoteApprovalRejected,
  RemoteApprovalUnavailable,
  WrongSession,
  InvalidChallengeSequence,
  UnexpectedHost,
  InvalidHostNonce,
  MissingChallengeSignature,
  InvalidChallengeSignature,
  KeyDerivationFailed,
  DeviceSignature,
  RemoteApprovalTimedOut,
  RemoteHostPaused,        // new devices kept out for a while after failed proofs (retry_after, cause)
  RemoteApprovalHeldBack,  // no card while this device's requests rest (retry_after)
  RemoteHostBusy,          // another session holds the host
};
using ControllerHandshakeError = HandshakeHalfError<ControllerHandshakeErrorKind>;
std::string display_message(const ControllerHandshakeError& e);
std::string_view variant_name(ControllerHandshakeError::Kind k);
std::string diagnostic_form(const ControllerHandshakeError& e);
// A refusal the host means to last a while: waiting is the answer, not a fault of either side.
bool is_host_hold(const ControllerHandshakeError& e);

inline constexpr std::chrono::seconds kControllerHandshakeTimeout{30};
inline constexpr std::chrono::seconds kControllerApprovalHandshakeTimeout{75};
// 30 seconds, or 75 when the person at the host must approve.
inline std::chrono::seconds controller_handshake_time_limit(bool manual_approval) {
  return manual_approval ? kControllerApprovalHandshakeTimeout : kControllerHandshakeTimeout;
}

// What the controller session start hands the handshake.
struct ControllerHandshakeConfig {
  std::string session_id;
  domain::DeviceSigningKey identity;  // the own device key
  std::string controller_device_id;
  std::string host_device_id;
  domain::DevicePublicKey host_public_key;  // parsed from the ticket's host public key
  support::SecretBuffer controller_nonce;
  support::SecretBuffer secret;
  std::vector<domain::RemoteCapability> capabilities;
  domain::RemoteMode mode = domain::RemoteMode::View;
  bool manual_approval = false;
  support::SteadyClock::duration time_limit = kControllerHandshakeTimeout;
  DtlsBinding dtls;  // as the controller's own descriptions name the two ends
};

// The checked configuration, ready to run.
struct ControllerHandshakeContext {
  ControllerHandshakeConfig config;
  std::string own_key_text;
};

// The secret a manual-approval request presents (the host does not check it).
support::SecretBuffer manual_approval_secret();

// Checks, in order: session id, controller and host device ids are 1..256 printable bytes;
// the identity's device id is the controller device id; nonce and secret hold 16 bytes or
// more; the capabilities hold view_screen; the time limit is not zero.
std::expected<ControllerHandshakeContext, ControllerHandshakeError> prepare_controller_handshake(
    ControllerHandshakeConfig config);

// HELLO and PROVE, then the host's answer, all within the context's time limit.
support::Awaitable<std::expected<SessionAuthorizationKey, ControllerHandshakeError>> run_controller_handshake(
    const ControllerHandshakeContext& context, HandshakeChannel& channel);
// The same on the session's "remote-control" data channel, preparing the configuration first.
support::Awaitable<std::expected<SessionAuthorizationKey, ControllerHandshakeError>> run_controller_handshake(
    ControllerHandshakeConfig config, DataChannel& channel);

}  // namespace velmar::remote_control
