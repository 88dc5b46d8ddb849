/*
 * Rebuilds each handshake transcript field by field and compares it byte for byte with the
 * builders' output, then checks the proofs, keys and signatures computed over those bytes. A
 * shared fixture supplies two fixed-seed devices, a nonce, a secret and a pair of DTLS
 * fingerprints. Data flows one way: the PROVE transcript feeds the HMAC proof, its digest feeds
 * the CHALLENGE transcript, and a key derived from the secret and both nonces signs the decision.
 * The remaining tests give bad input and expect one specific error kind, so a change to field
 * order, limits or error mapping shows up here.
 */
#include "remote_control/handshake/handshake_transcript.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/base64url.hpp"
#include "support/hkdf_sha256.hpp"

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;
using TE = HandshakeTranscriptError::Kind;
using KE = SessionAuthorizationKeyError::Kind;

// The whole 32-byte seed is one repeated value, so different fills give different devices and
// repeated fixtures hold the same keys.
domain::DeviceSigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// The framing comes from the domain helper, while the order of fields is spelled out in each test.
// The tail bytes in the decision test show that framing literally: an 8-byte big-endian length,
// then the text.
void append_lp(std::vector<std::uint8_t>& out, std::string_view s) { domain::write_length_prefixed(out, s); }
// Big-endian, highest byte first: 60 becomes seven zero bytes and then 60. The index must stay
// signed, because the loop ends when it reaches -1.
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Fixture {
  domain::DeviceSigningKey controller = key_of(1);
  domain::DeviceSigningKey host = key_of(2);
  std::vector<std::uint8_t> nonce = bytes(16, 0xA1);
  std::vector<std::uint8_t> secret = bytes(16, 0x5E);
  DtlsBinding dtls = binding(0xC1, 0xD2);
  // Out of order and with a duplicate on purpose, so the layout tests can show that the builder
  // normalises the list.
  std::vector<C> caps{C::DisplaySelect, C::ViewScreen, C::DisplaySelect};
  // Members are initialised in declaration order, so this must stay below controller. Holding the
  // text in the fixture also keeps it alive for transcripts that refer to it.
  std::string key_text = controller.public_key_text();

  // One repeated byte per side makes the two fingerprints easy to tell apart, so swapping
  // controller and host would change the expected bytes.
  static DtlsBinding binding(std::uint8_t controller, std::uint8_t host) {
    DtlsBinding b;
    b.controller.fill(controller);
    b.host.fill(host);
    return b;
  }

  // Reads the fixture's current members on every call, so a test can replace dtls first and get a
  // transcript that differs in nothing else.
  ProveTranscript prove(bool manual = false) {
    return new_prove_transcript("sess", nonce, dtls, manual, domain::RemoteMode::RequestControl, caps, key_text,
                                controller.device_id(), host.device_id())
        .value();
  }
};

TEST(HandshakeTranscript, ProveLayoutIsByteExact) {
  Fixture f;
  std::vector<std::uint8_t> want;
  append_lp(want, kProveTranscriptLabel);
  // These two bytes follow the label in the PROVE, CHALLENGE and decision transcripts alike, and
  // carry no length prefix.
  want.push_back(0);
  want.push_back(1);
  append_lp(want, "sess");
  append_u64(want, 2);
  domain::write_length_prefixed(want, f.nonce);
  domain::write_length_prefixed(want, f.dtls.controller);
  domain::write_length_prefixed(want, f.dtls.host);
  want.push_back(2);  // request_control
  // Three capabilities went in and two bytes come out: the duplicate is dropped and the codes are
  // in ascending order, so the caller's ordering cannot change the transcript.
  domain::write_length_prefixed(want, std::vector<std::uint8_t>{1, 5});
  append_lp(want, f.key_text);
  append_lp(want, f.controller.device_id());
  append_lp(want, f.host.device_id());
  auto got = prove_transcript_bytes(f.prove());
  EXPECT_EQ(std::vector<std::uint8_t>(got.bytes().begin(), got.bytes().end()), want);

  // The manual-approval variant inserts lp(marker) right after the two certificate fingerprints.
  auto manual = prove_transcript_bytes(f.prove(true));
  // The 26 extra bytes are the 8-byte length plus an 18-byte marker. A wrong size ends the test
  // here, before the comparison below reads at a fixed offset.
  ASSERT_EQ(manual.size(), got.size() + 26);
  std::vector<std::uint8_t> marker;
  append_lp(marker, kManualApprovalMarker);
  // Sums the fields before the marker: label 8 + 42, the two fixed bytes, session 8 + 4, the
  // 8-byte integer, nonce 8 + 16, and two fingerprints of 8 + 32 each. That gives 176, so a longer
  // label or session id in the fixture means changing this sum.
  const std::size_t at = 8 + 42 + 2 + 8 + 4 + 8 + 8 + 16 + 2 * (8 + 32);
  EXPECT_TRUE(std::equal(marker.begin(), marker.end(), manual.bytes().begin() + at));
}

