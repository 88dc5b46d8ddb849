/*
 * Checks how the host judges a proof, an HMAC-SHA256 over the session transcript keyed with a
 * secret the controller holds. A test derives that secret from the shown one-time code, or places
 * a permanent key in its service, and hands the proof to the verifier. It then reads or edits the
 * shared one-time state directly to see what the verdict changed there. Time moves only when a
 * test advances the manual clock. The last test covers the reader of stored password digests and
 * its base64 on their own.
 */
#include "services/host_secret_verifier.hpp"

#include <gtest/gtest.h>

#include "support/hkdf_sha256.hpp"
#include "support/password_hash.hpp"

namespace velmar::services {
namespace {

using V = SecretVerification;
constexpr const char* kDeviceId = "ed25519-sha256:host";

// gtest builds a new fixture for each test, so used-up codes, edited records and poisoned locks
// don't carry over.
class SecretVerifierTest : public ::testing::Test {
 protected:
  // Repeats the controller's derivation: the same code with another device id would not give the
  // secret the host expects.
  std::vector<std::uint8_t> secret_of(const OneTimePasswordView& view) {
    auto s = derive_one_time_secret(view.code(), kDeviceId).value();
    return {s.bytes().begin(), s.bytes().end()};
  }
  // Takes its argument by value, so the caller's right secret stays intact. The input must not be
  // empty.
  std::vector<std::uint8_t> wrong_of(std::vector<std::uint8_t> right) {
    right[0] ^= 0xFF;
    return right;
  }
  OneTimePasswordState& state() { return **one_time_->state().lock(); }
  // What a controller holding `secret` sends, over a fixed PROVE transcript.
  static std::vector<std::uint8_t> proof_of(std::span<const std::uint8_t> secret) {
    auto tag = support::hmac_sha256(secret, kTranscript);
    return {tag.begin(), tag.end()};
  }
  // Drops the secret that comes with an accepted verdict; a test that needs it calls verify_proof
  // itself.
  V check(std::span<const std::uint8_t> secret) {
    return verifier_.verify_proof(kTranscript, proof_of(secret)).verdict;
  }
  static inline const std::vector<std::uint8_t> kTranscript = std::vector<std::uint8_t>(90, 0x42);

  // Members are built in declaration order: the clock before the service that uses it, and both
  // services before the verifier.
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'000'000);
  SharedOneTimePasswordService one_time_ = std::make_shared<OneTimePasswordService>(kDeviceId, clock_);
  SharedPermanentAccessPasswordService permanent_ = std::make_shared<PermanentAccessPasswordService>(kDeviceId);
  HostSecretVerifier verifier_{one_time_, permanent_};
};

TEST_F(SecretVerifierTest, OneTimeCodeIsAcceptedOnceAndFiveFailuresDiscardIt) {
  auto view = current_one_time_password_blocking(*one_time_).value();
  auto right = secret_of(view);
  // Four failures stay one below the limit, so the right secret still works and sets the count
  // back to zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check(wrong_of(right)), V::Rejected);
  EXPECT_EQ(state().failed_attempts, 4u);
  EXPECT_EQ(check(right), V::Accepted);
  EXPECT_EQ(state().failed_attempts, 0u);
  EXPECT_FALSE(state().view);
  EXPECT_EQ(check(right), V::Rejected);  // used up

  // With the first code used up, asking for the current one issues a new code under the next
  // generation number.
  view = current_one_time_password_blocking(*one_time_).value();
  EXPECT_EQ(view.generation, 2u);
  right = secret_of(view);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check(wrong_of(right)), V::Rejected);
  // The voided code is replaced at once: the card shows the next one, not a code that fails.
  ASSERT_TRUE(state().view);
  EXPECT_EQ(state().view->generation, 3u);
  EXPECT_EQ(state().failed_attempts, 0u);
  EXPECT_EQ(check(right), V::Rejected);
  // The rejected old secret did not replace the third code: the generation is still 3.
  const auto next = current_one_time_password_blocking(*one_time_).value();
  EXPECT_EQ(next.generation, 3u);
  EXPECT_EQ(check(secret_of(next)), V::Accepted);
}

