/*
 * Finds, downloads and installs a signed update of the program's own executable. The calls go in
 * order: check() stores an offer in found_, download() fetches that offer and stores the verified
 * bytes in verified_package_, and install() writes those bytes over the executable. Both check()
 * and download() pass the signature's trusted comment to check_signed_release, which ties it to
 * the file name, version and platform. The mutex guards the two stored values and is not held
 * during network requests.
 */
#include "shell/updater.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace velmar::shell {
namespace {

UpdateError error(UpdateErrorKind kind, std::string message) { return UpdateError{kind, std::move(message)}; }

// The body limit belongs to the client, so check() and download() each build their own: one with
// the small manifest limit, the other with the package limit.
std::expected<support::HttpClient, UpdateError> client(const UpdaterOptions& options, std::size_t limit) {
  support::HttpClientSettings s;
  s.timeout = kUpdateRequestTimeout;
  s.trust_anchors_pem = options.trust_anchors_pem;
  s.body_limit = limit;
  auto built = support::HttpClient::build(std::move(s));
  if (!built) return std::unexpected(error(UpdateErrorKind::Network, "无法建立更新连接: " + built.error()));
  return std::move(*built);
}

// This coroutine holds references to its arguments while suspended. Its callers await it at once,
// which keeps both alive; a caller that stored the awaitable would have to do so itself.
support::Awaitable<std::expected<support::HttpResponse, UpdateError>> get(const support::HttpClient& http,
                                                                          const std::string& url) {
  auto parsed = support::parse_url(url);
  if (!parsed || parsed->scheme != "https") {
    co_return std::unexpected(error(UpdateErrorKind::InvalidManifest, "更新地址必须使用 HTTPS: " + url));
  }
  support::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*parsed);
  auto response = co_await http.send(std::move(request));
  if (!response) {
    // Manifest and package requests both come through here, so ManifestTooLarge also reports a
    // package over its limit.
    if (response.error().kind == support::HttpErrorKind::BodyTooLarge) {
      co_return std::unexpected(error(UpdateErrorKind::ManifestTooLarge, "更新文件超过大小上限"));
    }
    co_return std::unexpected(error(UpdateErrorKind::Network, "更新请求失败: " + response.error().message));
  }
  if (response->status != 200) {
    co_return std::unexpected(error(UpdateErrorKind::Status, "更新服务返回状态 " + std::to_string(response->status)));
  }
  co_return std::move(*response);
}

// Logs the refusal and turns the minisign error into an UpdateError with the same text, so check()
// and download() report signature failures alike.
UpdateError signature_refused(MinisignError e) {
  support::logger("velmar_lib::updater")->warn("更新包签名校验失败: {}", display_message(e));
  return error(UpdateErrorKind::Signature, std::string(display_message(e)));
}

std::string version_text(const SemanticVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// The value of the one field `key` of the comment; nothing when it is missing or repeated.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  // For "file:a\tversion:1.2.0" and the key "version" this gives "1.2.0". Fields are separated by
  // tabs and split at the first colon, so a value may itself contain colons. The result is a view
  // into `comment`, which must outlive it.
  std::optional<std::string_view> found;
  int seen = 0;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos && field.substr(0, colon) == key) {
      found = field.substr(colon + 1);
      ++seen;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // With "version:1.2.0\tversion:1.3.0" two fields match and neither is returned, so an ambiguous
  // comment is treated like one without the field.
  if (seen != 1) return std::nullopt;
  return found;
}

}  // namespace

// Requires the signed comment to name this file, the version the manifest offers and this
// platform, and that version to be newer than the running one. A valid signature alone would also
// fit an older release or another platform's package. The comment must already have been verified
// by the caller.
std::expected<void, UpdateError> check_signed_release(std::string_view trusted_comment,
                                                      const UpdateManifestEntry& entry, SemanticVersion running) {
  const auto file = comment_field(trusted_comment, "file");
  if (!file) return std::unexpected(error(UpdateErrorKind::SignedFileMismatch, "更新包签名未注明文件，已拒绝安装"));
  if (*file != kUpdateFileName) {
    return std::unexpected(
        error(UpdateErrorKind::SignedFileMismatch,
              "更新包签名的文件 " + std::string(*file) + " 不是 " + std::string(kUpdateFileName) + "，已拒绝安装"));
  }
  const auto version_field = comment_field(trusted_comment, "version");
  // A missing field and an unparsable version both end as an empty optional and share one error.
  const auto signed_version = version_field ? parse_semantic_version(*version_field) : std::nullopt;
  if (!signed_version) {
    return std::unexpected(error(UpdateErrorKind::SignedVersionMismatch, "更新包签名未注明版本，已拒绝安装"));
  }
  const auto offered = parse_semantic_version(entry.version);
  if (!offered || *offered != *signed_version) {
    return std::unexpected(error(UpdateErrorKind::SignedVersionMismatch,
                                 "更新包签名的版本 " + version_text(*signed_version) + " 与更新文件声明的版本 " +
                                     entry.version + " 不一致，已拒绝安装"));
  }
  const auto platform = comment_field(trusted_comment, "platform");
  if (!platform) {
    return std::unexpected(error(UpdateErrorKind::SignedPlatformMismatch, "更新包签名未注明平台，已拒绝安装"));
  }
  if (*platform != kUpdatePlatform) {
    return std::unexpected(
        error(UpdateErrorKind::SignedPlatformMismatch, "更新包签名的平台 " + std::string(*platform) + " 不是本机平台 " +
                                                           std::string(kUpdatePlatform) + "，已拒绝安装"));
  }
  // Equality is refused as well: while 1.4.0 runs, a package signed as 1.4.0 is not accepted. The
  // comparison uses the signed version, not the manifest's claim.
  if (*signed_version <= running) {
    return std::unexpected(error(UpdateErrorKind::NotNewer, "更新包签名的版本 " + version_text(*signed_version) +
                                                                " 不比当前版本 " + version_text(running) +
                                                                " 新，已拒绝回退"));
  }
  return {};
}

