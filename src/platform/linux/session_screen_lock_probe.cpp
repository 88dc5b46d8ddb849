// The screen lock as the desktop's screen saver reports it on the session bus. GIO is the only
// D-Bus client here; its objects do not leave this file.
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

#include "platform/input_injector.hpp"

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

constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct ScreenSaverName {
  const char* name;
  const char* path;
  const char* interface;
};
constexpr ScreenSaverName kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

// The questions go to the bus from a thread of the probe's own, so that the caller (the host
// control loop, per input event) only ever reads the last answer: a bus that accepts the
// connection and never answers, or a screen saver that takes its time, costs nobody a wait.
// The thread keeps its state through this block, which it holds itself: a probe dropped while
// a question hangs leaves at once, and the thread ends once the question does.
struct Asker {
  std::string address;
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;  // a fresh answer is asked for
  bool asking = false;
  bool stop = false;
  bool answered = false;
  bool answer = false;
  std::chrono::steady_clock::time_point answered_at{};
  GCancellable* cancel = g_cancellable_new();
  ~Asker() { g_object_unref(cancel); }

  void run() {
    std::unique_ptr<GDBusConnection, UnrefObject> bus;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return wanted || stop; });
        if (stop) return;
        wanted = false;
        asking = true;
      }
      const bool locked = ask(bus);
      std::lock_guard lock(mutex);
      asking = false;
      answered = true;
      answer = locked;
      answered_at = std::chrono::steady_clock::now();
    }
  }

  // Our own connection, kept open; made again when the bus dropped it.
  bool ask(std::unique_ptr<GDBusConnection, UnrefObject>& bus) {
    if (bus && g_dbus_connection_is_closed(bus.get())) bus.reset();
    if (!bus) {
      if (address.empty()) return false;
      GError* raw_error = nullptr;
      bus.reset(g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, cancel, &raw_error));
      std::unique_ptr<GError, FreeError> error(raw_error);
      if (!bus) return false;
    }
    for (const auto& saver : kScreenSavers) {
      GError* raw_error = nullptr;
      // Never starts a screen saver that is not running.
      std::unique_ptr<GVariant, UnrefVariant> reply(g_dbus_connection_call_sync(
          bus.get(), saver.name, saver.path, saver.interface, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel, &raw_error));
      std::unique_ptr<GError, FreeError> error(raw_error);
      if (reply) {
        gboolean active = FALSE;
        g_variant_get(reply.get(), "(b)", &active);
        return active != FALSE;
      }
    }
    return false;
  }
};

class SessionScreenLockProbe final : public ScreenLockProbe {
 public:
  SessionScreenLockProbe(std::string address, std::chrono::milliseconds answer_lifetime)
      : asker_(std::make_shared<Asker>()), lifetime_(answer_lifetime) {
    asker_->address = std::move(address);
    asker_->wanted = true;  // the first answer is under way before the first input asks
    std::thread([asker = asker_] { asker->run(); }).detach();
  }
  ~SessionScreenLockProbe() override {
    {
      std::lock_guard lock(asker_->mutex);
      asker_->stop = true;
    }
    g_cancellable_cancel(asker_->cancel);
    asker_->wake.notify_all();
  }

  // The last answer (not locked before the first); an answer older than its lifetime asks for
  // a new one, which a later call reads.
  bool locked() override {
    std::lock_guard lock(asker_->mutex);
    const bool fresh = asker_->answered && std::chrono::steady_clock::now() - asker_->answered_at < lifetime_;
    if (!fresh && !asker_->asking && !asker_->wanted) {
      asker_->wanted = true;
      asker_->wake.notify_all();
    }
    return asker_->answer;
  }

 private:
  std::shared_ptr<Asker> asker_;
  std::chrono::milliseconds lifetime_;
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
