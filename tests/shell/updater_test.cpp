/*
 * Drives the updater against a local HTTPS server, from update.json to a replaced executable. The
 * calls go in order: check reads the manifest and verifies the signed comment, download fetches
 * the package and verifies its bytes, and install writes it over the target. The updater carries
 * the result of each step to the next, so a refusal at one step makes the later ones fail as well.
 * The fixture holds the server's current answers and a target containing "old binary", which
 * refused updates must leave unchanged. Signatures are made on the spot in the minisign format.
 */
#include "shell/updater.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/http_server.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::shell {
namespace {

std::string b64(const std::string& bytes) {
  // The length libsodium reports includes the ending NUL: 3 bytes need 4 characters plus 1, and
  // the pop below leaves the 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A minisign key of the test's own, and signatures made with it.
struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  // The id is one byte repeated eight times while the key pair is random, so two signers made with
  // the same byte share an id but not a key.
  explicit TestSigner(char id_byte) : key_id(8, id_byte) {
    // libsodium must be initialised before keys are made. It returns 1 when that was already done,
    // so a second signer passes too.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key_setting() const {
    // Two tag bytes, 8 of id and 32 of key make 42 bytes. They are encoded once as a line of the
    // key file, and the whole file is then encoded again as the setting.
    const std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // Signed for `version` on `platform`, in the trusted comment as the release step writes it.
  std::string sign(const std::string& data, const std::string& version = "1.2.0",
                   const std::string& platform = "linux-x86_64") const {
    // Fields are separated by tabs, each a name, a colon and a value. The check reads file,
    // version and platform from them.
    return sign_with_comment(data, "timestamp:0\tfile:velmar\tversion:" + version + "\tplatform:" + platform);
  }
  // `shown_comment` replaces the signed comment in the file afterwards, as an endpoint could.
  std::string sign_with_comment(const std::string& data, const std::string& comment,
                                std::optional<std::string> shown_comment = std::nullopt) const {
    // The signature covers a 64-byte BLAKE2b digest of the data, not the data itself; the ED tag
    // below marks this prehashed form.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    // The second signature covers the 64 bytes of the first followed by the comment, so changing
    // either one breaks it.
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    const std::string line = "ED" + key_id + std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    // The shown comment enters only here, after both signatures were made over the original, so a
    // differing one no longer fits the second signature.
    return b64("untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + shown_comment.value_or(comment) +
               "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
};

std::string manifest(const std::string& version, const std::string& url, const std::optional<std::string>& signature) {
  support::Json platform = {{"url", url}};
  // Without a signature the key is left out of the JSON altogether, not written as null.
  if (signature) platform["signature"] = *signature;
  return support::Json{{"version", version}, {"notes", "<b>修复</b>"}, {"platforms", {{"linux-x86_64", platform}}}}
      .dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : pki(testing::make_test_pki()) {
    // The stream on the next line lives in its own braces, so the text is flushed and the file
    // closed before anything else uses it.
    target = dir / "velmar";
    { std::ofstream(target) << "old binary"; }
    // Mode 0700 differs from the 0755 expected after an install, so that later test can't pass on
    // a mode left over from the old file.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    server = std::make_unique<testing::TestHttpServer>(pki, [this](const testing::RecordedRequest& r) {
      // Pairs with the lock in serve, so a request sees the manifest and package either both
      // before a swap or both after it.
      std::lock_guard lock(mutex);
      if (r.target == "/update.json") return testing::TestReply{testing::http_reply(200, update_json)};
      if (r.target == "/velmar")
        return testing::TestReply{testing::http_reply(200, package, "application/octet-stream")};
      return testing::TestReply{testing::http_reply(404)};
    });
  }

  // What the server answers from now on.
  void serve(std::string json, std::string bytes) {
    std::lock_guard lock(mutex);
    update_json = std::move(json);
    package = std::move(bytes);
  }

  Updater updater(const TestSigner& configured) {
    // The running version is fixed at 1.1.0, so 1.2.0 is an update and 1.1.0 is not. The test CA
    // is passed along so that the server's certificate is accepted.
    UpdaterSettings settings{{server->url("/update.json")}, configured.public_key_setting()};
    return Updater(settings, {1, 1, 0}, UpdaterOptions{target, pki.ca_cert_pem});
  }

  template <typename T>
  T run(support::Awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  testing::TempDir dir;
  testing::TestPki pki;
  std::filesystem::path target;
  // The server's handler reads the mutex and both strings through the fixture. They are declared
  // before the server and so destroyed after it; keep that order.
  std::mutex mutex;
  std::string update_json, package;
  std::unique_ptr<testing::TestHttpServer> server;
  support::Runtime runtime{2, 1};
};

TEST_F(UpdaterTest, ASignedNewerPackageReplacesTheExecutableWhichThenStarts) {
  TestSigner key('k');
  // A shell script serves as the package, so running the target at the end shows that it arrived
  // whole and can be executed.
  const std::string package = "#!/bin/sh\necho restarted-1.2.0\n";
  serve(manifest("1.2.0", server->url("/velmar"), key.sign(package)), package);
  auto u = updater(key);
  auto found = run(u.check());
  ASSERT_TRUE(found) << found.error().message;
  // Two layers: the outer result says whether the check worked, the inner one whether there is an
  // update.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->notes, "<b>修复</b>");
  std::vector<DownloadProgress::Kind> events;
  auto downloaded = run(u.download([&](const DownloadProgress& p) { events.push_back(p.kind); }));
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(events.front(), DownloadProgress::Kind::Started);
  EXPECT_EQ(events.back(), DownloadProgress::Kind::Finished);
  EXPECT_EQ(testing::read_text_file(target), "old binary");  // nothing written before install
  ASSERT_TRUE(u.install());
  EXPECT_EQ(testing::read_text_file(target), package);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::run_process(target.string(), {}).out, "restarted-1.2.0\n");
}

TEST_F(UpdaterTest, RefusedPackagesReplaceNothing) {
  TestSigner key('k');
  // One signer differs in key id, the other only in its key. The second shows that a matching id
  // alone is not accepted.
  TestSigner other_key('o');
  TestSigner same_id_other_key('k');
  const std::string package = "new binary";
  struct Case {
    std::string name;
    std::string manifest;
    UpdateErrorKind expected;
    // Signing other bytes still yields a valid signed comment, so that case passes the check and
    // fails only once the downloaded package is hashed. The other signers' second signature
    // already fails at the check.
    bool fails_at_check;
  } cases[] = {
      {"signature of other bytes", manifest("1.2.0", "URL", key.sign("other bytes")), UpdateErrorKind::Signature,
       false},
      // The signature's trusted comment is checked with the check, so these fail before any download.
      {"signed by another key id", manifest("1.2.0", "URL", other_key.sign(package)), UpdateErrorKind::Signature, true},
      {"same key id, other key", manifest("1.2.0", "URL", same_id_other_key.sign(package)), UpdateErrorKind::Signature,
       true},
      {"no signature", manifest("1.2.0", "URL", std::nullopt), UpdateErrorKind::Signature, true},
      {"oversize update.json", std::string(kMaxUpdateManifestBytes + 1, ' ') + "{}", UpdateErrorKind::ManifestTooLarge,
       true},
  };
  for (auto& c : cases) {
    const std::string url = server->url("/velmar");
    if (auto pos = c.manifest.find("URL"); pos != std::string::npos) c.manifest.replace(pos, 3, url);
    serve(c.manifest, package);
    // Each case gets a new updater, so nothing found or downloaded in an earlier one carries over.
    auto u = updater(key);
    auto found = run(u.check());
    if (c.fails_at_check) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().kind, c.expected) << c.name;
    } else {
      ASSERT_TRUE(found && *found) << c.name;
      auto downloaded = run(u.download({}));
      ASSERT_FALSE(downloaded) << c.name;
      EXPECT_EQ(downloaded.error().kind, c.expected) << c.name;
      // Refused bytes are not kept for installing, even though the check before them succeeded.
      EXPECT_FALSE(u.install()) << c.name;
    }
    EXPECT_EQ(testing::read_text_file(target), "old binary") << c.name;
  }
}

