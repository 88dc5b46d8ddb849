#pragma once
// The host half of the authentication exchange: HELLO and PROVE in, the controller's
// signature and access secret (or the person at the host) checked, CHALLENGE out, session
// key derived; every failure answered with a REJECT.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/access_mode.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/handshake/secret_verifier.hpp"
#include "support/async.hpp"
#include "support/random.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

enum class HostHandshakeErrorKind : std::uint8_t {
  InvalidSessionId,
  InvalidControllerFingerprint,
  InvalidHostFingerprint,
  HostIdentityMismatch,
  HostNonceInvalid,
  SecretInvalid,
  ViewCapabilityRequired,
  InvalidTimeout,
  Timeout,
  ChannelUnavailable,
  SerializationFailed,
  EmptyPayload,
  PayloadTooLarge,
  InvalidPayload,
  ExpectedHello,
  InvalidProtocolVersion,
  WrongHelloSession,
  InvalidHelloSequence,
  UnexpectedHelloController,
  InvalidControllerNonce,
  ExpectedProve,
  WrongProveSession,
  InvalidProveSequence,
  UnexpectedProveController,
  UnexpectedMode,
  UnexpectedCapabilities,
  InvalidOneTimeSecret,
  SecretVerifierUnavailable,
  ConnectionApprovalUnavailable,
  ConnectionApprovalRejected,
  MissingProveSignature,
  HandshakeSignature,
  KeyDerivationFailed,
  DeviceSignature,
  ConnectionApprovalTimedOut,
  HeldBack,          // a controller the host does not know, during a pause after wrong passwords
  ApprovalHeldBack,  // a request for approval from a device whose last card ended unapproved
  ControllerLeft,    // the controller went away while its request for approval waited
  HostBusy,          // a proof that passed while another start holds the host, or its session runs
  ApprovalHostBusy,  // a request for approval while another start holds the host (its card taken down)
};
using HostHandshakeError = HandshakeHalfError<HostHandshakeErrorKind>;
std::string display_message(const HostHandshakeError& e);
std::string_view variant_name(HostHandshakeError::Kind k);
std::string diagnostic_form(const HostHandshakeError& e);
// The REJECT reason code that answers the error: always one of the six every controller knows,
// the nearest in meaning; the finer reason goes in the REJECT's detail.
std::string_view reject_reason_code(const HostHandshakeError& e);
// "approval_timeout", "approval_cooldown", "host_paused", "host_busy", "controller_left"; nothing
// where the code says it all.
std::optional<std::string_view> reject_reason_detail(const HostHandshakeError& e);

// Why the host's door keeps a controller out: HeldBack (a pause; with its cause),
// ApprovalHeldBack (the device's rest), HostBusy or ApprovalHostBusy, and for the first two how
// long it still lasts.
struct HostRefusal {
  HostHandshakeErrorKind kind = HostHandshakeErrorKind::HostBusy;
  std::chrono::seconds retry_after{0};
  PauseCause cause = PauseCause::Unknown;
};
HostHandshakeError refusal_error(const HostRefusal& refusal);
std::optional<std::uint64_t> retry_after_seconds(const HostHandshakeError& e);
// The reason code of every refusal that has no code of its own.
inline constexpr std::string_view kAuthenticationFailedReason = "authentication_failed";

inline constexpr std::chrono::seconds kHostHandshakeTimeout{75};

class HostDoorPass;
inline constexpr std::size_t kHostNonceBytes = 32;

struct HostHandshakeContext {
  std::string session_id;
  std::string controller_device_id;
  std::string host_device_id;
  domain::DeviceSigningKey host_key;
  support::SecretBuffer host_nonce;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> capabilities;
  support::SteadyClock::duration timeout = kHostHandshakeTimeout;
  DtlsBinding dtls;  // as the host's own descriptions name the two ends
  // The host's door for this start; absent: nobody is kept out and nothing is claimed.
  std::shared_ptr<HostDoorPass> door{};
};

// 32 fresh bytes of the random source: every session draws its own.
support::SecretBuffer fresh_host_nonce(support::RandomSource& random = support::system_random());

// Checks, in order: session id, controller and host device ids are 1..256 printable bytes;
// the key's device id is the host device id; the nonce has 16..256 bytes; the capabilities
// hold view_screen; the time limit is not zero.
std::expected<HostHandshakeContext, HostHandshakeError> new_host_handshake_context(
    std::string session_id, std::string controller_device_id, std::string host_device_id,
    domain::DeviceSigningKey host_key, support::SecretBuffer host_nonce, domain::RemoteMode mode,
    std::vector<domain::RemoteCapability> capabilities, support::SteadyClock::duration timeout = kHostHandshakeTimeout);