TEST_F(SecretVerifierTest, ExpiredStaleAndUnreadableDigests) {
  auto view = current_one_time_password_blocking(*one_time_).value();
  const auto right = secret_of(view);
  const auto valid_digest = state().current->digest;

  // Digests this verifier cannot read or compute: unavailable, failed attempts untouched.
  state().failed_attempts = 3;
  // The offsets rely on the digest starting with "$argon2id$v=19$m=19456,t=2,p=1": 9 characters
  // reach past the variant, 14 past the version and 30 past the parameters. Each splice therefore
  // changes one part and keeps the rest valid.
  for (std::string digest :
       {std::string("$argon2i") + valid_digest.substr(9), std::string("$argon2d") + valid_digest.substr(9),
        std::string("not a digest"), std::string("$argon2id$v=18$m=19456,t=2,p=1$AAAA$AAAAAAAAAAAAAAA"),
        std::string("$argon2id$v=19$m=19456,t=2,p=2") + valid_digest.substr(30),
        std::string("$argon2id$v=16") + valid_digest.substr(14), std::string("\xff")}) {
    state().current->digest = digest;
    EXPECT_EQ(check(right), V::Unavailable) << digest;
    EXPECT_EQ(state().failed_attempts, 3u);
  }
  // Without a hash a digest never matches: an ordinary failed attempt.
  state().current->digest = valid_digest.substr(0, valid_digest.rfind('$'));
  // The count goes from 3 to 4, still short of the fifth failure that would discard the record the
  // next cases edit.
  EXPECT_EQ(check(right), V::Rejected);
  EXPECT_EQ(state().failed_attempts, 4u);

  state().current->digest = valid_digest;
  state().current->generation = 99;  // the record is not the shown code's
  // A generation mismatch is refused without counting as an attempt, so the count stays at 4.
  EXPECT_EQ(check(right), V::Rejected);
  EXPECT_EQ(state().failed_attempts, 4u);
  state().current->generation = view.generation;

  // The digest is valid again here, so only the foreign binding can cause the rejection.
  state().current->binding = "another device";
  EXPECT_EQ(check(right), V::Rejected);
  state().current->binding = kDeviceId;

  // The code was issued at 1,000,000 and is already refused at exactly 1,000,300. Unlike five
  // failures, expiry leaves no replacement: record and view are both empty.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ(check(right), V::Rejected);
  EXPECT_FALSE(state().current);
  EXPECT_FALSE(state().view);
  EXPECT_EQ(state().failed_attempts, 0u);
}

TEST_F(SecretVerifierTest, ProofLengthsPermanentKeyAndPoisonedLocks) {
  EXPECT_EQ(check(std::vector<std::uint8_t>(16, 1)), V::Rejected);  // nothing shown
  // Only a 32-byte proof is looked at.
  for (std::size_t n : {0, 16, 31, 33}) {
    EXPECT_EQ(verifier_.verify_proof(kTranscript, std::vector<std::uint8_t>(n, 1)).verdict, V::Rejected) << n;
  }
  const std::vector<std::uint8_t> key(32, 0x5C);
  EXPECT_EQ(check(key), V::Rejected);  // no permanent password
  **permanent_->key().lock() = support::SecretBuffer(key);
  auto accepted = verifier_.verify_proof(kTranscript, proof_of(key));
  EXPECT_EQ(accepted.verdict, V::Accepted);
  EXPECT_TRUE(std::ranges::equal(accepted.secret.bytes(), key));  // what the session key comes from
  // A proof over another transcript (another connection, another session) is no proof here.
  auto other = kTranscript;
  // The proof below is still made over the unchanged transcript, so a single flipped bit must
  // break the match.
  other.back() ^= 1;
  EXPECT_EQ(verifier_.verify_proof(other, proof_of(key)).verdict, V::Rejected);
  auto last_differs = key;
  last_differs.back() ^= 1;
  EXPECT_EQ(check(last_differs), V::Rejected);
  // A null permanent service is allowed and leaves only the one-time code to match, so the key
  // accepted above is now refused.
  HostSecretVerifier without_permanent(one_time_, nullptr);
  EXPECT_EQ(without_permanent.verify_proof(kTranscript, proof_of(key)).verdict, V::Rejected);

  // A poisoned lock means the secret can't be read, which is reported as unavailable and not as a
  // wrong proof.
  permanent_->key().poison_for_test();
  EXPECT_EQ(check(key), V::Unavailable);
  // Built without the permanent service, whose lock is already poisoned, so the verdict can only
  // come from the one-time lock.
  HostSecretVerifier one_time_only(one_time_, nullptr);
  one_time_->state().poison_for_test();
  EXPECT_EQ(one_time_only.verify_proof(kTranscript, proof_of(std::vector<std::uint8_t>(16, 1))).verdict,
            V::Unavailable);

  // A clock before the Unix epoch also gives unavailable. It needs its own service, since the
  // fixture's lock is now poisoned.
  const auto early = support::ManualWallClock::at_unix_seconds(-5);
  auto before_epoch = std::make_shared<OneTimePasswordService>(kDeviceId, early);
  EXPECT_EQ(HostSecretVerifier(before_epoch, nullptr)
                .verify_proof(kTranscript, proof_of(std::vector<std::uint8_t>(16)))
                .verdict,
            V::Unavailable);
}

