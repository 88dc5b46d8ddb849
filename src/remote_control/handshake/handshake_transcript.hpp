#pragma once
// The byte strings that the handshake signs and authenticates (PROVE, CHALLENGE and DECISION
// transcripts), the session authorization key derived by both peers, and the identity checks
// around signing and verifying.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/access_mode.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "support/kind_error.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

// Domain labels of the transcripts and the key derivation; both peers use exactly these.
inline constexpr std::string_view kProveTranscriptLabel = "corvane remote-control prove transcript v1";
inline constexpr std::string_view kChallengeTranscriptLabel = "corvane remote-control challenge transcript v1";
inline constexpr std::string_view kDecisionTranscriptLabel = "corvane remote-control grant decision transcript";
inline constexpr std::string_view kSessionKeyLabel = "corvane remote-control session authz key v1";
inline constexpr std::string_view kManualApprovalMarker = "manual approval v1";
// What a controller sends as its secret when it asks the person at the host instead of
// proving a password; the host does not check it.
inline constexpr std::string_view kManualApprovalSecret = "corvane manual approval v1";
static_assert(kProveTranscriptLabel.size() == 42);
static_assert(kChallengeTranscriptLabel.size() == 46);
static_assert(kDecisionTranscriptLabel.size() == 48);
static_assert(kSessionKeyLabel.size() == 43);
static_assert(kManualApprovalMarker.size() == 18);
static_assert(kManualApprovalSecret.size() == 26);

inline constexpr std::size_t kMinNonceBytes = 16;
inline constexpr std::size_t kMaxNonceBytes = 256;
inline constexpr std::size_t kMinSecretBytes = 16;
inline constexpr std::size_t kMaxSecretBytes = 1024;
inline constexpr std::size_t kMaxTranscriptCapabilities = 16;
inline constexpr std::size_t kSessionKeyBytes = 32;
inline constexpr std::size_t kProveProofBytes = 32;

// SHA-256 of a DTLS certificate, as a description's a=fingerprint names it.
using DtlsFingerprint = std::array<std::uint8_t, 32>;
// Both ends of the peer connection as this side's own descriptions name them (the controller's
// first). Both transcripts carry them, so a relay that answers each side with a certificate of
// its own leaves the two sides with different transcripts and breaks both signatures.
struct DtlsBinding {
  DtlsFingerprint controller{};
  DtlsFingerprint host{};
  friend bool operator==(const DtlsBinding&, const DtlsBinding&) = default;
};
// The binding from what a peer connection's descriptions name (local = our own certificate).
inline DtlsBinding dtls_binding(bool host, const std::array<std::uint8_t, 32>& local,
                                const std::array<std::uint8_t, 32>& remote) {
  return host ? DtlsBinding{remote, local} : DtlsBinding{local, remote};
}

class HandshakeTranscriptError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSessionId,
    InvalidSequence,
    InvalidControllerNonce,
    InvalidHostNonce,
    InvalidSecret,
    ViewCapabilityRequired,
    TooManyCapabilities,
    InvalidHostFingerprint,
    KeyIdentityMismatch,
    DigestFailed,
    DeviceSignature,
    MissingDtlsBinding,
  };
  HandshakeTranscriptError(Kind kind) : kind_(kind) {}  // NOLINT: plain variants convert
  static HandshakeTranscriptError device_signature(domain::DeviceSignatureError inner) {
    HandshakeTranscriptError e(Kind::DeviceSignature);
    e.inner_ = inner;
    return e;
  }
  Kind kind() const { return kind_; }
  domain::DeviceSignatureError inner() const { return inner_; }
  friend bool operator==(const HandshakeTranscriptError&, const HandshakeTranscriptError&) = default;

 private:
  Kind kind_;
  domain::DeviceSignatureError inner_ = domain::DeviceSignatureError::InvalidSignature;
};
std::string display_message(const HandshakeTranscriptError& e);
std::string diagnostic_form(const HandshakeTranscriptError& e);

// What an error of either handshake half carries besides its kind: a byte count (the minimum
// of a value too short, the size of a payload too large) or the inner error.
struct HandshakeErrorPayload {
  std::size_t size = 0;
  std::uint8_t cause = 0;  // a refusal that lasts: what it came from
  HandshakeTranscriptError transcript{HandshakeTranscriptError::Kind::DigestFailed};
  domain::DeviceSignatureError signature = domain::DeviceSignatureError::InvalidSignature;
  friend bool operator==(const HandshakeErrorPayload&, const HandshakeErrorPayload&) = default;
};

// The error of one handshake half, over the kinds of that half.
template <typename KindEnum>
class HandshakeHalfError : public support::KindError<KindEnum, HandshakeErrorPayload> {
 public:
  using Kind = KindEnum;
  using support::KindError<KindEnum, HandshakeErrorPayload>::KindError;
  static HandshakeHalfError too_short(Kind kind, std::size_t minimum) { return {kind, {.size = minimum}}; }
  static HandshakeHalfError payload_too_large(std::size_t actual) { return {Kind::PayloadTooLarge, {.size = actual}}; }
  // A refusal that lasts, with the seconds it still lasts.
  static HandshakeHalfError held_back(Kind kind, std::uint64_t seconds, std::uint8_t cause = 0) {
    return {kind, {.size = static_cast<std::size_t>(seconds), .cause = cause}};
  }
  static HandshakeHalfError handshake_signature(HandshakeTranscriptError inner) {
    return {Kind::HandshakeSignature, {.transcript = inner}};
  }
  static HandshakeHalfError device_signature(domain::DeviceSignatureError inner) {
    return {Kind::DeviceSignature, {.signature = inner}};
  }
  std::size_t minimum() const { return this->payload().size; }
  std::size_t actual() const { return this->payload().size; }
  std::size_t max() const { return kMaxHandshakePayload; }
  std::uint64_t retry_after() const { return this->payload().size; }
  std::uint8_t cause() const { return this->payload().cause; }
  const HandshakeTranscriptError& transcript_error() const { return this->payload().transcript; }
  domain::DeviceSignatureError signature_error() const { return this->payload().signature; }
};

