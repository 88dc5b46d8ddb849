/*
 * Turns handshake data into fixed byte layouts and computes hashes, HMACs and a key over them. For
 * PROVE, the inputs are checked first, then serialized, and the bytes feed either the proof or the
 * check of a received proof. A CHALLENGE transcript is built from a PROVE transcript and holds its
 * SHA-256, so the host's step refers to one exact request. The secret and both nonces then give
 * the session key, under which a DECISION is signed and verified over the same serialization. The
 * functions keep no state between calls. A change to field order, width or label must reach both
 * peers together, or their results no longer match.
 */
#include "remote_control/handshake/handshake_transcript.hpp"

#include <algorithm>

#include <sodium.h>

#include "support/base64url.hpp"
#include "support/diagnostic.hpp"
#include "support/hkdf_sha256.hpp"

namespace velmar::remote_control {
namespace {

using TE = HandshakeTranscriptError::Kind;
using KE = SessionAuthorizationKeyError::Kind;

// Big-endian, whatever the byte order of the machine: i = 0 takes the top byte (shift 56), i = 7
// the lowest (shift 0). 258 becomes six zero bytes, then 0x01, 0x02.
void put_u64(support::SecretBuffer& out, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  out.append(b);
}
void put_u8(support::SecretBuffer& out, std::uint8_t v) { out.append(std::span<const std::uint8_t>(&v, 1)); }
// Starts a transcript or the key's salt with its own label and a two-byte version, so bytes built
// for one purpose cannot pass for another. The PROVE label of 42 bytes makes a head of 8 + 42 + 2
// = 52 bytes.
void put_head(support::SecretBuffer& out, std::string_view label) {
  domain::write_length_prefixed(out, label);
  const std::uint8_t version[2] = {0x00, 0x01};
  out.append(version);
}

// The switch has no default, so a compiler can warn when a new kind lacks its name here.
std::string_view transcript_variant(TE k) {
  switch (k) {
    case TE::InvalidSessionId:
      return "InvalidSessionId";
    case TE::InvalidSequence:
      return "InvalidSequence";
    case TE::InvalidControllerNonce:
      return "InvalidControllerNonce";
    case TE::InvalidHostNonce:
      return "InvalidHostNonce";
    case TE::InvalidSecret:
      return "InvalidSecret";
    case TE::ViewCapabilityRequired:
      return "ViewCapabilityRequired";
    case TE::TooManyCapabilities:
      return "TooManyCapabilities";
    case TE::InvalidHostFingerprint:
      return "InvalidHostFingerprint";
    case TE::KeyIdentityMismatch:
      return "KeyIdentityMismatch";
    case TE::DigestFailed:
      return "DigestFailed";
    case TE::DeviceSignature:
      return "DeviceSignature";
    case TE::MissingDtlsBinding:
      return "MissingDtlsBinding";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view key_variant(KE k) {
  switch (k) {
    case KE::KeyTooShort:
      return "KeyTooShort";
    case KE::SecretTooShort:
      return "SecretTooShort";
    case KE::ControllerNonceTooShort:
      return "ControllerNonceTooShort";
    case KE::HostNonceTooShort:
      return "HostNonceTooShort";
    case KE::EmptySessionId:
      return "EmptySessionId";
    case KE::KeyDerivationFailed:
      return "KeyDerivationFailed";
    case KE::NotDecision:
      return "NotDecision";
    case KE::InvalidSignatureEncoding:
      return "InvalidSignatureEncoding";
    case KE::SignatureMismatch:
      return "SignatureMismatch";
  }
  return "";
}

bool has_view(std::span<const domain::RemoteCapability> caps) {
  return std::find(caps.begin(), caps.end(), domain::RemoteCapability::ViewScreen) != caps.end();
}

// Returns a view into the caller's text, empty when there is nothing but space. The characters are
// listed by hand, so the result does not depend on the locale.
std::string_view trim_ascii_space(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string display_message(const HandshakeTranscriptError& e) {
  switch (e.kind()) {
    case TE::InvalidSessionId:
      return "握手会话 ID 无效";
    case TE::InvalidSequence:
      return "握手序号必须大于零";
    case TE::InvalidControllerNonce:
      return "Controller nonce 长度无效";
    case TE::InvalidHostNonce:
      return "Host nonce 长度无效";
    case TE::InvalidSecret:
      return "一次性秘密长度无效";
    case TE::ViewCapabilityRequired:
      return "握手请求必须包含 view_screen 能力";
    case TE::TooManyCapabilities:
      return "请求能力数量超过上限";
    case TE::InvalidHostFingerprint:
      return "Host 设备指纹无效";
    case TE::KeyIdentityMismatch:
      return "签名密钥与 transcript 公开身份不匹配";
    case TE::DigestFailed:
      return "PROVE transcript 摘要失败";
    // The one kind whose inner error means something; for the others inner() is just its default
    // value.
    case TE::DeviceSignature:
      return "设备签名失败: " + display_message(e.inner());
    case TE::MissingDtlsBinding:
      return "缺少 DTLS 证书指纹";
  }
  return "";
}

std::string diagnostic_form(const HandshakeTranscriptError& e) {
  if (e.kind() == TE::DeviceSignature) return support::diag_tuple("DeviceSignature", diagnostic_form(e.inner()));
  return std::string(transcript_variant(e.kind()));
}

std::string display_message(const SessionAuthorizationKeyError& e) {
  // Formatted before the switch for every kind, but used only by the four length errors; the rest
  // are normally built with a minimum of 0.
  const auto min = std::to_string(e.minimum());
  switch (e.kind()) {
    case KE::KeyTooShort:
      return "会话授权密钥不得少于 " + min + " 字节";
    case KE::SecretTooShort:
      return "一次性秘密不得少于 " + min + " 字节";
    case KE::ControllerNonceTooShort:
      return "Controller nonce 不得少于 " + min + " 字节";
    case KE::HostNonceTooShort:
      return "Host nonce 不得少于 " + min + " 字节";
    case KE::EmptySessionId:
      return "会话 ID 不能为空";
    case KE::KeyDerivationFailed:
      return "会话授权密钥派生失败";
    case KE::NotDecision:
      return "消息不是授权 Decision";
    case KE::InvalidSignatureEncoding:
      return "授权签名不是规范的 Base64URL HMAC-SHA256";
    case KE::SignatureMismatch:
      return "授权签名验证失败";
  }
  return "";
}

// The four length errors carry their minimum as a record field; the other kinds have no further
// data and give just their name.
std::string diagnostic_form(const SessionAuthorizationKeyError& e) {
  switch (e.kind()) {
    case KE::KeyTooShort:
    case KE::SecretTooShort:
    case KE::ControllerNonceTooShort:
    case KE::HostNonceTooShort:
      return support::diag_record(key_variant(e.kind()), {{"minimum", support::diag_int(e.minimum())}});
    default:
      return std::string(key_variant(e.kind()));
  }
}

bool is_handshake_token(std::string_view text) { return domain::is_printable_token(text).has_value(); }

bool is_signature_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxSignatureTextBytes) return false;
  // A byte of 0x80 or more is refused whether char is signed or not: as a negative value it fails
  // the first comparison, as a positive one the second. Space (0x20) is refused too.
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x21 && ch <= 0x7E; });
}

// Gives a set of capabilities one form, so two peers that list them in different order or with
// repeats still get equal transcripts. Values 2, 0, 2 become 3, 1, 3 and end as 1, 3.
std::vector<std::uint8_t> capability_bytes(std::span<const domain::RemoteCapability> capabilities) {
  std::vector<std::uint8_t> out;
  out.reserve(capabilities.size());
  for (auto c : capabilities) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) + 1));
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The first failed check decides the error. The result holds views of the arguments, so the
// session id, nonce, capabilities and texts must stay alive and unchanged until its bytes have
// been built.
std::expected<ProveTranscript, HandshakeTranscriptError> new_prove_transcript(
    std::string_view session_id, std::span<const std::uint8_t> controller_nonce, const DtlsBinding& dtls,
    bool manual_approval, domain::RemoteMode mode, std::span<const domain::RemoteCapability> capabilities,
    std::string_view controller_public_key, std::string_view controller_fingerprint,
    std::string_view host_fingerprint) {
  if (!is_handshake_token(session_id)) return std::unexpected(TE::InvalidSessionId);
  if (!is_handshake_token(host_fingerprint)) return std::unexpected(TE::InvalidHostFingerprint);
  if (controller_nonce.size() < kMinNonceBytes || controller_nonce.size() > kMaxNonceBytes)
    return std::unexpected(TE::InvalidControllerNonce);
  // All zero: the caller never read the descriptions, and nothing would bind the connection.
  const DtlsFingerprint none{};
  // One unset end is enough to refuse; both certificates must be known before a transcript exists.
  if (dtls.controller == none || dtls.host == none) return std::unexpected(TE::MissingDtlsBinding);
  // Counts the list as given, before repeats are removed: 17 entries are refused even if they all
  // name the same capability.
  if (capabilities.size() > kMaxTranscriptCapabilities) return std::unexpected(TE::TooManyCapabilities);
  if (!has_view(capabilities)) return std::unexpected(TE::ViewCapabilityRequired);
  auto key = domain::parse_device_public_key(controller_public_key);
  if (!key) return std::unexpected(HandshakeTranscriptError::device_signature(key.error()));
  // The fingerprint is compared with the one computed from the parsed key, so a caller cannot pair
  // a valid key with the fingerprint of another device.
  if (auto m = domain::check_fingerprint_match(key->fingerprint, controller_fingerprint); !m)
    return std::unexpected(HandshakeTranscriptError::device_signature(m.error()));
  // Filled by position in the order of the struct's members. Several neighbours are string views,
  // so a swap would compile and silently change what is signed. The closing 2 is the sequence
  // number, the default of Prove::seq.
  return ProveTranscript{session_id,
                         controller_nonce,
                         dtls,
                         manual_approval,
                         mode,
                         capabilities,
                         controller_public_key,
                         controller_fingerprint,
                         host_fingerprint,
                         2};
}

