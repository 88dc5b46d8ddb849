#pragma once
// The fixed description of the desktop application: identity, the two windows created at
// start-up, the updater's build settings, the page permission set and the embedded page.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/system.hpp"
#include "shell/page_permissions.hpp"
#include "shell/web_assets.hpp"

namespace velmar::shell {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kAppVersion = commands::kAppVersion;
inline constexpr std::string_view kPackageName = "velmar";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kApprovalWindowLabel = "connection-approval";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};
// "1.2.3" with an optional leading "v"; pre-release and build parts are refused.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the embedded page
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool decorations = false;
  bool shadow = true;
  bool transparent = false;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public key file
  // Both set to real values: the first endpoint and the key are no placeholders.
  bool enabled() const;
};
// Empty, "<...>", "YOUR_", "CHANGE_ME", "example.com" or "example.invalid" (case ignored).
bool is_placeholder_setting(std::string_view value);

// The 16 x 16 RGBA default window icon (1,024 bytes).
std::array<std::uint8_t, 16 * 16 * 4> default_window_icon_rgba();

struct AppManifest {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  UpdaterSettings updater;
  PagePermissions permissions;
  WebAssets assets;
  std::array<std::uint8_t, 16 * 16 * 4> default_icon{};
  bool developer_build = false;  // developer extras and automation; never in release builds
};

// The updater's build settings (VELMAR_UPDATE_ENDPOINTS, ';'-separated, and VELMAR_UPDATE_PUBKEY).
UpdaterSettings configured_updater_settings();

}  // namespace velmar::shell
