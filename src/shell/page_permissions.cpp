/*
 * Decides whether a page in a given window may call a shell command, and whether the opener may
 * open a URL. resolved() expands the constant group lists into a map from full command key to
 * permission entries. check() looks the key up and then tests the window label with label_matches,
 * which also serves the URL patterns. What is not listed is refused.
 */
#include "shell/page_permissions.hpp"

#include <initializer_list>
#include <utility>

namespace velmar::shell {
namespace {

struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// The granted commands by group, as the catalogue's default sets and the explicit grants
// resolve. open_path is ours: the files page opens the folder it shows, and the opener checks
// that the path is an existing directory. intercept_close is ours too: a session window's page
// asks to decide its own close.
const std::initializer_list<Group> kGranted = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir", "open_path"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "set_always_on_top",
      "set_focus",
      "set_position",
      "set_size",
      "show",
      "start_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "intercept_close"}},
};

// These are label_matches patterns: the first two match one label exactly, the last matches a
// label with that prefix. resolved() gives the whole list to each command, so a pattern added here
// opens every granted command to the new window.
const std::initializer_list<std::string_view> kWindowPatterns = {"main", "connection-approval", "remote-session-*"};

}  // namespace

// With "remote-session-*" and "remote-session-7", the first 15 characters match literally, the
// star is noted at index 15, and the star branch then consumes the "7". A star may also stand for
// nothing, so "remote-session-" matches too. There is no escape for a literal star.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one '*' backtrack point: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // The star test must come before the literal comparison, or a '*' in the label would be
    // matched as an ordinary character and the wildcard lost.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more label character and matching resumes just after
      // it. Earlier stars need no retry, since the parts between them were already matched at
      // their earliest place.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up here; leftover pattern text other than stars means the label was too
  // short.
  return p == pattern.size();
}

// Builds keys such as "plugin:app|version". The group is part of the key, so "register_listener"
// under "app" and under "notification" stay separate grants. Each key receives a copy of the same
// entry, whose own_pages_only keeps its default of true.
PagePermissions PagePermissions::resolved() {
  PagePermissions set;
  PermissionEntry entry;
  for (auto w : kWindowPatterns) entry.window_patterns.emplace_back(w);
  for (const auto& group : kGranted) {
    for (auto command : group.commands) {
      set.table_[std::string(kShellCommandPrefix) + std::string(group.name) + "|" + std::string(command)].push_back(
          entry);
    }
  }
  set.opener_url_patterns_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  return set;
}

// A command without the prefix gets NotShellCommand rather than a refusal, leaving the decision to
// the caller. A prefixed command missing from the table is refused, so a new shell command stays
// closed until it is listed in kGranted.
PermissionVerdict PagePermissions::check(std::string_view command, std::string_view window_label,
                                         bool own_content) const {
  if (!is_shell_command(command)) return PermissionVerdict::NotShellCommand;
  // The map's std::less<> comparator allows this lookup by string_view without building a
  // std::string.
  auto it = table_.find(command);
  if (it == table_.end()) return PermissionVerdict::Refused;
  // One matching entry is enough, but a single entry must satisfy both the content condition and a
  // window pattern.
  for (const auto& entry : it->second) {
    if (entry.own_pages_only && !own_content) continue;
    for (const auto& pattern : entry.window_patterns) {
      if (label_matches(pattern, window_label)) return PermissionVerdict::Allowed;
    }
  }
  return PermissionVerdict::Refused;
}

// The keys come out in sorted order, because the table is a std::map.
std::vector<std::string> PagePermissions::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : table_) out.push_back(k);
  return out;
}

// The pattern must match from the first character and case counts, so a URL whose scheme is
// written in capitals is not allowed.
bool PagePermissions::opener_url_allowed(std::string_view url) const {
  for (const auto& pattern : opener_url_patterns_) {
    if (label_matches(pattern, url)) return true;
  }
  return false;
}

}  // namespace velmar::shell