// Serializes without checking again; it relies on a transcript that came from
// new_prove_transcript.
support::SecretBuffer prove_transcript_bytes(const ProveTranscript& t) {
  const auto caps = capability_bytes(t.capabilities);
  support::SecretBuffer out;
  out.resize(0);
  // Mirrors the writes below, with 8 bytes for each length prefix: the two certificate hashes take
  // 2 * (8 + 32) = 80 bytes, and a manual approval adds 8 + 18 = 26. A field added below belongs
  // in this sum as well.
  std::size_t size = 8 + kProveTranscriptLabel.size() + 2 + 8 + t.session_id.size() + 8 + 8 +
                     t.controller_nonce.size() + 2 * (8 + t.dtls.controller.size()) +
                     (t.manual_approval ? 8 + kManualApprovalMarker.size() : 0) + 1 + 8 + caps.size() + 8 +
                     t.controller_public_key.size() + 8 + t.controller_fingerprint.size() + 8 +
                     t.host_fingerprint.size();
  out.resize(size);
  // Back to length zero, so that the first append lands at the start and not behind the sized
  // region.
  out.resize(0);
  put_head(out, kProveTranscriptLabel);
  domain::write_length_prefixed(out, t.session_id);
  put_u64(out, t.seq);
  domain::write_length_prefixed(out, t.controller_nonce);
  domain::write_length_prefixed(out, t.dtls.controller);
  domain::write_length_prefixed(out, t.dtls.host);
  // Present only for a manual approval, so a signature over such a request does not fit a password
  // request with the same fields, nor the reverse.
  if (t.manual_approval) domain::write_length_prefixed(out, kManualApprovalMarker);
  // The enumerator's numeric value goes into the signed bytes, so reordering the modes would
  // change the transcript.
  put_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(t.mode) + 1));
  domain::write_length_prefixed(out, caps);
  domain::write_length_prefixed(out, t.controller_public_key);
  domain::write_length_prefixed(out, t.controller_fingerprint);
  domain::write_length_prefixed(out, t.host_fingerprint);
  return out;
}