// update.json is not signed; what the signature vouches for is in its trusted comment. An old
// release, validly signed, offered under a new version number must not roll velmar back.
TEST_F(UpdaterTest, TheSignatureBindsTheVersionAndPlatformOfThePackage) {
  TestSigner key('k');
  const std::string old_release = "#!/bin/sh\necho 1.0.0\n";
  const std::string new_release = "#!/bin/sh\necho 1.2.0\n";
  const std::string this_platform = std::string(kUpdatePlatform);
  // Offered as 99.0.0, the old release looks newer than the running 1.1.0. Only comparing that
  // number with the signed 1.0.0 reveals the difference. A missing field is refused as a mismatch,
  // and so is a repeated one, even when one of its values fits.
  struct Case {
    std::string name;
    std::string version;  // in update.json
    std::string bytes;
    // In the edited case the shown comment agrees with the manifest, so the error is Signature:
    // the second signature fails before the fields could matter.
    std::string signature;
    std::optional<UpdateErrorKind> refused;  // at the check; nothing: installed
  } cases[] = {
      {"an older release offered as 99.0.0", "99.0.0", old_release, key.sign(old_release, "1.0.0"),
       UpdateErrorKind::SignedVersionMismatch},
      {"the running release offered as 1.2.0", "1.2.0", old_release, key.sign(old_release, "1.1.0"),
       UpdateErrorKind::SignedVersionMismatch},
      {"the comment edited to 99.0.0 after signing", "99.0.0", old_release,
       key.sign_with_comment(old_release, "timestamp:0\tfile:velmar\tversion:1.0.0\tplatform:" + this_platform,
                             "timestamp:0\tfile:velmar\tversion:99.0.0\tplatform:" + this_platform),
       UpdateErrorKind::Signature},
      {"signed for another platform", "1.2.0", new_release, key.sign(new_release, "1.2.0", "windows-x86_64"),
       UpdateErrorKind::SignedPlatformMismatch},
      {"signed without a version", "1.2.0", new_release, key.sign_with_comment(new_release, "timestamp:0\tfile:velmar"),
       UpdateErrorKind::SignedVersionMismatch},
      {"signed without a platform", "1.2.0", new_release,
       key.sign_with_comment(new_release, "timestamp:0\tfile:velmar\tversion:1.2.0"),
       UpdateErrorKind::SignedPlatformMismatch},
      {"two versions signed", "99.0.0", new_release,
       key.sign_with_comment(new_release, "file:velmar\tversion:1.2.0\tversion:99.0.0\tplatform:" + this_platform),
       UpdateErrorKind::SignedVersionMismatch},
      // The same key may sign other programs: only one signed as velmar is installed.
      {"another program signed with the key", "1.2.0", new_release,
       key.sign_with_comment(new_release, "timestamp:0\tfile:pellock\tversion:1.2.0\tplatform:" + this_platform),
       UpdateErrorKind::SignedFileMismatch},
      {"signed without a file", "1.2.0", new_release,
       key.sign_with_comment(new_release, "timestamp:0\tversion:1.2.0\tplatform:" + this_platform),
       UpdateErrorKind::SignedFileMismatch},
      {"signed as velmar and another file", "1.2.0", new_release,
       key.sign_with_comment(new_release,
                             "timestamp:0\tfile:velmar\tfile:pellock\tversion:1.2.0\tplatform:" + this_platform),
       UpdateErrorKind::SignedFileMismatch},
      {"the proper update", "v1.2.0", new_release, key.sign(new_release, "1.2.0"), std::nullopt},
  };
  // The proper update has to stay last, since it overwrites the target that refused cases expect
  // to hold "old binary". Its manifest says v1.2.0 and its signature 1.2.0, which shows that
  // parsed versions are compared, not texts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(manifest(c.version, server->url("/velmar"), c.signature), c.bytes);
    auto u = updater(key);
    auto found = run(u.check());
    if (c.refused) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, *c.refused) << found.error().message;
      // A failed check leaves no release behind, so download has nothing to fetch and install
      // nothing to write.
      EXPECT_FALSE(run(u.download({})));
      EXPECT_FALSE(u.install());
      EXPECT_EQ(testing::read_text_file(target), "old binary");
      continue;
    }
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().message);
    auto downloaded = run(u.download({}));
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    ASSERT_TRUE(u.install());
    EXPECT_EQ(testing::read_text_file(target), new_release);
  }
  // The texts the user reads, and a signed version that is no newer than the running one.
  UpdateManifestEntry offered{"99.0.0", "", "", "", {}};
  // These calls skip the server and get one field wrong at a time, so each message is tied to a
  // single cause.
  EXPECT_EQ(
      check_signed_release("file:velmar\tversion:1.0.0\tplatform:" + this_platform, offered, {1, 1, 0}).error().message,
      "更新包签名的版本 1.0.0 与更新文件声明的版本 99.0.0 不一致，已拒绝安装");
  // The expected text names linux-x86_64 as the local platform, so it holds only where
  // kUpdatePlatform has that value.
  EXPECT_EQ(
      check_signed_release("file:velmar\tversion:99.0.0\tplatform:windows-x86_64", offered, {1, 1, 0}).error().message,
      "更新包签名的平台 windows-x86_64 不是本机平台 linux-x86_64，已拒绝安装");
  EXPECT_EQ(check_signed_release("file:pellock\tversion:99.0.0\tplatform:" + this_platform, offered, {1, 1, 0})
                .error()
                .message,
            "更新包签名的文件 pellock 不是 velmar，已拒绝安装");
  EXPECT_EQ(check_signed_release("version:99.0.0\tplatform:" + this_platform, offered, {1, 1, 0}).error().message,
            "更新包签名未注明文件，已拒绝安装");
  // The signed and offered versions agree here, so the mismatch test passes and the comparison
  // with the running 1.1.0 decides.
  UpdateManifestEntry same{"1.1.0", "", "", "", {}};
  auto not_newer = check_signed_release("file:velmar\tversion:1.1.0\tplatform:" + this_platform, same, {1, 1, 0});
  ASSERT_FALSE(not_newer);
  EXPECT_EQ(not_newer.error().kind, UpdateErrorKind::NotNewer);
  EXPECT_EQ(not_newer.error().message, "更新包签名的版本 1.1.0 不比当前版本 1.1.0 新，已拒绝回退");
}