TEST(HandshakeTranscript, ChallengeLayoutBindsProveDigest) {
  Fixture f;
  auto prove = f.prove();
  auto host_nonce = bytes(32, 0x77);
  // The transcript borrows its texts: keep them alive.
  const std::string host_key = f.host.public_key_text();
  auto ch = new_challenge_transcript(prove, 1, host_nonce, host_key, f.host.device_id()).value();
  auto pb = prove_transcript_bytes(prove);
  std::array<std::uint8_t, 32> digest{};
  // The expected digest is computed with libsodium directly over the serialised PROVE bytes,
  // independently of the challenge builder.
  crypto_hash_sha256(digest.data(), pb.data(), pb.size());
  std::vector<std::uint8_t> want;
  append_lp(want, kChallengeTranscriptLabel);
  want.push_back(0);
  want.push_back(1);
  domain::write_length_prefixed(want, digest);
  append_u64(want, 1);
  domain::write_length_prefixed(want, host_nonce);
  append_lp(want, f.host.public_key_text());
  append_lp(want, f.host.device_id());
  // The challenge builder takes no binding argument; the fingerprints reach it through the PROVE
  // transcript, so both transcripts name the same connection.
  domain::write_length_prefixed(want, f.dtls.controller);
  domain::write_length_prefixed(want, f.dtls.host);
  auto got = challenge_transcript_bytes(ch);
  EXPECT_EQ(std::vector<std::uint8_t>(got.bytes().begin(), got.bytes().end()), want);

  // Sequence numbers start at 1; zero is refused.
  EXPECT_EQ(new_challenge_transcript(prove, 0, host_nonce, f.host.public_key_text(), f.host.device_id()).error(),
            HandshakeTranscriptError(TE::InvalidSequence));
  // A host nonce of 257 bytes is too long here, although the key derivation test below accepts one
  // of that length.
  EXPECT_EQ(new_challenge_transcript(prove, 1, bytes(257, 1), f.host.public_key_text(), f.host.device_id()).error(),
            HandshakeTranscriptError(TE::InvalidHostNonce));
  // The controller's key text is well formed but does not belong to the host's device id, so the
  // error is a fingerprint mismatch and not a malformed key.
  EXPECT_EQ(new_challenge_transcript(prove, 1, host_nonce, f.key_text, f.host.device_id()).error(),
            HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::FingerprintMismatch));
}