// The person at the host decides. A refusal, an expiry and an internal failure all end as
// false; the handshake's own time limit may cancel the wait.
enum class ApprovalOutcome { Approved, Refused, TimedOut };
struct ApprovalAnswer {
  ApprovalOutcome outcome = ApprovalOutcome::Refused;
};

// How a card ended without an approval, as the door hears it.
enum class CardEnd : std::uint8_t { Refused, TimedOut, ControllerLeft, Withdrawn };

// One start's way through the host's door, asked at each step of its handshake. Starts run side
// by side up to their verdict; none that has proven nothing keeps another out.
class HostDoorPass {
 public:
  virtual ~HostDoorPass() = default;
  // The controller's signature proved `controller_id`; asked before its proof is judged or its
  // card shown. A refusal ends the handshake.
  virtual support::Awaitable<std::optional<HostRefusal>> proven(std::string controller_id,
                                                                AuthenticationMethod method) = 0;
  // The proof went to the verifier, which counts what it judges.
  virtual void proof_judged() = 0;
  // The password was accepted or the person approved: the host's session is taken for this
  // start, or it is refused (another start or a session holds the host).
  virtual support::Awaitable<std::optional<HostRefusal>> admit(AuthenticationMethod method) = 0;
  // While the card is up: completes once another start has taken the host.
  virtual support::Awaitable<void> taken_by_another() = 0;
  virtual void card_ended(CardEnd how) = 0;
};

class ConnectionApprovalCallback {
 public:
  virtual ~ConnectionApprovalCallback() = default;
  virtual support::Awaitable<bool> request_approval(std::string session_id, std::string controller_device_id,
                                                    domain::RemoteMode mode,
                                                    std::vector<domain::RemoteCapability> capabilities) = 0;
  // The answer with the reason it is no approval, which the controller is told (a request left
  // unanswered is no refusal); by default every failure counts as refused.
  virtual support::Awaitable<ApprovalAnswer> request_approval_outcome(
      std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
      std::vector<domain::RemoteCapability> capabilities);
};
using SharedConnectionApprovalCallback = std::shared_ptr<ConnectionApprovalCallback>;

struct HostHandshakeOutcome {
  std::string session_id;
  SessionAuthorizationKey key;
  AuthenticationMethod authentication = AuthenticationMethod::Password;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::vector<domain::RemoteCapability> capabilities;
  std::string controller_public_key;
  std::string controller_fingerprint;
  support::SecretBuffer controller_nonce;
  support::SecretBuffer host_nonce;
  bool manual_approval() const { return authentication == AuthenticationMethod::ManualApproval; }
};

// Runs the host half within the context's time limit; on failure the REJECT has been sent
// (or could not be) before the error returns. Without an approval callback a request for
// manual approval is refused. The verifier runs on the blocking pool.
support::Awaitable<std::expected<HostHandshakeOutcome, HostHandshakeError>> run_host_handshake(
    const HostHandshakeContext& context, HandshakeChannel& channel, remote_control::SharedSecretVerifier verifier,
    SharedConnectionApprovalCallback approval, support::asio::thread_pool& blocking_pool);

// Refuses a controller whose handshake cannot run on this connection at all, as every other
// refusal is answered: logged, then a REJECT with `reason_code`. It goes out where a refused
// proof's would, once the controller's HELLO and PROVE (sent back to back) are in, or at once
// when its first message is not a HELLO, or when the context's time limit passes; the
// controller then reads the REJECT rather than a channel closed under its PROVE.
support::Awaitable<void> refuse_host_handshake(const HostHandshakeContext& context, HandshakeChannel& channel,
                                               std::string_view reason_code);

// Everything a host session start (or the checker's host) hands the handshake at once.
struct HostHandshakeConfig {
  std::string session_id;
  std::string controller_fingerprint;
  std::string host_fingerprint;
  std::vector<domain::RemoteCapability> capabilities;
  support::SecretBuffer host_nonce;
  domain::DeviceSigningKey host_identity;
  remote_control::SharedSecretVerifier verifier;
  SharedConnectionApprovalCallback approval;  // may be empty
  domain::RemoteMode mode = domain::RemoteMode::View;
  DtlsBinding dtls;
};

// Builds the context from the configuration (its errors end the run without a REJECT, as
// nothing has been exchanged), then runs the host half on the "remote-control" channel.
support::Awaitable<std::expected<HostHandshakeOutcome, HostHandshakeError>> run_host_handshake(
    HostHandshakeConfig config, support::SteadyClock::duration time_limit, DataChannel& channel,
    support::asio::thread_pool& blocking_pool);

}  // namespace velmar::remote_control
