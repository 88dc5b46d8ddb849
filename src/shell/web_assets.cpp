/*
 * Serves the page's files from a GResource bundle built into the program. An address first passes
 * asset_key_from_uri, which reduces it to a key or refuses it; lookup then puts the bundle's
 * folder before that key, copies the bytes out and pairs them with a type picked by extension. The
 * bundle is shared by all lookups and registered on first use, so callers need no set-up call.
 */
#include "shell/web_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <gio/gio.h>

extern "C" GResource* velmar_web_get_resource(void);
extern "C" void velmar_web_register_resource(void);

namespace velmar::shell {
namespace {

constexpr std::string_view kDistPrefix = "/com/lunder/velmar/dist";
constexpr const char* kIconPath = "/com/lunder/velmar/icons/app-icon.png";

// The bundle is registered once and stays for the whole process.
GResource* bundle() {
  // The initialiser of a local static runs once even when several threads arrive together, and it
  // registers the bundle before handing it out.
  static GResource* res = [] {
    velmar_web_register_resource();
    return velmar_web_get_resource();
  }();
  return res;
}

// Both dir and key_prefix must end with "/", because names are appended as they are. Subfolders
// are listed with a trailing "/", which keeps this true on recursion: "assets/" under "/" gives
// the prefix "/assets/", and "a.js" in it the key "/assets/a.js".
void collect(GResource* res, const std::string& dir, const std::string& key_prefix, std::vector<std::string>& out) {
  char** children = g_resource_enumerate_children(res, dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (children == nullptr) return;
  for (char** c = children; *c != nullptr; ++c) {
    std::string name = *c;
    if (name.ends_with("/")) {
      collect(res, dir + name, key_prefix + name, out);
    } else {
      out.push_back(key_prefix + name);
    }
  }
  g_strfreev(children);
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The dot is part of the match, so "x.mjs" does not match ".js" and the table's order is free.
    // Case counts: "x.PNG" gets the fallback type.
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

bool is_own_page_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  return rest.starts_with('/');
}

std::optional<std::string> asset_key_from_uri(std::string_view uri) {
  if (!is_own_page_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") return std::string("/index.html");
  // Escapes are refused rather than decoded, so a key is always the path exactly as written.
  if (path.find("//") != std::string_view::npos || path.find('%') != std::string_view::npos) return std::nullopt;
  // Checks each segment after the leading slash. For "/a/.." it takes "a" (1 to 2), then ".." (3
  // to 5, the missing slash replaced by the length) and refuses; a name like "..a" passes.
  for (std::size_t start = 1; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

WebAssets WebAssets::embedded() { return WebAssets{}; }

std::optional<Asset> WebAssets::lookup(std::string_view key) const {
  if (!key.starts_with('/') || key.find("//") != std::string_view::npos) return std::nullopt;
  const std::string path = std::string(kDistPrefix) + std::string(key);
  GBytes* bytes = g_resource_lookup_data(bundle(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The bytes are copied before the reference is released, so the asset owns its data.
  Asset asset{std::string(content_type_for(key)), std::string(data, size)};
  g_bytes_unref(bytes);
  return asset;
}

std::vector<std::string> WebAssets::keys() const {
  std::vector<std::string> out;
  // Appended, not `std::string + "/"`: GCC 12 warns of array bounds on the temporary (its bug 105651).
  std::string root(kDistPrefix);
  root.push_back('/');
  collect(bundle(), root, "/", out);
  // Sorted so that the result does not depend on the bundle's enumeration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view WebAssets::app_icon_png() {
  // The bundle lives for the whole process, so the view stays valid.
  static GBytes* icon = g_resource_lookup_data(bundle(), kIconPath, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (icon == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(icon, &size));
  return {data, size};
}

}  // namespace velmar::shell
