/*
 * Seals secrets with a key file, opens them again and checks how each failure is reported. A
 * secret goes through a size check and the protector into an envelope starting with 0x01; opening
 * reverses this. Loading a signing key adds two steps: the opened bytes must form a seed, and the
 * key built from it must have the expected device id. Errors from sealing and from the signature
 * code are wrapped in DeviceTrustError, which keeps the inner text.
 */
#include "domain/key_protection.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace velmar::domain {
namespace {

using KPE = KeyProtectionError;
using K = KeyProtectionError::Kind;

// Two protectors with separate key files stand for two users. tmp_ must stay the first member: the
// initializers below use its path, and it is then destroyed after both protectors.
class KeyProtectionTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::unique_ptr<platform::SecretProtector> mine_ = platform::make_key_file_secret_protector(tmp_ / "mine");
  std::unique_ptr<platform::SecretProtector> other_ = platform::make_key_file_secret_protector(tmp_ / "other");
};

TEST_F(KeyProtectionTest, SensitiveConfigLimitsAndRoundTrip) {
  // The shortest and the longest secret accepted.
  for (std::size_t n : {std::size_t{1}, std::size_t{16384}}) {
    const std::vector<std::uint8_t> secret(n, 0x42);
    auto envelope = protect_sensitive_config(*mine_, secret).value();
    EXPECT_EQ(envelope[0], 0x01);
    auto plain = unprotect_secret(*mine_, envelope).value();
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), plain.bytes().begin(), plain.bytes().end()));
  }
  EXPECT_EQ(protect_sensitive_config(*mine_, {}).error(), KPE(K::EmptySecret));
  const auto too_large = protect_sensitive_config(*mine_, std::vector<std::uint8_t>(16385)).error();
  // The error carries the limit and not the size received, and equality compares it too.
  EXPECT_EQ(too_large, KPE(K::SecretTooLarge, 16384));
  EXPECT_EQ(display_message(too_large), "敏感配置超过 16384 字节上限");
  EXPECT_EQ(diagnostic_form(too_large), "SecretTooLarge { maximum: 16384 }");
}

TEST_F(KeyProtectionTest, EnvelopeChecks) {
  struct Case {
    std::vector<std::uint8_t> envelope;
    std::optional<KPE> error;
  };
  // Needs n of at least 1, because the first byte is overwritten.
  auto filled = [](std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n, 0x33);
    v[0] = first;
    return v;
  };
  // An envelope needs the leading 0x01 and at least one byte more, up to 65536 in all. The first
  // byte is judged before the upper limit: 65537 bytes starting with 0x00 are InvalidBlob, not
  // BlobTooLarge.
  const Case cases[] = {
      {{0x01}, KPE(K::InvalidBlob)},
      {{0x01, 0x00}, std::nullopt},
      {{0x02, 0x00}, KPE(K::InvalidBlob)},
      {filled(65536, 0x01), std::nullopt},
      {filled(65537, 0x01), KPE(K::BlobTooLarge, 65536)},
      {filled(65537, 0x00), KPE(K::InvalidBlob)},
  };
  for (const auto& c : cases) {
    auto checked = validate_protected_envelope(c.envelope);
    auto checked_key = validate_private_key_envelope(c.envelope);
    if (c.error) {
      EXPECT_EQ(checked.error(), *c.error) << c.envelope.size();
      EXPECT_EQ(checked_key.error(), *c.error);
    } else {
      // An accepted envelope comes back unchanged.
      EXPECT_EQ(checked.value(), c.envelope);
    }
  }
  EXPECT_EQ(diagnostic_form(KPE(K::BlobTooLarge, 65536)), "BlobTooLarge { maximum: 65536 }");
  EXPECT_EQ(display_message(KPE(K::InvalidBlob)), "受保护密文格式或版本无效");
  // Two bytes pass the check but hold no sealed blob.
  EXPECT_EQ(unprotect_secret(*mine_, std::vector<std::uint8_t>{0x01, 0x00}).error(), KPE(K::UnprotectFailed));
}

TEST_F(KeyProtectionTest, ForeignAndTamperedEnvelopesFailToOpen) {
  const std::vector<std::uint8_t> secret(32, 7);
  auto envelope = protect_sensitive_config(*mine_, secret).value();
  // Shows that the other protector works by itself, so the failure below comes from the foreign
  // key.
  ASSERT_TRUE(protect_sensitive_config(*other_, secret));
  EXPECT_EQ(unprotect_secret(*other_, envelope).error(), KPE(K::UnprotectFailed));
  // Flips one bit in the middle and leaves the first byte alone. The envelope still looks valid,
  // and the change is noticed only on opening.
  envelope[envelope.size() / 2] ^= 0x80;
  EXPECT_EQ(unprotect_secret(*mine_, envelope).error(), KPE(K::UnprotectFailed));
  EXPECT_EQ(display_message(KPE(K::UnprotectFailed)), "本用户密封密钥解密失败");
}

