#pragma once
// Starting with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.lunder.velmar.desktop, else ~/.config/autostart/...) that runs
// the program's own path with the launch argument.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/environment.hpp"

namespace velmar::platform {

inline constexpr const char* kAutostartEntryName = "com.lunder.velmar.desktop";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Present and neither Hidden=true nor X-GNOME-Autostart-enabled=false.
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  // Writes the entry atomically (a temporary file renamed over it).
  virtual std::expected<void, std::string> enable() = 0;
  // Removes the entry; no entry is no error.
  virtual std::expected<void, std::string> disable() = 0;
};

// The entry starts `executable` with `argument`; the environment must outlive the object.
std::unique_ptr<Autostart> make_xdg_autostart(const support::Environment& env, std::filesystem::path executable,
                                              std::string argument);

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> own_executable_path();

}  // namespace velmar::platform
