/*
 * Pins the bytes a device signature covers, then signs and verifies with keys built from fixed
 * seeds. A payload joins a domain text, a purpose and the data; signing encodes the result as
 * unpadded base64url, and verifying rebuilds the same payload from the caller's purpose and data.
 * Malformed text, a wrong purpose and changed data therefore fail with different errors or at
 * different steps. The last tests cover the text rules for device ids and display names, which
 * share the ticket errors or return a plain bool.
 */
#include "domain/device_signature.hpp"

#include <gtest/gtest.h>

#include "testing/memory_probe.hpp"

namespace velmar::domain {
namespace {

using E = DeviceSignatureError;
using P = DeviceSignaturePurpose;

// The length is what the limit tests vary; the fill value matters only where a test passes its
// own.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 0x5A) { return std::vector<std::uint8_t>(n, v); }

// The same character with its lowest bit set: a text whose last character then carries a
// non-zero trailing bit.
char support_last_with_trailing_bits(char c) {
  // The alphabet is in base64url value order, so an index is the character's six-bit value: 'A'
  // (0) becomes 'B' (1). The character must be in the alphabet, since a failed find would index
  // far out of range. An odd value comes back unchanged, but the last character of a canonical
  // text here is even because its trailing bits are zero.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return alphabet[alphabet.find(c) | 1];
}

// The same fill gives the same key, and another fill gives a second device to test against.
DeviceSigningKey test_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return DeviceSigningKey::from_seed(seed).value();
}

TEST(DeviceSignature, PayloadLayoutAndLimits) {
  const auto payload = device_signature_payload(P::ChallengeResponse, bytes(1, 0xAB)).value();
  const auto one = payload.bytes();
  // One data byte gives 8 + 42 + 2 + 1 + 8 + 1 = 62: the big-endian domain length, the domain, the
  // bytes 0x00 0x01, the purpose, the big-endian data length and the data. Any change to this
  // layout makes existing signatures fail.
  ASSERT_EQ(one.size(), 62u);
  const std::vector<std::uint8_t> head{0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), one.begin()));
  EXPECT_EQ(std::string(one.begin() + 8, one.begin() + 50), kDeviceSignatureDomain);
  EXPECT_EQ(one[50], 0x00);
  EXPECT_EQ(one[51], 0x01);
  EXPECT_EQ(one[52], 0x02);
  const std::vector<std::uint8_t> len{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(len.begin(), len.end(), one.begin() + 53));
  EXPECT_EQ(one[61], 0xAB);
  EXPECT_EQ(device_signature_payload(P::IdentityProof, bytes(1)).value().bytes()[52], 0x01);

  // 61 bytes precede the data, so the largest payload is 16384 + 61 = 16445. The limit applies to
  // the data alone.
  EXPECT_EQ(device_signature_payload(P::IdentityProof, bytes(16384)).value().size(), 16445u);
  EXPECT_EQ(device_signature_payload(P::IdentityProof, bytes(16385)).error(), E::PayloadTooLarge);
  EXPECT_EQ(device_signature_payload(P::IdentityProof, {}).error(), E::EmptyPayload);
  EXPECT_EQ(display_message(E::PayloadTooLarge), "设备签名载荷超过 16384 字节");
  EXPECT_EQ(diagnostic_form(E::PayloadTooLarge), "PayloadTooLarge { maximum: 16384 }");
  EXPECT_EQ(diagnostic_form(E::InvalidSignature), "InvalidSignature");

  // The writer appends after what is already there, and an empty value still costs its eight
  // length bytes.
  std::vector<std::uint8_t> out{9};
  write_length_prefixed(out, std::span<const std::uint8_t>{});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The signed bytes of a PROVE hold the access secret: signing and verifying leave no copy of
// it in the memory they give back.
TEST(DeviceSignature, SigningAndVerifyingLeaveNoCopyOfTheData) {
  const auto key = test_key();
  std::vector<std::uint8_t> secret(32);
  // The secret runs 0x80, 0x83 up to 0xDD, so it can't be mistaken for the 0x11 filler around it.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x80 + i * 3);
  std::vector<std::uint8_t> data(400, 0x11);
  std::copy(secret.begin(), secret.end(), data.begin() + 200);
  const std::vector<std::vector<std::uint8_t>> needles{secret};
  {
    // The probe's block closes before secret, data and needles are destroyed, so the test's own
    // buffers are not released while it watches.
    velmar::testing::FreedMemoryProbe probe(needles);
    auto signature = sign_device_message(key, P::IdentityProof, data);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(verify_device_signature(key.device_public_key(), P::IdentityProof, data, *signature));
    EXPECT_EQ(probe.hits(), 0u) << probe.where();
  }
}

