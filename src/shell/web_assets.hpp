#pragma once
// The page's files compiled into velmar (a compressed GResource bundle made from the page
// build) and the rules for serving them at app://localhost: exact keys, the content type by
// extension, and the content-security policy sent with every document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

struct Asset {
  std::string content_type;
  std::string data;  // the plain bytes
};

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by the key's extension;
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view key);

// The key of an app://localhost address ("/index.html" for "app://localhost/index.html?x=1"),
// or nothing for another origin or a path that is not a plain key (no "//", "." or "..").
std::optional<std::string> asset_key_from_uri(std::string_view uri);

// True when the address belongs to our origin (scheme, host and a path, nothing else).
bool is_own_page_uri(std::string_view uri);

class WebAssets {
 public:
  // The compiled-in set.
  static WebAssets embedded();

  // Exact, case-sensitive key with a leading "/".
  std::optional<Asset> lookup(std::string_view key) const;
  std::vector<std::string> keys() const;

  // The 512 x 512 window and tray picture (PNG bytes).
  static std::string_view app_icon_png();
};

}  // namespace velmar::shell
