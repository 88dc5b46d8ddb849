/*
 * Maps access modes and capabilities to and from their names, and builds and filters capability
 * lists. Two tables are indexed by the enum's numeric value: naming reads the slot, and parsing
 * casts the index of the matching slot back to the enum. The two filtering helpers keep the input
 * order and drop repeats, while serialization writes the list just as given.
 */
#include "domain/access_mode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmar::domain {
namespace {

// The order must match the declaration of RemoteMode: Collaboration has the value 2 and so reads
// the third row. A new enumerator needs its row at the same position, or both naming and parsing
// go wrong.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModes{{
    {"view", "View"},
    {"request_control", "RequestControl"},
    {"collaboration", "Collaboration"},
    {"full_control", "FullControl"},
}};
// Bound to the order of RemoteCapability in the same way; the wire name comes first in each pair,
// the variant name second.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCapabilities{{
    {"view_screen", "ViewScreen"},
    {"keyboard_mouse", "KeyboardMouse"},
    {"clipboard_read", "ClipboardRead"},
    {"clipboard_write", "ClipboardWrite"},
    {"display_select", "DisplaySelect"},
}};

}  // namespace

std::string_view wire_name(RemoteMode mode) { return kModes[static_cast<std::size_t>(mode)].first; }
std::string_view wire_name(RemoteCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)].first;
}
std::string_view variant_name(RemoteMode mode) { return kModes[static_cast<std::size_t>(mode)].second; }
std::string_view variant_name(RemoteCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)].second;
}

std::optional<RemoteMode> parse_mode_name(std::string_view name) {
  // The match is exact and looks at wire names alone, so "View" finds nothing.
  for (std::size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i].first == name) return static_cast<RemoteMode>(i);
  return std::nullopt;
}

std::optional<RemoteCapability> parse_capability_name(std::string_view name) {
  for (std::size_t i = 0; i < kCapabilities.size(); ++i)
    if (kCapabilities[i].first == name) return static_cast<RemoteCapability>(i);
  return std::nullopt;
}

std::vector<RemoteCapability> default_capabilities(RemoteMode mode, bool clipboard) {
  std::vector<RemoteCapability> out{RemoteCapability::ViewScreen, RemoteCapability::DisplaySelect};
  // The other three modes start from the same two capabilities. RequestControl with the clipboard
  // gives all five, View without it gives two.
  if (mode == RemoteMode::RequestControl) out.push_back(RemoteCapability::KeyboardMouse);
  if (clipboard) {
    out.push_back(RemoteCapability::ClipboardRead);
    out.push_back(RemoteCapability::ClipboardWrite);
  }
  return out;
}

std::vector<RemoteCapability> unique_capabilities(const std::vector<RemoteCapability>& list) {
  std::vector<RemoteCapability> out;
  for (auto c : list)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

std::vector<RemoteCapability> retain_allowed_capabilities(const std::vector<RemoteCapability>& list,
                                                          const std::vector<RemoteCapability>& allowed) {
  std::vector<RemoteCapability> out;
  // The second search drops repeats: [ViewScreen, KeyboardMouse, ViewScreen] with [ViewScreen]
  // allowed gives [ViewScreen]. An empty allowed list gives an empty result.
  for (auto c : list)
    if (std::find(allowed.begin(), allowed.end(), c) != allowed.end() &&
        std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  return out;
}

support::Json serialize_capability(const std::vector<RemoteCapability>& capabilities) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  support::Json out = support::Json::array();
  for (auto c : capabilities) out.push_back(wire_name(c));
  return out;
}

bool holds(std::span<const RemoteCapability> list, RemoteCapability capability) {
  return std::ranges::find(list, capability) != list.end();
}

}  // namespace velmar::domain