TEST(DeviceSignature, FingerprintVector) {
  const std::array<std::uint8_t, 32> zero{};
  const auto id = device_key_fingerprint(zero);
  // The prefix is 15 characters and the unpadded base64url of a 32-byte SHA-256 digest is 43,
  // which makes 58.
  EXPECT_EQ(id, "ed25519-sha256:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU");
  EXPECT_EQ(id.size(), 58u);
}

TEST(DeviceSignature, SignAndVerifyRoundTripAndPurposeSeparation) {
  const auto key = test_key();
  EXPECT_EQ(key.device_id(), device_key_fingerprint(key.public_key()));
  const auto data = bytes(100, 3);
  const auto sig = sign_device_message(key, P::IdentityProof, data).value();
  // A 64-byte signature takes 86 characters once the padding is left off.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find('='), std::string::npos);
  const auto pub = parse_device_public_key(key.public_key_text()).value();
  EXPECT_EQ(pub, key.device_public_key());
  EXPECT_TRUE(verify_device_signature(pub, P::IdentityProof, data, sig));
  // The purpose is part of the signed bytes, so a signature made for one purpose is refused for
  // the other, in both directions.
  EXPECT_EQ(verify_device_signature(pub, P::ChallengeResponse, data, sig).error(), E::InvalidSignature);
  const auto sig2 = sign_device_message(key, P::ChallengeResponse, data).value();
  EXPECT_EQ(verify_device_signature(pub, P::IdentityProof, data, sig2).error(), E::InvalidSignature);
  auto other_data = data;
  other_data[0] ^= 1;
  EXPECT_EQ(verify_device_signature(pub, P::IdentityProof, other_data, sig).error(), E::InvalidSignature);
  EXPECT_EQ(verify_device_signature(test_key(8).device_public_key(), P::IdentityProof, data, sig).error(),
            E::InvalidSignature);

  EXPECT_TRUE(sign_device_message(key, P::IdentityProof, bytes(16384)));
  EXPECT_EQ(sign_device_message(key, P::IdentityProof, bytes(16385)).error(), E::PayloadTooLarge);
  EXPECT_EQ(sign_device_message(key, P::IdentityProof, {}).error(), E::EmptyPayload);
  EXPECT_EQ(DeviceSigningKey::from_seed(bytes(31)).error(), E::InvalidPrivateKey);
  EXPECT_EQ(DeviceSigningKey::from_seed(bytes(33)).error(), E::InvalidPrivateKey);
  // Same seed, same key.
  EXPECT_EQ(test_key().device_id(), key.device_id());
  EXPECT_EQ(key.clone().device_id(), key.device_id());
}

TEST(DeviceSignature, SignatureEncodingRefusals) {
  const auto key = test_key();
  const auto pub = key.device_public_key();
  const auto data = bytes(10);
  const auto sig = sign_device_message(key, P::IdentityProof, data).value();
  std::string plus = sig, slash = sig, last = sig;
  // '+' and '/' belong to the standard base64 alphabet, not the URL-safe one. A signature may hold
  // neither '-' nor '_', and then the first character is replaced; the length stays 86 either way,
  // so the alphabet alone causes the refusal.
  plus[plus.find_first_of("-_") == std::string::npos ? 0 : plus.find_first_of("-_")] = '+';
  slash[0] = '/';
  // 86 characters carry 516 bits for 512: the last character has 4 trailing bits.
  last.back() = support_last_with_trailing_bits(last.back());
  // Besides padding and wrong characters, these cover wrong lengths: 85 and 87 characters, and
  // well-formed encodings of 63 and 65 bytes.
  for (const std::string& bad : {sig + "==", plus, slash, sig.substr(0, 85), sig + "A", last, encode_base64(bytes(63)),
                                 encode_base64(bytes(65)), std::string()}) {
    EXPECT_EQ(verify_device_signature(pub, P::IdentityProof, data, bad).error(), E::InvalidSignatureEncoding) << bad;
  }
  // Payload errors come first, even for malformed signature text.
  EXPECT_EQ(verify_device_signature(pub, P::IdentityProof, {}, "!!").error(), E::EmptyPayload);
  EXPECT_EQ(verify_device_signature(pub, P::IdentityProof, bytes(16385), "!!").error(), E::PayloadTooLarge);
}