// Checks the manifest and extracts the entry for kUpdatePlatform; entries for other platforms are
// not examined. On success the version is known to parse and the signature is not empty, though
// neither has been verified yet.
std::expected<UpdateManifestEntry, UpdateError> parse_update_manifest(std::string_view text) {
  if (text.size() > kMaxUpdateManifestBytes)
    return std::unexpected(error(UpdateErrorKind::ManifestTooLarge, "更新文件超过大小上限"));
  auto parsed = support::parse_json_strict(text);
  auto bad = [](std::string what) {
    return std::unexpected(error(UpdateErrorKind::InvalidManifest, "更新文件无效: " + what));
  };
  if (!parsed || !parsed->is_object()) return bad("不是 JSON 对象");
  const auto& m = *parsed;
  UpdateManifestEntry entry;
  // The whole manifest is kept, including fields this function does not read.
  entry.raw = m;
  if (!m.contains("version") || !m["version"].is_string()) return bad("缺少 version");
  entry.version = m["version"].get<std::string>();
  if (!parse_semantic_version(entry.version)) return bad("version 不是语义化版本");
  // Notes are optional: a missing or non-string value is ignored and does not fail the manifest.
  if (m.contains("notes") && m["notes"].is_string()) entry.notes = m["notes"].get<std::string>();
  if (!m.contains("platforms") || !m["platforms"].is_object()) return bad("缺少 platforms");
  const auto& platforms = m["platforms"];
  auto it = platforms.find(std::string(kUpdatePlatform));
  if (it == platforms.end() || !it->is_object()) {
    return std::unexpected(error(UpdateErrorKind::NoPackage, "更新文件中没有本平台的安装包"));
  }
  if (!it->contains("url") || !(*it)["url"].is_string()) return bad("缺少 url");
  entry.url = (*it)["url"].get<std::string>();
  if (!it->contains("signature") || !(*it)["signature"].is_string() || (*it)["signature"].get<std::string>().empty()) {
    return std::unexpected(error(UpdateErrorKind::Signature, "更新包缺少签名"));
  }
  entry.signature = (*it)["signature"].get<std::string>();
  return entry;
}

// A key that does not parse raises no error here; key_ stays empty and enabled() then returns
// false. That is why check() and download() test enabled() before they dereference key_.
Updater::Updater(UpdaterSettings settings, SemanticVersion current, UpdaterOptions options)
    : settings_(std::move(settings)), current_(current), options_(std::move(options)) {
  if (settings_.enabled()) {
    if (auto key = parse_minisign_public_key(settings_.pubkey)) key_ = *key;
  }
}

bool Updater::enabled() const { return settings_.enabled() && key_.has_value(); }