// The secret is the HMAC key and the transcript its message, so the proof holds for this session,
// nonce, connection and set of rights only.
std::array<std::uint8_t, kProveProofBytes> prove_proof(std::span<const std::uint8_t> secret, const ProveTranscript& t) {
  auto bytes = prove_transcript_bytes(t);
  return support::hmac_sha256(secret, bytes.bytes());
}

bool check_prove_proof(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> transcript,
                       std::span<const std::uint8_t> proof) {
  // The length is no secret, so a wrong one may end the check early, before any HMAC is computed.
  if (proof.size() != kProveProofBytes) return false;
  auto expected = support::hmac_sha256(secret, transcript);
  const bool same = support::constant_time_equal(proof, expected);
  // The computed value is the valid proof for this transcript, so it does not stay on the stack.
  // sodium_memzero is used because a compiler may drop a plain memset of a variable that is not
  // read again.
  sodium_memzero(expected.data(), expected.size());
  return same;
}

// Takes the certificate hashes from the PROVE transcript instead of a parameter, so both
// transcripts name the same connection. The result borrows the host's nonce and texts, but owns
// the digest.
std::expected<ChallengeTranscript, HandshakeTranscriptError> new_challenge_transcript(
    const ProveTranscript& prove, std::uint64_t seq, std::span<const std::uint8_t> host_nonce,
    std::string_view host_public_key, std::string_view host_fingerprint) {
  if (seq == 0) return std::unexpected(TE::InvalidSequence);
  if (host_nonce.size() < kMinNonceBytes || host_nonce.size() > kMaxNonceBytes)
    return std::unexpected(TE::InvalidHostNonce);
  auto key = domain::parse_device_public_key(host_public_key);
  if (!key) return std::unexpected(HandshakeTranscriptError::device_signature(key.error()));
  if (auto m = domain::check_fingerprint_match(key->fingerprint, host_fingerprint); !m)
    return std::unexpected(HandshakeTranscriptError::device_signature(m.error()));
  // The empty braces stand for the digest, which is filled in just below.
  ChallengeTranscript t{host_nonce, host_public_key, host_fingerprint, {}, prove.dtls, seq};
  auto bytes = prove_transcript_bytes(prove);
  // Hashes the whole PROVE serialization, so a change of any field in it, such as the mode or one
  // capability, also changes the CHALLENGE bytes. crypto_hash_sha256 writes 32 bytes and returns 0
  // on success.
  if (crypto_hash_sha256(t.prove_digest.data(), bytes.data(), bytes.size()) != 0)
    return std::unexpected(TE::DigestFailed);
  return t;
}

