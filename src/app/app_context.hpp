#pragma once
// velmar's own manifest: its windows, updater settings, permissions and embedded page.

#include "shell/app_manifest.hpp"
#include "shell/web_assets.hpp"

namespace velmar::app {

// Builds the manifest; a constant that does not parse is a programming error and panics.
shell::AppManifest build_app_context(shell::WebAssets assets);

}  // namespace velmar::app
