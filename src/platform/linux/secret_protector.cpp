#include "platform/secret_protector.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "support/base64url.hpp"

namespace velmar::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 0x01;
constexpr const char* kKeyFileName = "sealing.key";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Only the owner may reach the folder or the file: owned by us, no group or other bits.
bool private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

Fd open_key_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_user(st)) return Fd();
  return fd;
}

// Reads the 32-byte key; nothing when the file is absent, unsafe or of another size.
std::optional<support::SecretBuffer> read_key(int dir_fd, bool* absent) {
  Fd fd(::openat(dir_fd, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (absent != nullptr) *absent = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_user(st) ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return std::nullopt;
  }
  support::SecretBuffer key(kKeySize);
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Fills the file with a fresh key and flushes it.
bool write_key(int fd, support::RandomSource& random) {
  if (::fchmod(fd, 0600) != 0) return false;
  support::SecretBuffer key(kKeySize);
  random.fill(key.bytes());
  std::size_t put = 0;
  while (put < kKeySize) {
    const ssize_t n = ::write(fd, key.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Links a written file into place; when another process linked its key first, that one wins.
bool linked(int result) { return result == 0 || errno == EEXIST; }

constexpr std::string_view kTempPrefix = "sealing.key.tmp-";
// A named temporary key older than this was left by a process that died before linking it.
constexpr std::chrono::minutes kStaleTempAge{10};

// Removes temporary key files that a killed process left behind: ours (owner checked) regular
// files, old enough that no live process is still about to link them.
void remove_stale_temp_keys(int dir_fd) {
  const int scan = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);  // owns scan from here on: closedir closes it
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  std::vector<std::string> stale;
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < kStaleTempAge) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Writes a fresh key so that a key file is either absent or complete. An unnamed file
// (O_TMPFILE) linked into place leaves nothing behind if the process dies on the way; where the
// file system has no unnamed files, a named temporary one is used, and one that a killed
// process left is removed on a later call.
bool create_key(int dir_fd, support::RandomSource& random) {
  {
    Fd unnamed(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.valid() && write_key(unnamed.get(), random)) {
      // Linked by its /proc name: AT_EMPTY_PATH would need a capability we do not have.
      const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
      if (linked(::linkat(AT_FDCWD, proc.c_str(), dir_fd, kKeyFileName, AT_SYMLINK_FOLLOW))) {
        ::fsync(dir_fd);
        return true;
      }
    }
  }
  std::array<std::uint8_t, 9> tag{};
  random.fill(tag);
  const std::string temp = std::string(kTempPrefix) + support::encode_base64url(tag);
  Fd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool ok = write_key(fd.get(), random) && linked(::linkat(dir_fd, temp.c_str(), dir_fd, kKeyFileName, 0));
  ::unlinkat(dir_fd, temp.c_str(), 0);
  if (ok) ::fsync(dir_fd);
  return ok;
}

class KeyFileSecretProtector final : public SecretProtector {
 public:
  KeyFileSecretProtector(std::filesystem::path dir, support::RandomSource& random)
      : dir_(std::move(dir)), random_(&random) {
    if (sodium_init() < 0) std::abort();
  }

  std::expected<std::vector<std::uint8_t>, SecretProtectorError> protect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t> associated_data) const override {
    if (dir_.empty() || !create_private_dirs(dir_)) return std::unexpected(SecretProtectorError::ProtectFailed);
    Fd dir = open_key_dir(dir_);
    if (!dir.valid()) return std::unexpected(SecretProtectorError::ProtectFailed);
    remove_stale_temp_keys(dir.get());
    bool absent = false;
    auto key = read_key(dir.get(), &absent);
    if (!key && absent && create_key(dir.get(), *random_)) key = read_key(dir.get(), nullptr);
    if (!key) return std::unexpected(SecretProtectorError::ProtectFailed);

    const auto ad = associated(associated_data);
    std::vector<std::uint8_t> blob(1 + kNonceSize + data.size() + kTagSize);
    blob[0] = kBlobVersion;
    random_->fill(std::span(blob).subspan(1, kNonceSize));
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceSize, &written, data.data(), data.size(),
                                                   ad.data(), ad.size(), nullptr, blob.data() + 1, key->data()) != 0) {
      return std::unexpected(SecretProtectorError::ProtectFailed);
    }
    blob.resize(1 + kNonceSize + written);
    return blob;
  }

  std::expected<support::SecretBuffer, SecretProtectorError> unprotect(
      std::span<const std::uint8_t> blob, std::span<const std::uint8_t> associated_data) const override {
    // Never creates a key: a missing key means the blob cannot be ours.
    if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kBlobVersion || dir_.empty()) {
      return std::unexpected(SecretProtectorError::UnprotectFailed);
    }
    Fd dir = open_key_dir(dir_);
    if (!dir.valid()) return std::unexpected(SecretProtectorError::UnprotectFailed);
    auto key = read_key(dir.get(), nullptr);
    if (!key) return std::unexpected(SecretProtectorError::UnprotectFailed);
    const auto ad = associated(associated_data);
    const auto cipher = blob.subspan(1 + kNonceSize);
    support::SecretBuffer plain(cipher.size() - kTagSize);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, cipher.data(), cipher.size(),
                                                   ad.data(), ad.size(), blob.data() + 1, key->data()) != 0) {
      return std::unexpected(SecretProtectorError::UnprotectFailed);
    }
    plain.resize(length);
    return plain;
  }

 private:
  // The blob's version byte is authenticated along with the caller's associated data.
  static std::vector<std::uint8_t> associated(std::span<const std::uint8_t> extra) {
    std::vector<std::uint8_t> ad{kBlobVersion};
    ad.insert(ad.end(), extra.begin(), extra.end());
    return ad;
  }

  std::filesystem::path dir_;
  support::RandomSource* random_;
};

}  // namespace

std::unique_ptr<SecretProtector> make_key_file_secret_protector(std::filesystem::path key_dir,
                                                                support::RandomSource& random) {
  return std::make_unique<KeyFileSecretProtector>(std::move(key_dir), random);
}

bool sealing_key_present(const std::filesystem::path& key_dir) {
  struct stat st {};
  return !key_dir.empty() && ::lstat((key_dir / kKeyFileName).c_str(), &st) == 0;
}

const SecretProtector& user_secret_protector() {
  // Without a resolvable key folder every call fails, which the callers report.
  static const auto protector = [] {
    auto dir = Folders().key_dir();
    return make_key_file_secret_protector(dir ? *dir : std::filesystem::path());
  }();
  return *protector;
}

}  // namespace velmar::platform