support::SecretBuffer challenge_transcript_bytes(const ChallengeTranscript& t) {
  support::SecretBuffer out;
  // Same bookkeeping as for PROVE: head 8 + 46 + 2 = 56, digest 8 + 32 = 40 and sequence 8 make
  // 104 bytes before the host nonce.
  out.resize(8 + kChallengeTranscriptLabel.size() + 2 + 8 + 32 + 8 + 8 + t.host_nonce.size() + 8 +
             t.host_public_key.size() + 8 + t.host_fingerprint.size() + 2 * (8 + t.dtls.controller.size()));
  out.resize(0);
  put_head(out, kChallengeTranscriptLabel);
  domain::write_length_prefixed(out, t.prove_digest);
  put_u64(out, t.seq);
  domain::write_length_prefixed(out, t.host_nonce);
  domain::write_length_prefixed(out, t.host_public_key);
  domain::write_length_prefixed(out, t.host_fingerprint);
  domain::write_length_prefixed(out, t.dtls.controller);
  domain::write_length_prefixed(out, t.dtls.host);
  return out;
}

// Shared by signing and verifying, so both cover the same fields. The signature member is left
// out, since it is computed from these bytes.
std::expected<std::vector<std::uint8_t>, SessionAuthorizationKeyError> authorization_decision_transcript(
    const SessionHandshakeMessage& message) {
  const auto* d = std::get_if<Decision>(&message);
  if (d == nullptr) return std::unexpected(KE::NotDecision);
  support::SecretBuffer out;
  put_head(out, kDecisionTranscriptLabel);
  domain::write_length_prefixed(out, d->session_id);
  put_u64(out, d->seq);
  put_u8(out, d->approved ? 1 : 0);
  domain::write_length_prefixed(out, capability_bytes(d->granted_capabilities));
  put_u64(out, d->grant_version);
  put_u64(out, d->expires_in_seconds);
  // A flag byte tells a missing reason from an empty one: missing ends in 0, while an empty text
  // writes 1 and then a length of zero.
  if (d->reason_code) {
    put_u8(out, 1);
    domain::write_length_prefixed(out, *d->reason_code);
  } else {
    put_u8(out, 0);
  }
  return std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end());
}

