// The screen lock as the desktop's screen saver reports it on the session bus. GIO is the only
// D-Bus client here; its objects do not leave this file.
#include "platform/input_injector.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// How long one question to the screen saver, or reaching the bus, may take before the screen
// counts as not locked.
constexpr int kCallTimeoutMs = 250;
constexpr std::chrono::milliseconds kConnectLimit{kCallTimeoutMs};

constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// One attempt to reach the bus, made on a thread of its own: GIO's handshake has no time limit,
// and a bus that accepts and never answers would hold the caller for good. The caller waits up
// to the limit, then cancels and leaves; the thread frees what it made.
struct ConnectAttempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  GDBusConnection* connection = nullptr;
  GCancellable* cancel = g_cancellable_new();
  ~ConnectAttempt() { g_object_unref(cancel); }
};

std::shared_ptr<ConnectAttempt> start_connect(const std::string& address) {
  auto attempt = std::make_shared<ConnectAttempt>();
  std::thread([attempt, address] {
    GError* raw_error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, attempt->cancel, &raw_error);
    std::unique_ptr<GError, FreeError> error(raw_error);
    std::lock_guard lock(attempt->mutex);
    if (attempt->abandoned && c) g_object_unref(c);
    else attempt->connection = c;
    attempt->done = true;
    attempt->finished.notify_all();
  }).detach();
  return attempt;
}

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
  SessionScreenLockProbe(std::string address, std::chrono::milliseconds answer_lifetime)
      : address_(std::move(address)), lifetime_(answer_lifetime) {}

  bool locked() override {
    const auto now = std::chrono::steady_clock::now();
    if (answered_at_ && now - *answered_at_ < lifetime_) return answer_;
    answer_ = ask();
    answered_at_ = std::chrono::steady_clock::now();
    return answer_;
  }

 private:
  bool ask() {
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

  // Our own connection, kept open; made again when the bus dropped it. While an abandoned
  // attempt is still under way no other starts, so a silent bus costs one waiting thread.
  GDBusConnection* connection() {
    if (bus_ && g_dbus_connection_is_closed(bus_.get())) bus_.reset();
    if (bus_ || address_.empty()) return bus_.get();
    if (pending_) {
      std::lock_guard lock(pending_->mutex);
      if (!pending_->done) return nullptr;
    }
    pending_.reset();  // its thread has freed whatever came too late
    auto attempt = start_connect(address_);
    std::unique_lock lock(attempt->mutex);
    if (!attempt->finished.wait_for(lock, kConnectLimit, [&attempt] { return attempt->done; })) {
      attempt->abandoned = true;
      g_cancellable_cancel(attempt->cancel);
      pending_ = attempt;
      return nullptr;
    }
    bus_.reset(std::exchange(attempt->connection, nullptr));
    return bus_.get();
  }

  std::string address_;
  std::chrono::milliseconds lifetime_;
  std::unique_ptr<GDBusConnection, UnrefObject> bus_;
  std::shared_ptr<ConnectAttempt> pending_;
  std::optional<std::chrono::steady_clock::time_point> answered_at_;
  bool answer_ = false;
};

}  // namespace

std::unique_ptr<ScreenLockProbe> open_session_screen_lock_probe(std::string bus_address,
                                                                std::chrono::milliseconds answer_lifetime) {
  if (bus_address.empty()) {
    // Only a bus the session names: asking GIO for "the" session bus would start one.
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus_address = env;
  }
  return std::make_unique<SessionScreenLockProbe>(std::move(bus_address), answer_lifetime);
}

}  // namespace velmar::platform