// There are three outcomes: an error, an empty optional when the offer is not newer, or the entry
// of an update whose signed comment has been accepted.
support::Awaitable<std::expected<std::optional<UpdateManifestEntry>, UpdateError>> Updater::check() {
  if (!enabled()) co_return std::unexpected(error(UpdateErrorKind::Disabled, "自动更新未启用"));
  auto http = client(options_, kMaxUpdateManifestBytes);
  if (!http) co_return std::unexpected(http.error());
  std::optional<UpdateError> last;
  for (const auto& endpoint : settings_.endpoints) {
    auto response = co_await get(*http, endpoint);
    if (!response) {
      // Only a failed request moves on to the next endpoint. The first response that arrives
      // decides the result, even if its manifest is invalid, and the last request error is
      // returned when no endpoint answers.
      last = response.error();
      continue;
    }
    auto entry = parse_update_manifest(
        std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!entry) co_return std::unexpected(entry.error());
    // Taken after this pass's co_await, and each path from here returns, so the mutex is not held
    // across a suspension.
    std::lock_guard lock(mutex_);
    // The former offer and package are dropped before the new manifest is judged, so a refusal
    // below leaves nothing to download or install.
    verified_package_.reset();
    found_.reset();
    // The dereference relies on parse_update_manifest having accepted the version. An equal or
    // older version is a normal "no update" result and ends before the signature is opened.
    if (*parse_semantic_version(entry->version) <= current_) co_return std::optional<UpdateManifestEntry>{};
    // The version shown to the user is the one the signature vouches for, or none at all.
    auto opened = open_minisign_signature(*key_, entry->signature);
    if (!opened) co_return std::unexpected(signature_refused(opened.error()));
    if (auto bound = check_signed_release(opened->trusted_comment, *entry, current_); !bound) {
      support::logger("velmar_lib::updater")->warn("更新文件被拒绝: {}", bound.error().message);
      co_return std::unexpected(bound.error());
    }
    found_ = *entry;
    co_return std::optional<UpdateManifestEntry>{std::move(*entry)};
  }
  co_return std::unexpected(last.value_or(error(UpdateErrorKind::Network, "没有可用的更新地址")));
}

support::Awaitable<std::expected<void, UpdateError>> Updater::download(
    std::function<void(const DownloadProgress&)> progress) {
  std::optional<UpdateManifestEntry> entry;
  {
    // The offer is copied under the lock, so the download works on its own entry while the mutex
    // is free.
    std::lock_guard lock(mutex_);
    entry = found_;
  }
  if (!enabled() || !entry) co_return std::unexpected(error(UpdateErrorKind::NoPackage, "没有待下载的更新"));
  auto http = client(options_, kMaxUpdatePackageBytes);
  if (!http) co_return std::unexpected(http.error());
  if (progress) progress({DownloadProgress::Kind::Started, std::nullopt, 0});
  auto response = co_await get(*http, entry->url);
  if (!response) co_return std::unexpected(response.error());
  std::vector<std::uint8_t> bytes(response->body.begin(), response->body.end());
  // This is the first check of the package bytes themselves; check() could only verify the
  // comment. Nothing is stored for install() unless it succeeds.
  auto comment = verify_minisign(*key_, entry->signature, bytes);
  if (!comment) co_return std::unexpected(signature_refused(comment.error()));
  // The release rules are applied again to the comment returned with the verified bytes, so
  // acceptance here does not depend on the earlier result from check().
  if (auto bound = check_signed_release(*comment, *entry, current_); !bound) {
    support::logger("velmar_lib::updater")->warn("更新包被拒绝: {}", bound.error().message);
    co_return std::unexpected(bound.error());
  }
  if (progress) {
    // The body arrives as a whole, so progress is reported once with the full size. Finished is
    // sent only after the signature and release checks have passed.
    progress({DownloadProgress::Kind::Progress, std::nullopt, bytes.size()});
    progress({DownloadProgress::Kind::Finished, std::nullopt, 0});
  }
  std::lock_guard lock(mutex_);
  verified_package_ = std::move(bytes);
  co_return std::expected<void, UpdateError>{};
}

// Needs a package stored by download(). It is released only after a successful replacement, so a
// failed install can be tried again without another download, while a second call after success
// returns NoPackage.
std::expected<std::filesystem::path, UpdateError> Updater::install() {
  std::lock_guard lock(mutex_);
  if (!verified_package_) return std::unexpected(error(UpdateErrorKind::NoPackage, "没有已校验的更新包"));
  if (auto ok = replace_executable(options_.executable, *verified_package_); !ok) return std::unexpected(ok.error());
  verified_package_.reset();
  return options_.executable;
}

std::expected<void, UpdateError> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  // Reads errno when called, so it must directly follow the system call that failed.
  auto fail = [](std::string what) {
    return std::unexpected(error(UpdateErrorKind::Install, "安装更新失败: " + what + ": " + std::strerror(errno)));
  };
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so a link at this path fails the
  // regular-file test below instead of being followed.
  if (::lstat(target.c_str(), &st) != 0) return fail("无法读取程序文件");
  // The program replaces only a regular file owned by the user it runs as. An executable owned by
  // another user, root included, is refused even if it could be written.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(error(UpdateErrorKind::Install, "安装更新失败: 程序文件不属于当前用户"));
  }
  if (auto written = platform::replace_file(target.string(), bytes, 0755); !written) {
    return std::unexpected(
        error(UpdateErrorKind::Install, "安装更新失败: 无法写入程序文件: " + display_message(written.error())));
  }
  return {};
}

}  // namespace velmar::shell
