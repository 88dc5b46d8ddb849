// The controller half against a scripted host, its preparation checks, and the error forms.
#include "remote_control/handshake/controller_handshake.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "remote_control/handshake/host_handshake.hpp"
#include "support/base64url.hpp"
#include "testing/memory_handshake_channel.hpp"

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;
using CK = ControllerHandshakeError::Kind;
using HK = HostHandshakeError::Kind;

// The seed is fixed, so the same fill gives the same device key and id wherever it is used:
// key_of(2) is the host in the fixture and in the host context test alike.
domain::DeviceSigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

// The bytes are copied into the string before the temporary returned by value() is gone, so the
// result does not depend on it.
std::string text(const SessionHandshakeMessage& m) {
  return std::string(serialize_handshake_message(m).value().view());
}

// Plays the host by script: config() describes the controller, challenge() builds the host's
// answer from the same fields, and run_with_answer() feeds it to a real controller handshake.
// Fixed keys and nonces let the answer be computed before the handshake starts. GoogleTest makes a
// new fixture for each test, but the table rows within one test share it.
class ControllerAgainstScript : public ::testing::Test {
 public:
  static constexpr const char* kSession = "sess-9";
  support::Runtime rt_{2};
  domain::DeviceSigningKey host_key_ = key_of(2);
  domain::DeviceSigningKey controller_key_ = key_of(1);
  // A third identity, neither the controller nor the ticket's host, for answers signed by someone
  // else.
  domain::DeviceSigningKey forger_ = key_of(3);
  std::vector<C> caps_ = domain::default_capabilities(domain::RemoteMode::View, false);
  std::vector<std::uint8_t> nonce_ = std::vector<std::uint8_t>(20, 0x5A);
  // 16 bytes is the shortest secret the preparation accepts. config() reads the field when called,
  // so a test may replace it first.
  std::vector<std::uint8_t> secret_ = std::vector<std::uint8_t>(16, 0x33);
  std::vector<std::uint8_t> host_nonce_ = std::vector<std::uint8_t>(32, 0x77);
  // The signed transcripts include this pair, so controller and host have to use equal values for
  // a signature to hold.
  DtlsBinding dtls_ = binding(0xC1, 0xD2);
  // What the host behind a relay sees: the relay's certificate in place of the controller's.
  DtlsBinding relayed_ = binding(0xEE, 0xD2);

  static DtlsBinding binding(std::uint8_t controller, std::uint8_t host) {
    DtlsBinding b;
    b.controller.fill(controller);
    b.host.fill(host);
    return b;
  }

  // Built anew on each call because the preparation takes the config over; the key is cloned so
  // the fixture keeps its own. The session, nonce, binding, mode, capabilities and the false flag
  // must match those in challenge(), or even the genuine answer fails its signature check.
  ControllerHandshakeConfig config() {
    return ControllerHandshakeConfig{kSession,
                                     controller_key_.clone(),
                                     controller_key_.device_id(),
                                     host_key_.device_id(),
                                     host_key_.device_public_key(),
                                     support::SecretBuffer(nonce_),
                                     support::SecretBuffer(secret_),
                                     caps_,
                                     domain::RemoteMode::View,
                                     false,
                                     controller_handshake_time_limit(false),
                                     dtls_};
  }
  // What the real host would answer to this controller's PROVE, signed by `signer` over a
  // CHALLENGE naming `key_text` and `fingerprint`.
  Challenge challenge(const domain::DeviceSigningKey& signer, std::string key_text, std::string fingerprint,
                      std::vector<std::uint8_t> host_nonce, std::optional<DtlsBinding> seen = std::nullopt) {
    const std::string own = device_public_key_text(controller_key_);
    // Rebuilds the PROVE transcript from the controller's known values instead of reading it off
    // the channel. seen replaces the binding alone, which gives the answer of a host that sees
    // another connection.
    auto prove = new_prove_transcript(kSession, nonce_, seen.value_or(dtls_), false, domain::RemoteMode::View, caps_,
                                      own, controller_key_.device_id(), host_key_.device_id())
                     .value();
    // The transcript refuses what a test wants to send (a wrong nonce length, another key),
    // so its bytes are built from values it accepts where needed and the message differs.
    std::vector<std::uint8_t> signed_nonce =
        host_nonce.size() >= 16 && host_nonce.size() <= 256 ? host_nonce : host_nonce_;
    // The signed transcript names the signer's own key and id, whatever key_text and fingerprint
    // say. The message can thus claim to come from one device while another signed it.
    const std::string signed_key = device_public_key_text(signer);
    auto t = new_challenge_transcript(prove, 1, signed_nonce, signed_key, signer.device_id()).value();
    auto bytes = challenge_transcript_bytes(t);
    auto sig = sign_device_message(signer, domain::DeviceSignaturePurpose::ChallengeResponse, bytes.bytes()).value();
    // The message carries host_nonce as given, even where host_nonce_ was signed in its place.
    return Challenge{
        kSession,      1, support::encode_base64url(host_nonce), std::move(key_text), std::move(fingerprint),
        std::move(sig)};
  }
  Challenge genuine() {
    return challenge(host_key_, device_public_key_text(host_key_), host_key_.device_id(), host_nonce_);
  }

