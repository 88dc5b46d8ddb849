// The screen lock as the desktop's screen saver reports it on the session bus. GIO is the only
// D-Bus client here; its objects do not leave this file.
#include "platform/input_injector.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace velmar::platform {
namespace {

struct UnrefObject {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct UnrefVariant {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
struct FreeError {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};

// How long one question to the screen saver may take before the screen counts as not locked.
constexpr int kCallTimeoutMs = 250;

struct ScreenSaverName {
  const char* name;
  const char* path;
  const char* interface;
};
constexpr ScreenSaverName kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

class SessionScreenLockProbe final : public ScreenLockProbe {
 public:
  explicit SessionScreenLockProbe(std::string address) : address_(std::move(address)) {}

  bool locked() override {
    GDBusConnection* bus = connection();
    if (bus == nullptr) return false;
    for (const auto& saver : kScreenSavers) {
      GError* raw_error = nullptr;
      // Never starts a screen saver that is not running.
      std::unique_ptr<GVariant, UnrefVariant> reply(g_dbus_connection_call_sync(
          bus, saver.name, saver.path, saver.interface, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw_error));
      std::unique_ptr<GError, FreeError> error(raw_error);
      if (reply) {
        gboolean active = FALSE;
        g_variant_get(reply.get(), "(b)", &active);
        return active != FALSE;
      }
    }
    return false;
  }

 private:
  // Our own connection, kept open; made again when the bus dropped it.
  GDBusConnection* connection() {
    if (bus_ && g_dbus_connection_is_closed(bus_.get())) bus_.reset();
    if (!bus_ && !address_.empty()) {
      GError* raw_error = nullptr;
      bus_.reset(g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw_error));
      std::unique_ptr<GError, FreeError> error(raw_error);
    }
    return bus_.get();
  }

  std::string address_;
  std::unique_ptr<GDBusConnection, UnrefObject> bus_;
};

}  // namespace

std::unique_ptr<ScreenLockProbe> open_session_screen_lock_probe(std::string bus_address) {
  if (bus_address.empty()) {
    // Only a bus the session names: asking GIO for "the" session bus would start one.
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus_address = env;
  }
  return std::make_unique<SessionScreenLockProbe>(std::move(bus_address));
}

}  // namespace velmar::platform
