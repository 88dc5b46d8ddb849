/*
 * Fills in one manifest by value from compile-time constants, the updater, icon and permission
 * settings, and the caller's web assets. It describes two windows, a visible main one and an
 * approval one that starts hidden; both load the same index.html, so the URL does not tell them
 * apart, but the label does.
 */
#include "app/app_context.hpp"

#include "app/panic_log.hpp"
#include "platform/folders.hpp"

#ifndef VELMAR_DEVELOPER_BUILD
#define VELMAR_DEVELOPER_BUILD 0
#endif

namespace velmar::app {

shell::AppManifest build_app_context(shell::WebAssets assets) {
  shell::AppManifest m;
  m.product_name = std::string(shell::kProductName);
  m.version_text = std::string(shell::kAppVersion);
  auto version = shell::parse_semantic_version(shell::kAppVersion);
  // The dereference below needs a parsed version, so a malformed constant must stop here.
  if (!version) panic("invalid application version");
  m.version = *version;
  m.identifier = platform::kAppIdentifier;

  shell::WindowConfig main;
  main.label = std::string(shell::kMainWindowLabel);
  main.url = "index.html";
  main.title = m.product_name;
  main.width = 1330;
  main.height = 830;
  main.min_size = std::pair{900, 600};
  main.center = true;
  // Copies `main`, so later changes to it would not reach the manifest.
  m.windows.push_back(main);

  shell::WindowConfig approval;
  approval.label = std::string(shell::kApprovalWindowLabel);
  approval.url = "index.html";
  approval.title = m.product_name;
  approval.width = 360;
  approval.height = 520;
  approval.visible = false;
  approval.focus = false;
  approval.shadow = false;
  approval.transparent = true;
  approval.resizable = false;
  approval.always_on_top = true;
  approval.skip_taskbar = true;
  approval.drag_drop = false;
  m.windows.push_back(approval);

  m.updater = shell::configured_updater_settings();
  m.default_icon = shell::default_window_icon_rgba();
  // Any nonzero definition counts as true; left undefined, the macro is 0 and this is false.
  m.developer_build = VELMAR_DEVELOPER_BUILD != 0;
  m.permissions = shell::PagePermissions::resolved();
  m.assets = std::move(assets);
  return m;
}

}  // namespace velmar::app
