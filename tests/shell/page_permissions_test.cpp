/*
 * Checks the table that decides which shell commands a window's page may call. A lookup combines
 * the command, the window's label and whether the content is the shell's own, and gives one of
 * three verdicts. The same set holds the address patterns for opening links, and labels are
 * compared with patterns in which a star stands for any run of characters.
 */
#include "shell/page_permissions.hpp"

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(PagePermissions, ShellCommandsByTheCallingWindowsLabel) {
  const auto set = PagePermissions::resolved();
  // Labels are compared by case and to their end, so Main and main2 get nothing. NotShellCommand
  // is neither a grant nor a refusal: the table has no say on commands such as
  // start_remote_session, whatever the label.
  struct Case {
    std::string command, label;
    PermissionVerdict expected;
  } cases[] = {
      {"plugin:window|show", "main", PermissionVerdict::Allowed},
      {"plugin:window|show", "connection-approval", PermissionVerdict::Allowed},
      {"plugin:window|show", "remote-session-pending-x", PermissionVerdict::Allowed},
      {"plugin:window|show", "remote-session-", PermissionVerdict::Allowed},
      {"plugin:window|show", "remote-session", PermissionVerdict::Refused},
      {"plugin:window|show", "Main", PermissionVerdict::Refused},
      {"plugin:window|show", "main2", PermissionVerdict::Refused},
      {"plugin:window|set_title", "main", PermissionVerdict::Refused},
      {"plugin:window|center", "main", PermissionVerdict::Refused},
      {"plugin:window|unminimize", "main", PermissionVerdict::Refused},
      {"plugin:window|set_decorations", "main", PermissionVerdict::Refused},
      {"plugin:webview|create_webview", "main", PermissionVerdict::Refused},
      {"plugin:webview|create_webview_window", "main", PermissionVerdict::Allowed},
      {"plugin:autostart|enable", "main", PermissionVerdict::Refused},
      {"plugin:autostart|is_enabled", "connection-approval", PermissionVerdict::Refused},
      {"plugin:opener|open_path", "main", PermissionVerdict::Allowed},
      {"start_remote_session", "remote-session-pending-x", PermissionVerdict::NotShellCommand},
      {"respond_connection_approval", "anything", PermissionVerdict::NotShellCommand},
  };
  for (const auto& c : cases) EXPECT_EQ(set.check(c.command, c.label, true), c.expected) << c.command << " " << c.label;
  // Foreign content gets nothing, whatever the window.
  EXPECT_EQ(set.check("plugin:window|show", "main", false), PermissionVerdict::Refused);
}

TEST(PagePermissions, TableHoldsTheGrantedKeysAndOpenPath) {
  const auto set = PagePermissions::resolved();
  // The exact total makes an added or lost grant fail here even when no case above names it, so a
  // deliberate change to the grants must change this number too.
  EXPECT_EQ(set.size(), 146u);  // 144 resolved grants, the files page's open_path and intercept_close
  for (const auto& key : set.keys()) EXPECT_TRUE(key.starts_with("plugin:")) << key;
}

TEST(PagePermissions, OpenerScopeHasFourPatterns) {
  const auto set = PagePermissions::resolved();
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.org/x", true}, {"http://127.0.0.1/", true},    {"mailto:a@b", true}, {"tel:123", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"HTTPS://x", false}, {"ftp://x", false}};
  for (const auto& c : cases) EXPECT_EQ(set.opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(PagePermissions, LabelPatternsMatchWholeLabels) {
  // A star may match nothing, and the pattern must use up the label: a*b fails on axxbc because
  // the c is left over. For a*b*c on abbc, one star takes a b and the other takes nothing.
  struct Case {
    std::string pattern, label;
    bool matches;
  } cases[] = {{"main", "main", true},  {"main", "main ", false}, {"a*", "a", true},      {"a*b", "axxb", true},
               {"a*b", "axxbc", false}, {"*", "", true},          {"a*b*c", "abbc", true}};
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace velmar::shell
