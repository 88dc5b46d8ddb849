/*
 * Parses version text, tells real updater settings from placeholders and draws the default window
 * icon. configured_updater_settings turns the two build macros into an UpdaterSettings, whose
 * enabled() then passes the first endpoint and the key to is_placeholder_setting. Nothing here
 * keeps state between calls, so their order does not matter.
 */
#include "shell/app_manifest.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#ifndef VELMAR_UPDATE_ENDPOINTS
#define VELMAR_UPDATE_ENDPOINTS ""
#endif
#ifndef VELMAR_UPDATE_PUBKEY
#define VELMAR_UPDATE_PUBKEY ""
#endif

namespace velmar::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Takes plain decimal digits only: "0" passes, "01" and "" fail. A value past 64 bits comes back
// as an error in ec, and the check of p refuses leftovers such as the "-rc1" of "3-rc1".
bool parse_number(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc{} && p == part.data() + part.size();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

bool is_placeholder_setting(std::string_view value) {
  value = trim(value);
  if (value.empty()) return true;
  const std::string l = lower(value);
  if (l.find("your_") != std::string::npos || l.find("change_me") != std::string::npos ||
      l.find("example.com") != std::string::npos || l.find("example.invalid") != std::string::npos) {
    return true;
  }
  // Starting at open + 2 asks for at least one character between the brackets: "<key>" matches,
  // "<>" does not.
  const auto open = l.find('<');
  return open != std::string::npos && l.find('>', open + 2) != std::string::npos;
}

bool UpdaterSettings::enabled() const {
  return !endpoints.empty() && !is_placeholder_setting(endpoints.front()) && !is_placeholder_setting(pubkey);
}

UpdaterSettings configured_updater_settings() {
  UpdaterSettings s;
  std::string_view list = VELMAR_UPDATE_ENDPOINTS;
  while (!list.empty()) {
    const auto semi = list.find(';');
    // Without a semicolon, semi is npos and substr takes the whole remainder. Blank items are
    // skipped, so "a; ;b" gives two endpoints.
    auto item = trim(list.substr(0, semi));
    if (!item.empty()) s.endpoints.emplace_back(item);
    list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
  }
  s.pubkey = std::string(trim(VELMAR_UPDATE_PUBKEY));
  return s;
}

std::array<std::uint8_t, 16 * 16 * 4> default_window_icon_rgba() {
  // The product mark at 16 px: a blue rounded square with a white ring.
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      auto* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
      const bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      if (corner) continue;
      // Doubled coordinates put the centre between pixels 7 and 8 without fractions. The ring
      // spans doubled radii 7 to 11, squared as 49 and 121, and the last condition opens it on the
      // right in rows 5 to 10. In row 7, x = 3 gives dx = -9, dy = -1, d2 = 82 and is white; x =
      // 12 has the same d2 but falls in the gap.
      const int dx = 2 * x - 15, dy = 2 * y - 15, d2 = dx * dx + dy * dy;
      const bool ring = d2 >= 49 && d2 <= 121 && !(dx > 3 && dy * dy < 36);
      p[0] = ring ? 255 : 30;
      p[1] = ring ? 255 : 140;
      p[2] = ring ? 255 : 200;
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace velmar::shell