  // The answer is queued before the controller runs, so no host task is needed. An unset answer
  // closes the channel with nothing in it, which differs from an empty string: that is a message
  // of zero bytes and has its own error.
  std::expected<SessionAuthorizationKey, ControllerHandshakeError> run_with_answer(std::optional<std::string> answer) {
    velmar::testing::MemoryHandshakePair pair(rt_.executor());
    if (answer)
      pair.a_to_b->try_send(std::move(*answer));
    else
      pair.a_to_b->close();
    auto ctx = prepare_controller_handshake(config()).value();
    return rt_.block_on(run_controller_handshake(ctx, pair.controller));
  }
};

TEST_F(ControllerAgainstScript, AGenuineChallengeGivesTheSharedKey) {
  auto key = run_with_answer(text(genuine()));
  ASSERT_TRUE(key.has_value()) << diagnostic_form(key.error());
  // Derived here from the same four inputs without a handshake, so equal bytes mean the controller
  // put the secret, both nonces and the session id into its key.
  auto expected = derive_session_authorization_key(secret_, nonce_, host_nonce_, kSession).value();
  EXPECT_TRUE(std::ranges::equal(key->bytes(), expected.bytes()));
}

// Whatever reads the control channel (a relay, a host impostor) learns no secret: neither its
// bytes nor their Base64 text go out; PROVE carries HMAC-SHA256 of the PROVE transcript
// instead. A permanent password's 32-byte key is the case that matters most (it would open
// every later session).
TEST_F(ControllerAgainstScript, TheSecretNeverLeavesTheController) {
  secret_ = std::vector<std::uint8_t>(32, 0x00);
  // Gives the distinct bytes 0xA0 to 0xBF, so a match in a sent message could hardly be chance. It
  // has to happen before config() copies the secret.
  for (std::size_t i = 0; i < secret_.size(); ++i) secret_[i] = static_cast<std::uint8_t>(0xA0 + i);
  // run_with_answer() does not fit here, because the pair has to outlive the handshake for its
  // sent messages to be inspected.
  velmar::testing::MemoryHandshakePair pair(rt_.executor());
  pair.a_to_b->try_send(text(genuine()));
  auto ctx = prepare_controller_handshake(config()).value();
  auto key = rt_.block_on(run_controller_handshake(ctx, pair.controller));
  ASSERT_TRUE(key.has_value()) << diagnostic_form(key.error());
  const auto& sent = pair.controller.sent();
  ASSERT_EQ(sent.size(), 2u);  // HELLO, PROVE
  const std::string raw(secret_.begin(), secret_.end());
  const std::string encoded = support::encode_base64url(secret_);
  for (const auto& message : sent) {
    EXPECT_EQ(message.find(raw), std::string::npos);
    EXPECT_EQ(message.find(encoded), std::string::npos);
    // Sixteen Base64 characters stand for the first twelve bytes, so a partial leak shows up as
    // well.
    EXPECT_EQ(message.find(encoded.substr(0, 16)), std::string::npos);
  }
  auto prove = parse_session_handshake_message(sent[1]).value();
  // The field is named after the secret but holds the proof, as the comparison below shows. The
  // reference points into prove, which must stay alive.
  const auto& field = std::get<Prove>(prove).one_time_secret;
  const std::string own = device_public_key_text(controller_key_);  // the transcript borrows it
  const std::string controller_id = controller_key_.device_id();
  const std::string host_id = host_key_.device_id();
  // Has to list the values config() used, binding, mode and capabilities included; one difference
  // gives another HMAC.
  auto transcript =
      new_prove_transcript(kSession, nonce_, dtls_, false, domain::RemoteMode::View, caps_, own, controller_id, host_id)
          .value();
  EXPECT_EQ(field.view(), support::encode_base64url(prove_proof(secret_, transcript)));
  // The session key is derived from the secret as before.
  auto expected = derive_session_authorization_key(secret_, nonce_, host_nonce_, kSession).value();
  EXPECT_TRUE(std::ranges::equal(key->bytes(), expected.bytes()));
}