TEST(PhcDigest, ReaderAcceptsOnlyWellFormedArgon2Strings) {
  // Unpadded base64 carries 6 bits a character: 22 characters hold 132 bits, or 16 bytes and 4
  // spare bits; 43 hold 258, or 32 bytes and 2 spare.
  const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA";                             // 16 bytes
  const std::string hash = std::string(43, 'A');                                 // 32 bytes
  auto d = support::parse_phc_digest("$argon2id$" + salt + "$" + hash).value();  // defaults
  EXPECT_EQ(d.version, 19u);
  EXPECT_EQ(d.memory_kib, 19456u);
  EXPECT_EQ(d.passes, 2u);
  EXPECT_EQ(d.lanes, 1u);
  EXPECT_TRUE(support::parse_phc_digest("$argon2id$v=19$m=64,t=1,p=1,keyid=AAAA,data=AAAA$" + salt + "$" + hash));
  EXPECT_TRUE(support::parse_phc_digest("$argon2id$v=19$m=19456,t=2,p=1"));  // no salt, no hash: a mismatch later
  // Argon2 needs at least 8 KiB of memory per lane, so m=7 fails with one lane and m=16 with
  // three, which need 24. Numbers with a leading zero or a sign, repeated or unknown parameters,
  // padding and extra fields are refused too.
  for (const std::string& bad : {
           std::string("argon2id$v=19"), std::string("$"), std::string("$argon2id$v=20$m=8,t=1,p=1"),
           std::string("$argon2id$v=019$m=8,t=1,p=1"), std::string("$argon2id$m=7,t=1,p=1"),
           std::string("$argon2id$m=16,t=1,p=3"), std::string("$argon2id$m=19456,t=0,p=1"),
           std::string("$argon2id$m=19456,t=2,p=1,x=1"), std::string("$argon2id$m=19456,m=1,p=1"),
           std::string("$argon2id$m=19456,t=2,p=1,keyid=AAAAAAAAAAAAA"), std::string("$argon2id$m=+5,t=2,p=1"),
           "$argon2id$" + salt + "$" + std::string(12, 'A'),  // 9-byte hash
           "$argon2id$" + salt + "$" + std::string(87, 'A'),  // 65-byte hash
           "$argon2id$" + salt + "=$" + hash, "$argon2id$" + salt + "$" + hash + "$x",
           "$argon2id$AB$" + hash,  // stray trailing bits
       }) {
    EXPECT_FALSE(support::parse_phc_digest(bad)) << bad;
  }
  // These bytes produce both "+" and "/", which sets the standard alphabet apart from the URL one,
  // and four bytes give six characters where padding would make eight.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(support::encode_base64_unpadded(bytes), "+/8AEA");
  EXPECT_EQ(support::decode_base64_unpadded("+/8AEA").value(), bytes);
}

}  // namespace
}  // namespace velmar::services
