#pragma once
// Which shell commands a page may call: the resolved table of "plugin:<group>|<command>" keys,
// each granted to the application's own pages in the windows "main", "connection-approval" and
// "remote-session-*". The calling window is known by the label the core gave it, never by
// anything the page says. Application commands (no "plugin:" prefix) stand outside the table.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// A whole-label match; '*' stands for any run of characters; case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label);

struct PermissionEntry {
  bool own_pages_only = true;
  std::vector<std::string> window_patterns;
};

enum class PermissionVerdict { Allowed, NotShellCommand, Refused };

class PagePermissions {
 public:
  // The program's one permission set.
  static PagePermissions resolved();

  PermissionVerdict check(std::string_view command, std::string_view window_label, bool own_content) const;
  bool is_shell_command(std::string_view command) const { return command.starts_with(kShellCommandPrefix); }
  std::size_t size() const { return table_.size(); }
  std::vector<std::string> keys() const;

  // The opener's global scope: "mailto:*", "tel:*", "http://*", "https://*".
  bool opener_url_allowed(std::string_view url) const;

 private:
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> table_;
  std::vector<std::string> opener_url_patterns_;
};

}  // namespace velmar::shell