TEST_F(ControllerAgainstScript, EveryWrongAnswerHasItsError) {
  using Make = std::function<std::optional<std::string>(ControllerAgainstScript&)>;
  // Edits one field of a genuine, already signed answer. The rest of it is right, so the expected
  // error belongs to that field alone.
  auto changed = [](std::function<void(Challenge&)> f) -> Make {
    return [f](ControllerAgainstScript& s) -> std::optional<std::string> {
      auto c = s.genuine();
      f(c);
      return text(c);
    };
  };
  // The strings are copied into the returned function, since it runs later, in the loop, when
  // these parameters are gone.
  auto reject = [](std::string session, std::uint64_t seq, std::string reason) -> Make {
    return [=](ControllerAgainstScript&) -> std::optional<std::string> { return text(Reject{session, seq, reason}); };
  };
  // Sends the text as it is, for answers that are empty, oversized or followed by extra text, and
  // for valid messages of the wrong kind.
  auto raw = [](std::string payload) -> Make {
    return [=](ControllerAgainstScript&) -> std::optional<std::string> { return payload; };
  };
  struct Case {
    const char* name;
    Make answer;
    ControllerHandshakeError error;
  };
  // Session and sequence of a REJECT are checked before its reason counts. Reasons are
  // case-sensitive: Host_Rejected is unknown and gets the same error as authentication_failed. In
  // the row with the nonce that is not canonical, 32 bytes fill 43 unpadded Base64 characters and
  // the last holds just four data bits; x has the value 49, binary 110001, whose two spare low
  // bits are not zero. An oversized signature gets the same error as an empty one.
  const std::vector<Case> cases{
      {"REJECT invalid_one_time_password", reject(kSession, 1, "invalid_one_time_password"),
       CK::RemoteOneTimePasswordRejected},
      {"REJECT protocol_version_mismatch", reject(kSession, 1, "protocol_version_mismatch"),
       CK::RemoteProtocolMismatch},
      {"REJECT authentication_unavailable", reject(kSession, 1, "authentication_unavailable"),
       CK::RemoteAuthenticationUnavailable},
      {"REJECT host_rejected", reject(kSession, 1, "host_rejected"), CK::RemoteApprovalRejected},
      {"REJECT approval_unavailable", reject(kSession, 1, "approval_unavailable"), CK::RemoteApprovalUnavailable},
      {"REJECT authentication_failed", reject(kSession, 1, "authentication_failed"), CK::RemoteAuthenticationRejected},
      {"REJECT with an unknown reason", reject(kSession, 1, "Host_Rejected"), CK::RemoteAuthenticationRejected},
      {"REJECT of another session", reject("sess-1", 1, "invalid_one_time_password"), CK::WrongSession},
      {"REJECT seq 2", reject(kSession, 2, "invalid_one_time_password"), CK::InvalidChallengeSequence},
      {"CHALLENGE of another session", changed([](Challenge& c) { c.session_id = "sess-1"; }), CK::WrongSession},
      {"CHALLENGE seq 2", changed([](Challenge& c) { c.seq = 2; }), CK::InvalidChallengeSequence},
      {"CHALLENGE from another host", changed([](Challenge& c) { c.host_fingerprint = "ed25519-sha256:x"; }),
       CK::UnexpectedHost},
      {"empty signature", changed([](Challenge& c) { c.signature.clear(); }), CK::MissingChallengeSignature},
      {"signature of 2049 bytes", changed([](Challenge& c) { c.signature = std::string(2049, 'A'); }),
       CK::MissingChallengeSignature},
      {"host nonce of 15 bytes",
       changed([](Challenge& c) { c.host_nonce = support::encode_base64url(std::vector<std::uint8_t>(15, 1)); }),
       CK::InvalidHostNonce},
      {"host nonce not canonical", changed([](Challenge& c) { c.host_nonce.back() = 'x'; }), CK::InvalidHostNonce},
      {"host nonce of 300 bytes",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         auto c = s.genuine();
         // The 15-byte nonce above fails the controller's own check, while 300 bytes get past it
         // and are refused by the transcript, which takes 16 to 256. That is why this error comes
         // wrapped.
         c.host_nonce = support::encode_base64url(std::vector<std::uint8_t>(300, 1));
         return text(c);
       },
       ControllerHandshakeError::handshake_signature(HandshakeTranscriptError::Kind::InvalidHostNonce)},
      // A forger signs with its own key but names the ticket's host key: the signature fails.
      {"signed by another key",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         return text(
             s.challenge(s.forger_, device_public_key_text(s.host_key_), s.host_key_.device_id(), s.host_nonce_));
       },
       CK::InvalidChallengeSignature},
      // A forger presents its own key under its own device id: not the host of the ticket.
      {"another host's own key",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         return text(s.challenge(s.forger_, device_public_key_text(s.forger_), s.forger_.device_id(), s.host_nonce_));
       },
       CK::UnexpectedHost},
      // Its own key under the ticket's device id does not even form a transcript.
      {"another key under the ticket's id",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         // The key does not belong to the id beside it, so building the transcript fails before a
         // signature is checked.
         return text(s.challenge(s.forger_, device_public_key_text(s.forger_), s.host_key_.device_id(), s.host_nonce_));
       },
       ControllerHandshakeError::handshake_signature(
           HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::FingerprintMismatch))},
      {"signature over another host nonce",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         auto c = s.genuine();
         // This nonce is well formed and of the right length, so it is the signature, made over
         // the 0x77 bytes, that exposes the 0x78 ones.
         c.host_nonce = support::encode_base64url(std::vector<std::uint8_t>(32, 0x78));
         return text(c);
       },
       CK::InvalidChallengeSignature},
      // The real host, signing the connection it sees behind a relay: not the controller's.
      {"CHALLENGE for a relayed connection",
       [](ControllerAgainstScript& s) -> std::optional<std::string> {
         // Key, id and nonce are genuine and the binding is the sole difference. Without the
         // binding in the transcript this answer would be accepted.
         return text(s.challenge(s.host_key_, device_public_key_text(s.host_key_), s.host_key_.device_id(),
                                 s.host_nonce_, s.relayed_));
       },
       CK::InvalidChallengeSignature},
      {"DECISION first", raw(text(Decision{kSession, 1, true, {C::ViewScreen}, 2, 60, std::nullopt, "x"})),
       CK::UnexpectedMessage},
      {"HELLO echoed", raw(text(Hello{1, kSession, 1, "AAAAAAAAAAAAAAAAAAAAAA", "x"})), CK::UnexpectedMessage},
      {"empty message", raw(""), CK::EmptyPayload},
      {"8193 bytes", raw(std::string(8193, ' ')), ControllerHandshakeError::payload_too_large(8193)},
      {"trailing text", raw(text(Reject{kSession, 1, "host_rejected"}) + "x"), CK::InvalidPayload},
      {"channel ended", [](ControllerAgainstScript&) -> std::optional<std::string> { return std::nullopt; },
       CK::ChannelUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_with_answer(c.answer(*this));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << diagnostic_form(r.error());
  }
}