TEST(DeviceSignature, PublicKeyTextAndFingerprintChecks) {
  const auto key = test_key();
  const auto text = key.public_key_text();
  // 43 characters carry 258 bits for 256, so the last one has two trailing bits that must be zero.
  // Otherwise one key would have several texts.
  ASSERT_EQ(text.size(), 43u);
  std::string last = text;
  last.back() = support_last_with_trailing_bits(last.back());
  for (const std::string& bad : {text + "=", " " + text, text + " ", "+" + text.substr(1), "/" + text.substr(1),
                                 encode_base64(bytes(31)), encode_base64(bytes(33)), last, std::string()}) {
    EXPECT_EQ(parse_device_public_key(bad).error(), E::InvalidPublicKey) << bad;
    // The fingerprint check refuses the same texts, but reports them as a ticket error instead of
    // a signature error.
    EXPECT_EQ(verify_public_key_fingerprint(bad, key.device_id()).error(), RendezvousTicketError::InvalidHostPublicKey);
  }
  EXPECT_TRUE(verify_public_key_fingerprint(text, key.device_id()));
  // A readable key with another device's id gets the same error as unreadable text, so callers
  // can't tell the two apart.
  EXPECT_EQ(verify_public_key_fingerprint(text, test_key(8).device_id()).error(),
            RendezvousTicketError::InvalidHostPublicKey);

  // Not a curve point: readable, but nothing verifies with it.
  const auto zero = parse_device_public_key(encode_base64(bytes(32, 0))).value();
  const auto sig = sign_device_message(key, P::IdentityProof, bytes(4)).value();
  EXPECT_EQ(verify_device_signature(zero, P::IdentityProof, bytes(4), sig).error(), E::InvalidSignature);

  const auto id = key.device_id();
  std::string upper = id;
  // std::toupper needs a value in unsigned char range, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_fingerprint_match(id, id));
  // The match is exact. Base64url is case-sensitive, so folding case would let different digests
  // compare equal.
  EXPECT_EQ(check_fingerprint_match(id, upper).error(), E::FingerprintMismatch);
  EXPECT_EQ(check_fingerprint_match(id, id + " ").error(), E::FingerprintMismatch);
}

TEST(IdentityFields, PrintableTokens) {
  // '!' is 0x21, the first printable ASCII character after the space, and 256 bytes is the longest
  // token accepted.
  EXPECT_TRUE(is_printable_token(std::string(256, '!')));
  EXPECT_TRUE(is_printable_token(test_key().device_id()));
  for (const std::string& bad :
       {std::string(257, '!'), std::string(), std::string("a b"), std::string("a\x7f"), std::string("设备")}) {
    EXPECT_EQ(is_printable_token(bad).error(), RendezvousTicketError::InvalidControllerDeviceId) << bad;
  }
}

TEST(IdentityFields, DisplayTextRules) {
  std::string chinese;
  // Each character is three UTF-8 bytes, so 86 of them make 258 and pass the limit of 256: it
  // counts bytes, not characters.
  for (int i = 0; i < 86; ++i) chinese += "中";
  struct Case {
    std::string text;
    bool valid;
  };
  // Spaces inside a name are fine, but none may stand at either end, Unicode ones included.
  // Control characters are refused anywhere, U+0085 too, and so are bytes that are not UTF-8.
  const Case cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {chinese, false},  // 86 characters, 258 bytes
      {" name", false},
      {"name\u00a0", false},
      {"name\u3000", false},
      {"a\tb", false},
      {"a\u0085b", false},
      {"my office pc", true},
      {"   ", false},
      {"", false},
      {"\xff\xfe", false},
      {"办公室电脑", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_display_text(c.text, 256), c.valid) << c.text;
  EXPECT_FALSE(is_valid_display_text(std::string(65, 'x'), 64));
  EXPECT_TRUE(contains_control_char("a\u009f"));
  // U+00A0 comes right after the last C1 control, U+009F. The zero-width space and the byte order
  // mark are format characters, not controls.
  EXPECT_FALSE(contains_control_char("a\u00a0\u200b\ufeff"));
}

}  // namespace
}  // namespace velmar::domain