class SessionAuthorizationKeyError {
 public:
  enum class Kind : std::uint8_t {
    KeyTooShort,
    SecretTooShort,
    ControllerNonceTooShort,
    HostNonceTooShort,
    EmptySessionId,
    KeyDerivationFailed,
    NotDecision,
    InvalidSignatureEncoding,
    SignatureMismatch,
  };
  SessionAuthorizationKeyError(Kind kind, std::size_t minimum = 0) : kind_(kind), minimum_(minimum) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::size_t minimum() const { return minimum_; }
  friend bool operator==(const SessionAuthorizationKeyError&, const SessionAuthorizationKeyError&) = default;

 private:
  Kind kind_;
  std::size_t minimum_;
};
std::string display_message(const SessionAuthorizationKeyError& e);
std::string diagnostic_form(const SessionAuthorizationKeyError& e);

// 32 bytes, wiped when released.
class SessionAuthorizationKey {
 public:
  SessionAuthorizationKey() = default;  // empty; async results need a default value
  explicit SessionAuthorizationKey(support::SecretBuffer bytes) : bytes_(std::move(bytes)) {}
  SessionAuthorizationKey clone() const { return SessionAuthorizationKey(bytes_.clone()); }
  std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }

 private:
  support::SecretBuffer bytes_;
};

// The PROVE transcript's inputs; the values are borrowed from the caller's handshake state,
// which must outlive it. The secret is not among them: PROVE carries a proof of it instead.
struct ProveTranscript {
  std::string_view session_id;
  std::span<const std::uint8_t> controller_nonce;
  DtlsBinding dtls;
  bool manual_approval = false;
  domain::RemoteMode mode = domain::RemoteMode::View;
  std::span<const domain::RemoteCapability> capabilities;
  std::string_view controller_public_key;
  std::string_view controller_fingerprint;
  std::string_view host_fingerprint;
  std::uint64_t seq = 2;
};

struct ChallengeTranscript {
  std::span<const std::uint8_t> host_nonce;
  std::string_view host_public_key;
  std::string_view host_fingerprint;
  std::array<std::uint8_t, 32> prove_digest{};
  DtlsBinding dtls;
  std::uint64_t seq = 1;
};

// 1..256 bytes of 0x21..0x7E.
bool is_handshake_token(std::string_view text);
inline constexpr std::size_t kMaxSignatureTextBytes = 2048;
// 1..2048 bytes of 0x21..0x7E: the form a PROVE or CHALLENGE signature text must have
// before it is decoded.
bool is_signature_token(std::string_view text);
// Capability indices plus one, sorted, repeats removed.
std::vector<std::uint8_t> capability_bytes(std::span<const domain::RemoteCapability> capabilities);

std::expected<ProveTranscript, HandshakeTranscriptError> new_prove_transcript(
    std::string_view session_id, std::span<const std::uint8_t> controller_nonce, const DtlsBinding& dtls,
    bool manual_approval, domain::RemoteMode mode, std::span<const domain::RemoteCapability> capabilities,
    std::string_view controller_public_key, std::string_view controller_fingerprint, std::string_view host_fingerprint);
support::SecretBuffer prove_transcript_bytes(const ProveTranscript& t);
// What PROVE carries instead of a password's secret: HMAC-SHA256 under the secret of the PROVE
// transcript. The host computes the same from what it holds and compares in constant time.
std::array<std::uint8_t, kProveProofBytes> prove_proof(std::span<const std::uint8_t> secret, const ProveTranscript& t);
// Whether `proof` is that HMAC over the PROVE transcript bytes `transcript`; constant time, and
// false unless `proof` has exactly 32 bytes.
bool check_prove_proof(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> transcript,
                       std::span<const std::uint8_t> proof);

std::expected<ChallengeTranscript, HandshakeTranscriptError> new_challenge_transcript(
    const ProveTranscript& prove, std::uint64_t seq, std::span<const std::uint8_t> host_nonce,
    std::string_view host_public_key, std::string_view host_fingerprint);
support::SecretBuffer challenge_transcript_bytes(const ChallengeTranscript& t);

std::expected<std::vector<std::uint8_t>, SessionAuthorizationKeyError> authorization_decision_transcript(
    const SessionHandshakeMessage& message);

std::expected<SessionAuthorizationKey, SessionAuthorizationKeyError> derive_session_authorization_key(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> controller_nonce,
    std::span<const std::uint8_t> host_nonce, std::string_view session_id);

std::string device_public_key_text(const domain::DeviceSigningKey& identity);
std::expected<void, HandshakeTranscriptError> check_signing_identity(const domain::DeviceSigningKey& identity,
                                                                     std::string_view public_key_text,
                                                                     std::string_view fingerprint);
std::expected<void, HandshakeTranscriptError> check_peer_identity(const domain::DevicePublicKey& peer,
                                                                  std::string_view public_key_text,
                                                                  std::string_view fingerprint);

std::expected<SessionHandshakeMessage, SessionAuthorizationKeyError> sign_authorization_decision(
    const SessionAuthorizationKey& key, SessionHandshakeMessage message);
std::expected<void, SessionAuthorizationKeyError> verify_authorization_decision(const SessionAuthorizationKey& key,
                                                                                const SessionHandshakeMessage& message);

}  // namespace velmar::remote_control