TEST_F(ControllerAgainstScript, PreparationChecksInOrder) {
  using Change = std::function<void(ControllerHandshakeConfig&)>;
  struct Case {
    const char* name;
    Change change;
    ControllerHandshakeError error;
  };
  const std::vector<Case> cases{
      // Both a bad session id and a bad nonce: the session id is reported first.
      {"session id with a space",
       [](ControllerHandshakeConfig& c) {
         c.session_id = "a b";
         c.controller_nonce.resize(3);
       },
       CK::InvalidSessionId},
      {"empty controller id", [](ControllerHandshakeConfig& c) { c.controller_device_id.clear(); },
       CK::InvalidControllerFingerprint},
      {"host id of 257 bytes", [](ControllerHandshakeConfig& c) { c.host_device_id = std::string(257, 'h'); },
       CK::InvalidHostFingerprint},
      {"identity of another device", [](ControllerHandshakeConfig& c) { c.identity = key_of(7); },
       CK::ControllerIdentityMismatch},
      {"nonce of 15 bytes", [](ControllerHandshakeConfig& c) { c.controller_nonce.resize(15); },
       ControllerHandshakeError::too_short(CK::ControllerNonceTooShort, 16)},
      {"secret of 15 bytes", [](ControllerHandshakeConfig& c) { c.secret.resize(15); },
       ControllerHandshakeError::too_short(CK::SecretTooShort, 16)},
      {"no view_screen", [](ControllerHandshakeConfig& c) { c.capabilities = {C::DisplaySelect}; },
       CK::ViewCapabilityRequired},
      {"zero time limit", [](ControllerHandshakeConfig& c) { c.time_limit = {}; }, CK::InvalidTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own valid config, so its error is due to that change alone.
    auto cfg = config();
    c.change(cfg);
    auto r = prepare_controller_handshake(std::move(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(display_message(ControllerHandshakeError::too_short(CK::SecretTooShort, 16)), "一次性秘密不得少于 16 字节");
  EXPECT_EQ(controller_handshake_time_limit(true), std::chrono::seconds(75));
  EXPECT_EQ(controller_handshake_time_limit(false), std::chrono::seconds(30));
  // 26 bytes clears the 16-byte minimum that the preparation sets for secrets.
  EXPECT_EQ(manual_approval_secret().size(), 26u);
}

TEST(HostHandshakeContext, ChecksInOrder) {
  auto host = key_of(2);
  struct Case {
    const char* name;
    std::string session, controller, host_id;
    std::size_t nonce;
    std::vector<C> caps;
    support::SteadyClock::duration limit;
    HostHandshakeError error;
  };
  const std::string ok_ctrl = key_of(1).device_id();
  const std::vector<C> caps{C::ViewScreen};
  const auto s75 = kHostHandshakeTimeout;
  // The empty host id comes with an 8-byte nonce that is too short as well; the id is the one
  // reported, so it is checked first. The identity row names a valid id, the controller's, which
  // is not that of the host's key.
  const std::vector<Case> cases{
      {"session", "", ok_ctrl, host.device_id(), 32, caps, s75, HK::InvalidSessionId},
      {"controller", "s", "a\x7f", host.device_id(), 32, caps, s75, HK::InvalidControllerFingerprint},
      {"host", "s", ok_ctrl, "", 8, caps, s75, HK::InvalidHostFingerprint},
      {"identity", "s", ok_ctrl, ok_ctrl, 32, caps, s75, HK::HostIdentityMismatch},
      {"nonce 15", "s", ok_ctrl, host.device_id(), 15, caps, s75, HK::HostNonceInvalid},
      {"nonce 257", "s", ok_ctrl, host.device_id(), 257, caps, s75, HK::HostNonceInvalid},
      {"no view", "s", ok_ctrl, host.device_id(), 32, {C::KeyboardMouse}, s75, HK::ViewCapabilityRequired},
      {"zero limit", "s", ok_ctrl, host.device_id(), 32, caps, {}, HK::InvalidTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is cloned for each call so that the next row still has it.
    auto r = new_host_handshake_context(c.session, c.controller, c.host_id, host.clone(),
                                        support::SecretBuffer(c.nonce), domain::RemoteMode::View, c.caps, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // 256 bytes is the longest nonce accepted, one below the refused 257. The time limit is left to
  // its default.
  EXPECT_TRUE(new_host_handshake_context("s", ok_ctrl, host.device_id(), host.clone(), support::SecretBuffer(256),
                                         domain::RemoteMode::View, caps)
                  .has_value());
}

TEST(HandshakeErrors, DiagnosticForms) {
  // Kinds that carry data print their fields, the others just their name. Only 9000 is passed in;
  // the limit of 8192 comes from the error itself.
  EXPECT_EQ(diagnostic_form(HostHandshakeError::payload_too_large(9000)),
            "PayloadTooLarge { actual: 9000, max: 8192 }");
  EXPECT_EQ(display_message(HostHandshakeError::payload_too_large(9000)), "握手消息超过 8192 字节: 9000");
  EXPECT_EQ(diagnostic_form(HostHandshakeError(HK::Timeout)), "Timeout");
  EXPECT_EQ(diagnostic_form(ControllerHandshakeError::too_short(CK::ControllerNonceTooShort, 16)),
            "ControllerNonceTooShort { minimum: 16 }");
  // A signature error inside a transcript error inside a handshake error: the diagnostic form
  // nests the names from the outside in.
  const auto nested = ControllerHandshakeError::handshake_signature(
      HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidSignature));
  EXPECT_EQ(diagnostic_form(nested), "HandshakeSignature(DeviceSignature(InvalidSignature))");
  EXPECT_EQ(diagnostic_form(HostHandshakeError::device_signature(domain::DeviceSignatureError::FingerprintMismatch)),
            "DeviceSignature(FingerprintMismatch)");
  // The display form puts the inner error's text after the outer one and a colon, where the
  // diagnostic form uses brackets.
  EXPECT_EQ(
      display_message(ControllerHandshakeError::handshake_signature(HandshakeTranscriptError::Kind::InvalidHostNonce)),
      "握手 transcript 构造、签名或身份校验失败: Host nonce 长度无效");
}

}  // namespace
}  // namespace velmar::remote_control
