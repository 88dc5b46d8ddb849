#pragma once
// Self-update: update.json from the configured endpoints (verified TLS, a capped body), the
// package for "linux-x86_64" downloaded and checked against the configured minisign key, and
// only then written over the running executable (a temporary file in its folder, renamed).
// update.json itself is not signed: the version and platform that count are the ones in the
// signature's trusted comment, so an old signed release cannot be offered as a new one.
// With no endpoints or key configured nothing is ever fetched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_manifest.hpp"
#include "shell/minisign.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace velmar::shell {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateFileName = "velmar";
inline constexpr std::size_t kMaxUpdateManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxUpdatePackageBytes = 256 * 1024 * 1024;
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};

struct UpdateManifestEntry {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
  support::Json raw;  // the manifest as read
};

enum class UpdateErrorKind {
  Disabled,
  Network,
  Status,
  ManifestTooLarge,
  InvalidManifest,
  Signature,
  SignedVersionMismatch,   // the signature names no version, or another than update.json
  SignedPlatformMismatch,  // the signature names no platform, or another than this one
  SignedFileMismatch,      // the signature names no file, or another than velmar
  NotNewer,                // the signed version is not newer than the running one
  NoPackage,
  Install
};
struct UpdateError {
  UpdateErrorKind kind;
  std::string message;  // shown to the user
};

// {"version","notes","platforms":{"linux-x86_64":{"url","signature"}}}; unknown keys ignored.
std::expected<UpdateManifestEntry, UpdateError> parse_update_manifest(std::string_view text);

// The trusted comment of an update signature is tab-separated "key:value" fields; it must carry
// "file:velmar" (another program signed with the same key is no velmar), "version:<x.y.z>" and
// "platform:<name>", each once:
//   minisign -S -m velmar -t "timestamp:<n>\tfile:velmar\tversion:1.2.0\tplatform:linux-x86_64"
// The signed release must be the entry's version, on this platform, and newer than `running`.
std::expected<void, UpdateError> check_signed_release(std::string_view trusted_comment,
                                                      const UpdateManifestEntry& entry, SemanticVersion running);

struct UpdaterOptions {
  std::filesystem::path executable;              // the file that install replaces
  std::optional<std::string> trust_anchors_pem;  // tests' own authority; the product uses the system store
};

struct DownloadProgress {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, SemanticVersion current, UpdaterOptions options);

  bool enabled() const;
  // The newer entry of the first endpoint that answers, or nothing when it is not newer. The
  // entry's signature must already name that version and this platform (its trusted comment
  // is checked here; the package's bytes at download).
  support::Awaitable<std::expected<std::optional<UpdateManifestEntry>, UpdateError>> check();
  // Downloads the package of the entry found by check and keeps it only when its signature
  // verifies with the configured key.
  support::Awaitable<std::expected<void, UpdateError>> download(std::function<void(const DownloadProgress&)> progress);
  // Writes the verified package over the executable.
  std::expected<std::filesystem::path, UpdateError> install();

  const std::filesystem::path& executable() const { return options_.executable; }

 private:
  UpdaterSettings settings_;
  SemanticVersion current_;
  UpdaterOptions options_;
  std::optional<MinisignPublicKey> key_;
  std::mutex mutex_;
  std::optional<UpdateManifestEntry> found_;
  std::optional<std::vector<std::uint8_t>> verified_package_;
};

// Writes the bytes over `target` (mode 0755) through a temporary file in its folder; refuses a
// target that is not a regular file of the current user.
std::expected<void, UpdateError> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace velmar::shell