TEST(HandshakeTranscript, ProveInputChecksInOrder) {
  Fixture f;
  const auto cid = f.controller.device_id();
  const auto hid = f.host.device_id();
  std::vector<C> view{C::ViewScreen};
  // Seventeen copies of one capability are still too many, so the limit of 16 applies to the list
  // as given, before duplicates are dropped.
  std::vector<C> seventeen(17, C::ViewScreen);
  // Exactly at the limit, so the count check passes and the missing view capability is what gets
  // reported.
  std::vector<C> sixteen_no_view(16, C::DisplaySelect);
  auto n16 = bytes(16, 1), n15 = bytes(15, 1);
  DtlsBinding ok = f.dtls, no_host = f.dtls, no_controller = f.dtls;
  no_host.host = {};
  no_controller.controller = {};
  // Nonce, binding and capabilities are pointers to the locals above, which must outlive the
  // table. An empty want marks the row that must succeed.
  struct Case {
    std::string session;
    std::vector<std::uint8_t>* nonce;
    DtlsBinding* dtls;
    std::vector<C>* caps;
    std::string key;
    std::string host;
    std::optional<HandshakeTranscriptError> want;
  };
  // Every failing row differs from the accepted one in a single argument, so its error can be
  // traced to that argument alone.
  std::vector<Case> cases{
      {"  ", &n16, &ok, &view, f.key_text, hid, HandshakeTranscriptError(TE::InvalidSessionId)},
      {"s", &n16, &ok, &view, f.key_text, "bad fp", HandshakeTranscriptError(TE::InvalidHostFingerprint)},
      {"s", &n15, &ok, &view, f.key_text, hid, HandshakeTranscriptError(TE::InvalidControllerNonce)},
      // A binding never read from the descriptions (all zero) binds nothing.
      {"s", &n16, &no_host, &view, f.key_text, hid, HandshakeTranscriptError(TE::MissingDtlsBinding)},
      {"s", &n16, &no_controller, &view, f.key_text, hid, HandshakeTranscriptError(TE::MissingDtlsBinding)},
      {"s", &n16, &ok, &view, f.key_text, hid, std::nullopt},
      {"s", &n16, &ok, &seventeen, f.key_text, hid, HandshakeTranscriptError(TE::TooManyCapabilities)},
      {"s", &n16, &ok, &sixteen_no_view, f.key_text, hid, HandshakeTranscriptError(TE::ViewCapabilityRequired)},
      {"s", &n16, &ok, &view, f.key_text + "A", hid,
       HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidPublicKey)},
      {"s", &n16, &ok, &view, f.host.public_key_text(), hid,
       HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::FingerprintMismatch)},
  };
  for (const auto& c : cases) {
    auto r = new_prove_transcript(c.session, *c.nonce, *c.dtls, false, domain::RemoteMode::View, *c.caps, c.key, cid,
                                  c.host);
    if (c.want) {
      // Must be an ASSERT: error() below is meaningful only when the result holds no value.
      ASSERT_FALSE(r.has_value()) << diagnostic_form(*c.want);
      EXPECT_EQ(r.error(), *c.want) << diagnostic_form(r.error());
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// PROVE carries HMAC-SHA256(secret, PROVE transcript), never the secret; the proof and both
// signatures change with either end's certificate, so one made for a relay's connection is
// worth nothing on the real one.
TEST(HandshakeTranscript, ProofIsHmacOverTheBoundTranscript) {
  Fixture f;
  auto prove = f.prove();
  auto bytes_of = prove_transcript_bytes(prove);
  const auto proof = prove_proof(f.secret, prove);
  EXPECT_EQ(proof, support::hmac_sha256(f.secret, bytes_of.bytes()));
  EXPECT_TRUE(check_prove_proof(f.secret, bytes_of.bytes(), proof));
  // The wrong secret has the right length and differs only in content, 0x5F against 0x5E.
  EXPECT_FALSE(check_prove_proof(bytes(16, 0x5F), bytes_of.bytes(), proof));
  // A correct proof cut to 31 bytes is refused, so a matching prefix is not enough.
  EXPECT_FALSE(check_prove_proof(f.secret, bytes_of.bytes(), std::span(proof).first(31)));
  const auto host_key = f.host.public_key_text();
  const auto host_nonce = bytes(32, 0x77);
  // Copies the bytes into a vector of its own, so results can be compared after the local
  // transcript and its buffer are gone.
  const auto challenge_bytes = [&](const ProveTranscript& p) {
    auto ch = new_challenge_transcript(p, 1, host_nonce, host_key, f.host.device_id()).value();
    auto b = challenge_transcript_bytes(ch);
    return std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
  };
  const auto original_challenge = challenge_bytes(prove);
  // Each pass replaces one fingerprint and keeps the other, the host's first and then the
  // controller's, which shows that both ends are bound separately.
  for (const auto& relayed : {Fixture::binding(0xC1, 0xEE), Fixture::binding(0xEE, 0xD2)}) {
    Fixture g;
    g.dtls = relayed;
    auto other = g.prove();
    auto other_bytes = prove_transcript_bytes(other);
    EXPECT_FALSE(std::equal(bytes_of.bytes().begin(), bytes_of.bytes().end(), other_bytes.bytes().begin(),
                            other_bytes.bytes().end()));
    // Same secret, old proof, new transcript: the changed fingerprint alone makes the check fail.
    EXPECT_FALSE(check_prove_proof(f.secret, other_bytes.bytes(), proof));
    EXPECT_NE(challenge_bytes(other), original_challenge);
  }
}

TEST(HandshakeTranscript, DecisionLayoutAndMac) {
  // The capability list is again unsorted with a duplicate. The closing "ignored" text must leave
  // no trace in the transcript.
  Decision d{"s", 3, true, {C::DisplaySelect, C::ViewScreen, C::DisplaySelect}, 7, 60, std::nullopt, "ignored"};
  auto t = authorization_decision_transcript(d).value();
  std::vector<std::uint8_t> want;
  append_lp(want, kDecisionTranscriptLabel);
  want.push_back(0);
  want.push_back(1);
  append_lp(want, "s");
  append_u64(want, 3);
  want.push_back(1);
  domain::write_length_prefixed(want, std::vector<std::uint8_t>{1, 5});
  append_u64(want, 7);
  append_u64(want, 60);
  // A missing reason code is a single 0 byte. When present it is a 1 byte followed by the
  // length-prefixed text, so absent and empty stay distinct.
  want.push_back(0);
  EXPECT_EQ(t, want);
  d.reason_code = "x";
  auto with_reason = authorization_decision_transcript(d).value();
  // Ten bytes: the presence flag 1, the 8-byte length holding 1, and the letter itself.
  const std::vector<std::uint8_t> tail{1, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), with_reason.end() - 10));
  EXPECT_EQ(authorization_decision_transcript(Reject{}).error(), SessionAuthorizationKeyError(KE::NotDecision));

  Fixture f;
  auto key = derive_session_authorization_key(f.secret, f.nonce, bytes(32, 3), "s").value();
  auto signed_message = sign_authorization_decision(key, d).value();
  EXPECT_TRUE(verify_authorization_decision(key, signed_message).has_value());
  // Only the host nonce differs from the first derivation, which is enough to give a key that does
  // not verify the message.
  auto other = derive_session_authorization_key(f.secret, f.nonce, bytes(32, 4), "s").value();
  EXPECT_EQ(verify_authorization_decision(other, signed_message).error(),
            SessionAuthorizationKeyError(KE::SignatureMismatch));
  // A separate copy, so signed_message stays intact for the encoding check that follows.
  SessionHandshakeMessage tampered = std::get<Decision>(signed_message);
  std::get<Decision>(tampered).grant_version = 8;
  EXPECT_EQ(verify_authorization_decision(key, tampered).error(), SessionAuthorizationKeyError(KE::SignatureMismatch));
  // A last character with stray low bits still decodes to 32 bytes but is not the canonical text.
  auto& sig = std::get<Decision>(signed_message).signature;
  // Unpadded base64url turns 32 bytes into 43 characters. The first 42 carry 252 bits, so the last
  // carries 4 real bits and two low bits that must be zero.
  ASSERT_EQ(sig.size(), 43u);
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Setting the lowest bit picks the next character, for example A (0) becomes B (1). The decoded
  // bytes stay the same, so the refusal concerns the spelling, not the MAC.
  sig.back() = alphabet[alphabet.find(sig.back()) | 1];
  EXPECT_EQ(verify_authorization_decision(key, signed_message).error(),
            SessionAuthorizationKeyError(KE::InvalidSignatureEncoding));
}