TEST_F(UpdaterTest, EmptySettingsMakeNoConnectionAndOlderVersionsAreNoUpdate) {
  TestSigner key('k');
  // The signature is made for 1.2.0 while the manifest says 1.1.0. The last check still reports no
  // update instead of a mismatch, so the offered version is compared with the running one first.
  serve(manifest("1.1.0", "https://127.0.0.1:1/velmar", key.sign("x")), "x");
  // The last settings have a proper key, but an example.com endpoint counts as a placeholder and
  // disables updating just as missing settings do.
  for (const auto& settings :
       {UpdaterSettings{}, UpdaterSettings{{server->url("/update.json")}, ""},
        UpdaterSettings{{"https://updates.example.com/update.json"}, key.public_key_setting()}}) {
    Updater u(settings, {1, 1, 0}, UpdaterOptions{target, pki.ca_cert_pem});
    EXPECT_FALSE(u.enabled());
    auto found = run(u.check());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, UpdateErrorKind::Disabled);
  }
  // This must come before the enabled updater below, whose check does contact the server.
  EXPECT_TRUE(server->requests().empty());
  auto u = updater(key);
  auto found = run(u.check());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);  // 1.1.0 is the running version
}

TEST_F(UpdaterTest, AnExecutableOfAnotherUserIsNotReplaced) {
  // Giving a file away needs root, so the call may fail for other users but must succeed for root.
  // A group of -1 leaves the group as it is.
  ASSERT_EQ(::chown(target.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) == 0 || ::getuid() != 0, true);
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string bytes = "x";
  // Root could overwrite the file whoever owns it, so the refusal has to come from looking at the
  // owner.
  auto r = replace_executable(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::Install);
  EXPECT_EQ(testing::read_text_file(target), "old binary");
}

TEST(UpdateManifest, SemanticVersionsAndPlaceholders) {
  // A leading v is accepted, but there must be exactly three numbers, with no leading zero and no
  // suffix.
  EXPECT_EQ(parse_semantic_version("v1.2.3"), (SemanticVersion{1, 2, 3}));
  for (auto bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "", "a.b.c"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  // The parts compare as numbers from the left: minor 1 against 10 decides, and patch 9 against 0
  // is not reached.
  EXPECT_LT(*parse_semantic_version("1.1.9"), *parse_semantic_version("1.10.0"));
  for (auto p :
       {"", "  ", "<endpoint>", "YOUR_KEY", "change_me", "https://example.com/x", "https://a.example.invalid/"}) {
    EXPECT_TRUE(is_placeholder_setting(p)) << p;
  }
  EXPECT_FALSE(is_placeholder_setting("https://updates.corvane.test/update.json"));
}

}  // namespace
}  // namespace velmar::shell
