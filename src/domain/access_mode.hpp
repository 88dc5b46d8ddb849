#pragma once
// Access modes and capabilities with their wire names, shared by the rendezvous request and
// ticket, the handshake and the session service.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace velmar::domain {

enum class RemoteMode : std::uint8_t { View, RequestControl, Collaboration, FullControl };
enum class RemoteCapability : std::uint8_t { ViewScreen, KeyboardMouse, ClipboardRead, ClipboardWrite, DisplaySelect };

// "view", "request_control", "collaboration", "full_control".
std::string_view wire_name(RemoteMode mode);
// "view_screen", "keyboard_mouse", "clipboard_read", "clipboard_write", "display_select".
std::string_view wire_name(RemoteCapability capability);
std::optional<RemoteMode> parse_mode_name(std::string_view name);
std::optional<RemoteCapability> parse_capability_name(std::string_view name);
// Whether the list names the capability.
bool holds(std::span<const RemoteCapability> list, RemoteCapability capability);
// Variant names for diagnostics: `View`, `RequestControl`, `ViewScreen`, ...
std::string_view variant_name(RemoteMode mode);
std::string_view variant_name(RemoteCapability capability);

// view_screen, display_select, then keyboard_mouse for request_control, then clipboard_read and
// clipboard_write with the clipboard flag: exactly this order, not sorted.
std::vector<RemoteCapability> default_capabilities(RemoteMode mode, bool clipboard);

// Every capability of the list once, in the order of its first occurrence.
std::vector<RemoteCapability> unique_capabilities(const std::vector<RemoteCapability>& list);
// The capabilities of the list that the allowed list also holds, each once, in list order.
std::vector<RemoteCapability> retain_allowed_capabilities(const std::vector<RemoteCapability>& list,
                                                          const std::vector<RemoteCapability>& allowed);

// A JSON array of wire names in list order.
support::Json serialize_capability(const std::vector<RemoteCapability>& capabilities);

}  // namespace velmar::domain