TEST(HandshakeTranscript, SessionKeyDerivation) {
  auto secret = bytes(16, 9), cn = bytes(16, 1), hn = bytes(257, 2);
  auto a = derive_session_authorization_key(secret, cn, hn, "sess").value();
  auto b = derive_session_authorization_key(secret, cn, hn, "sess").value();
  EXPECT_EQ(a.bytes().size(), 32u);
  EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
  // The key is HKDF over the documented salt and info.
  std::vector<std::uint8_t> salt;
  // In the salt the label has a length prefix, while in the info below it is raw. Both then carry
  // the bytes 0 and 1.
  append_lp(salt, kSessionKeyLabel);
  salt.push_back(0);
  salt.push_back(1);
  append_lp(salt, "sess");
  domain::write_length_prefixed(salt, cn);
  domain::write_length_prefixed(salt, hn);
  // Room reserved up front: growing the vector built from the label drew a false
  // -Wstringop-overflow from GCC 12.
  std::vector<std::uint8_t> info;
  info.reserve(kSessionKeyLabel.size() + 2);
  info.insert(info.end(), kSessionKeyLabel.begin(), kSessionKeyLabel.end());
  info.push_back(0);
  info.push_back(1);
  auto want = support::hkdf_sha256(salt, secret, info, 32).value();
  EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), want.bytes().begin()));

  using E = SessionAuthorizationKeyError;
  // Each input is one byte short of the minimum, and the error carries that minimum, 16, which
  // also appears in the displayed message.
  EXPECT_EQ(derive_session_authorization_key(bytes(15, 1), cn, hn, "s").error(), E(KE::SecretTooShort, 16));
  EXPECT_EQ(derive_session_authorization_key(secret, bytes(15, 1), hn, "s").error(),
            E(KE::ControllerNonceTooShort, 16));
  EXPECT_EQ(derive_session_authorization_key(secret, cn, bytes(15, 1), "s").error(), E(KE::HostNonceTooShort, 16));
  // A session id made only of spaces counts as empty.
  EXPECT_EQ(derive_session_authorization_key(secret, cn, hn, "  ").error(), E(KE::EmptySessionId));
  EXPECT_EQ(display_message(E(KE::SecretTooShort, 16)), "一次性秘密不得少于 16 字节");
}

