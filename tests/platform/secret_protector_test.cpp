#include "platform/secret_protector.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace velmar::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SecretProtector, CreatesAPrivateKeyFileAndRoundTrips) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "config" / "keys";
  auto protector = make_key_file_secret_protector(dir);
  const auto secret = bytes_of("the secret");
  auto blob = protector->protect(secret).value();
  EXPECT_EQ(blob.size(), 1 + 24 + secret.size() + 16);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(dir / "sealing.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir / "sealing.key"), 32u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left behind
  auto plain = protector->unprotect(blob).value();
  EXPECT_EQ(std::vector<std::uint8_t>(plain.bytes().begin(), plain.bytes().end()), secret);
  // A second protector over the same folder uses the same key; the nonce differs per blob.
  auto again = make_key_file_secret_protector(dir);
  EXPECT_TRUE(again->unprotect(blob));
  EXPECT_NE(again->protect(secret).value(), blob);
  // The associated data is bound to the blob.
  const auto ad = bytes_of("context");
  auto bound = protector->protect(secret, ad).value();
  EXPECT_TRUE(protector->unprotect(bound, ad));
  EXPECT_EQ(protector->unprotect(bound).error(), SecretProtectorError::UnprotectFailed);
}

TEST(SecretProtector, TamperedForeignOrKeylessBlobsDoNotOpen) {
  testing::TempDir tmp;
  auto mine = make_key_file_secret_protector(tmp / "mine");
  auto other = make_key_file_secret_protector(tmp / "other");
  const auto blob = mine->protect(bytes_of("seed bytes")).value();
  ASSERT_TRUE(other->protect(bytes_of("x")));  // the other folder has a key of its own

  for (std::size_t i : {std::size_t{0}, std::size_t{5}, blob.size() - 1}) {
    auto tampered = blob;
    tampered[i] ^= 0x01;
    EXPECT_EQ(mine->unprotect(tampered).error(), SecretProtectorError::UnprotectFailed) << i;
  }
  EXPECT_EQ(other->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  EXPECT_EQ(mine->unprotect(std::vector<std::uint8_t>(10, 1)).error(), SecretProtectorError::UnprotectFailed);

  // A missing key is never re-created by an unseal.
  auto keyless = make_key_file_secret_protector(tmp / "keyless");
  EXPECT_EQ(keyless->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  EXPECT_FALSE(std::filesystem::exists(tmp / "keyless"));
  std::filesystem::remove(tmp / "mine" / "sealing.key");
  EXPECT_EQ(mine->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  EXPECT_FALSE(std::filesystem::exists(tmp / "mine" / "sealing.key"));
}

TEST(SecretProtector, RefusesKeysOthersCouldReadOrRedirect) {
  testing::TempDir tmp;
  // A key file that is a symbolic link is not followed.
  auto real = make_key_file_secret_protector(tmp / "real");
  const auto blob = real->protect(bytes_of("s")).value();
  std::filesystem::create_directory(tmp / "linked");
  std::filesystem::permissions(tmp / "linked", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(tmp / "real" / "sealing.key", tmp / "linked" / "sealing.key");
  auto linked = make_key_file_secret_protector(tmp / "linked");
  EXPECT_EQ(linked->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  EXPECT_EQ(linked->protect(bytes_of("s")).error(), SecretProtectorError::ProtectFailed);
  // A key file readable by others, or a folder open to others, is refused.
  ::chmod((tmp / "real" / "sealing.key").c_str(), 0644);
  EXPECT_EQ(real->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  ::chmod((tmp / "real" / "sealing.key").c_str(), 0600);
  ::chmod((tmp / "real").c_str(), 0755);
  EXPECT_EQ(real->unprotect(blob).error(), SecretProtectorError::UnprotectFailed);
  ::chmod((tmp / "real").c_str(), 0700);
  EXPECT_TRUE(real->unprotect(blob));
}

// A process killed between writing its temporary key and linking it left a 32-byte secret
// under a temporary name: a later use removes such files once they are old, and only files.
TEST(SecretProtector, RemovesTemporaryKeysThatAKilledProcessLeftBehind) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "keys";
  auto protector = make_key_file_secret_protector(dir);
  ASSERT_TRUE(protector->protect(bytes_of("s")));
  const auto put = [&](const char* name, std::chrono::seconds age) {
    std::ofstream(dir / name) << std::string(32, 'k');
    const timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), when, 0), 0);
  };
  put("sealing.key.tmp-Old1", std::chrono::hours(2));
  put("sealing.key.tmp-Fresh", std::chrono::seconds(0));
  put("other.tmp-Old2", std::chrono::hours(2));
  std::filesystem::create_directory(dir / "sealing.key.tmp-folder");

  ASSERT_TRUE(make_key_file_secret_protector(dir)->protect(bytes_of("s")));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"sealing.key", "sealing.key.tmp-Fresh", "other.tmp-Old2",
                                          "sealing.key.tmp-folder"}));
  EXPECT_TRUE(sealing_key_present(dir));
  EXPECT_FALSE(sealing_key_present(tmp.path() / "nothing"));
}

}  // namespace
}  // namespace velmar::platform