TEST_F(KeyProtectionTest, PrintableTokenWithTheCallersError) {
  // A type local to the test shows that the helper returns whatever error its caller passes in.
  enum class Mine { Bad };
  EXPECT_TRUE(require_printable_token(std::string(256, 'A'), Mine::Bad));
  EXPECT_TRUE(require_printable_token("~!", Mine::Bad));
  for (const std::string& bad :
       {std::string(), std::string(257, 'A'), std::string("a b"), std::string("\x7f"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(require_printable_token(bad, Mine::Bad).error(), Mine::Bad);
  }
}

TEST_F(KeyProtectionTest, SigningKeyOpensOnlyForItsOwnDeviceAndUser) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  const auto expected = DeviceSigningKey::from_seed(seed).value();
  const auto envelope = build_private_key_envelope(*mine_, seed).value();

  // Loading twice from one envelope gives the same key, so loading does not use the envelope up.
  auto first = load_device_signing_key(*mine_, expected.device_id(), envelope).value();
  auto second = load_device_signing_key(*mine_, expected.device_id(), envelope).value();
  EXPECT_EQ(first.device_id(), expected.device_id());
  EXPECT_EQ(first.device_public_key(), second.device_public_key());

  std::array<std::uint8_t, 32> other_seed{};
  const auto other_id = DeviceSigningKey::from_seed(other_seed).value().device_id();
  // The envelope opens and its seed is usable, but the key built from it has another id. The
  // failure is therefore reported as an invalid signing key, not as a protection error.
  auto mismatch = load_device_signing_key(*mine_, other_id, envelope).error();
  EXPECT_EQ(mismatch, DeviceTrustError::invalid_signing_key(DeviceSignatureError::FingerprintMismatch));
  EXPECT_EQ(display_message(mismatch), "设备签名密钥无效: 设备公钥指纹不匹配");

  // Here opening itself fails, so the id is never compared and the protection error is the one
  // wrapped.
  auto foreign = load_device_signing_key(*other_, expected.device_id(), envelope).error();
  EXPECT_EQ(foreign, DeviceTrustError::device_key_protection(KPE(K::UnprotectFailed)));
  EXPECT_EQ(display_message(foreign), "设备私钥保护失败: 本用户密封密钥解密失败");
  EXPECT_EQ(diagnostic_form(foreign), "DeviceKeyProtection(UnprotectFailed)");

  for (std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    // protect_sensitive_config accepts any length from 1 to 16384, which gives properly sealed
    // envelopes whose content is one byte short or long for a seed. They open, then fail as a
    // private key before there is an id to compare.
    const auto wrong = protect_sensitive_config(*mine_, std::vector<std::uint8_t>(n, 9)).value();
    EXPECT_EQ(load_device_signing_key(*mine_, expected.device_id(), wrong).error(),
              DeviceTrustError::invalid_signing_key(DeviceSignatureError::InvalidPrivateKey));
  }
}

TEST(DeviceTrustError, RecordsAndDisplayTexts) {
  EXPECT_TRUE(new_protected_identity_record("id", "linux", "pc", {0x01, 0x02}, 5, 5));
  // The caller passes no version; the record gets 1 by itself.
  EXPECT_EQ(new_protected_identity_record("id", "linux", "pc", {0x01, 0x02}, 5, 5)->protection_version, 1);
  // Equal times are accepted, as above, but the second may not be less than the first: 5 then 4 is
  // refused.
  EXPECT_EQ(new_protected_identity_record("id", "linux", "pc", {0x01, 0x02}, 5, 4).error(),
            DeviceTrustError(DeviceTrustError::Kind::InvalidIdentityTimestamps));

  EXPECT_EQ(display_message(DeviceTrustError::one_time_key_too_short(16)), "一次性密钥至少需要 16 字节");
  EXPECT_EQ(display_message(DeviceTrustError::key_digester("只允许 Argon2id 摘要")),
            "密钥摘要器失败: 只允许 Argon2id 摘要");
  EXPECT_EQ(display_message(DeviceTrustError::Kind::InvalidIdentityTimestamps), "设备身份创建/更新时间无效");
  EXPECT_EQ(display_message(DeviceTrustError::Kind::ProtectionVersionMismatch), "设备身份保护格式版本不匹配");
  EXPECT_EQ(diagnostic_form(DeviceTrustError::one_time_key_too_short(16)), "OneTimeKeyTooShort { minimum: 16 }");
}

}  // namespace
}  // namespace velmar::domain