// Both peers must pass the same secret, session id and nonces, with the controller's nonce first;
// any difference gives another key, which shows up only later as a failed DECISION signature. Only
// minimum lengths are checked here: 15 bytes fail, 16 pass.
std::expected<SessionAuthorizationKey, SessionAuthorizationKeyError> derive_session_authorization_key(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> controller_nonce,
    std::span<const std::uint8_t> host_nonce, std::string_view session_id) {
  if (secret.size() < kMinSecretBytes) return std::unexpected(SessionAuthorizationKeyError(KE::SecretTooShort, 16));
  if (controller_nonce.size() < kMinNonceBytes)
    return std::unexpected(SessionAuthorizationKeyError(KE::ControllerNonceTooShort, 16));
  if (host_nonce.size() < kMinNonceBytes)
    return std::unexpected(SessionAuthorizationKeyError(KE::HostNonceTooShort, 16));
  // Trimming serves this test only. An id of nothing but spaces is refused, while one with a space
  // at its edge enters the salt unchanged.
  if (trim_ascii_space(session_id).empty()) return std::unexpected(KE::EmptySessionId);
  support::SecretBuffer salt;
  put_head(salt, kSessionKeyLabel);
  domain::write_length_prefixed(salt, session_id);
  domain::write_length_prefixed(salt, controller_nonce);
  domain::write_length_prefixed(salt, host_nonce);
  support::SecretBuffer info;
  // Unlike put_head, this writes the label without a length prefix, so info is 43 + 2 = 45 bytes.
  // Using put_head here would derive a different key.
  info.append(domain::text_bytes(kSessionKeyLabel));
  const std::uint8_t version[2] = {0x00, 0x01};
  info.append(version);
  auto okm = support::hkdf_sha256(salt.bytes(), secret, info.bytes(), kSessionKeyBytes);
  if (!okm) return std::unexpected(KE::KeyDerivationFailed);
  return SessionAuthorizationKey(std::move(*okm));
}

std::string device_public_key_text(const domain::DeviceSigningKey& identity) { return identity.public_key_text(); }

// Meant to run before signing: the key text and fingerprint named in a transcript must be those of
// the key that signs it, or the peer would check the signature against another key.
std::expected<void, HandshakeTranscriptError> check_signing_identity(const domain::DeviceSigningKey& identity,
                                                                     std::string_view public_key_text,
                                                                     std::string_view fingerprint) {
  if (identity.public_key_text() != public_key_text || identity.device_id() != fingerprint)
    return std::unexpected(TE::KeyIdentityMismatch);
  return {};
}

std::expected<void, HandshakeTranscriptError> check_peer_identity(const domain::DevicePublicKey& peer,
                                                                  std::string_view public_key_text,
                                                                  std::string_view fingerprint) {
  // Compares the re-encoded key as text, so another spelling of the same key bytes is refused as
  // well.
  if (domain::encode_base64(peer.public_key) != public_key_text) return std::unexpected(TE::KeyIdentityMismatch);
  if (auto m = domain::check_fingerprint_match(peer.fingerprint, fingerprint); !m)
    return std::unexpected(HandshakeTranscriptError::device_signature(m.error()));
  return {};
}

// Takes the message by value and returns it with the signature set, replacing one that was already
// there. Any message other than a DECISION comes back as NotDecision.
std::expected<SessionHandshakeMessage, SessionAuthorizationKeyError> sign_authorization_decision(
    const SessionAuthorizationKey& key, SessionHandshakeMessage message) {
  auto transcript = authorization_decision_transcript(message);
  if (!transcript) return std::unexpected(transcript.error());
  auto tag = support::hmac_sha256(key.bytes(), *transcript);
  // std::get cannot throw here, since the transcript exists only for a Decision.
  std::get<Decision>(message).signature = support::encode_base64url(tag);
  return message;
}

std::expected<void, SessionAuthorizationKeyError> verify_authorization_decision(
    const SessionAuthorizationKey& key, const SessionHandshakeMessage& message) {
  auto transcript = authorization_decision_transcript(message);
  if (!transcript) return std::unexpected(transcript.error());
  const auto& signature = std::get<Decision>(message).signature;
  std::array<std::uint8_t, 32> given{};
  // Checked before decoding, so that text of another length never reaches the 32-byte buffer.
  if (support::decoded_base64url_size(signature) != given.size()) return std::unexpected(KE::InvalidSignatureEncoding);
  auto n = support::decode_base64url_into(signature, given);
  // Encoding again and comparing admits just one text per tag. 32 bytes are 256 bits but need 43
  // characters, which hold 258; the two spare bits would otherwise let different last characters
  // stand for the same tag.
  if (!n || *n != given.size() || support::encode_base64url(given) != signature)
    return std::unexpected(KE::InvalidSignatureEncoding);
  auto expected = support::hmac_sha256(key.bytes(), *transcript);
  const bool same = support::constant_time_equal(given, expected);
  // Wiped before the result is looked at, so that a mismatch does not leave the correct tag behind
  // either.
  sodium_memzero(expected.data(), expected.size());
  if (!same) return std::unexpected(KE::SignatureMismatch);
  return {};
}

}  // namespace velmar::remote_control