TEST(HandshakeTranscript, IdentityChecks) {
  Fixture f;
  EXPECT_TRUE(check_signing_identity(f.controller, f.key_text, f.controller.device_id()).has_value());
  // For the local signing key, a wrong key text and a wrong device id give the same error.
  EXPECT_EQ(check_signing_identity(f.controller, f.host.public_key_text(), f.controller.device_id()).error(),
            HandshakeTranscriptError(TE::KeyIdentityMismatch));
  EXPECT_EQ(check_signing_identity(f.controller, f.key_text, f.host.device_id()).error(),
            HandshakeTranscriptError(TE::KeyIdentityMismatch));
  const auto peer = f.host.device_public_key();
  EXPECT_TRUE(check_peer_identity(peer, f.host.public_key_text(), f.host.device_id()).has_value());
  EXPECT_EQ(check_peer_identity(peer, f.key_text, f.host.device_id()).error(),
            HandshakeTranscriptError(TE::KeyIdentityMismatch));
  // For a peer the two cases differ: a wrong key text is an identity mismatch, while a wrong
  // device id surfaces as a wrapped signature error.
  EXPECT_EQ(check_peer_identity(peer, f.host.public_key_text(), f.controller.device_id()).error(),
            HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::FingerprintMismatch));
  EXPECT_EQ(
      display_message(HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::FingerprintMismatch)),
      "设备签名失败: 设备公钥指纹不匹配");
}

}  // namespace
}  // namespace velmar::remote_control
