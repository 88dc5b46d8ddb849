// The tray as a StatusNotifierItem of our own on the session bus (GDBus), with its menu exported
// as a com.canonical.dbusmenu object: unlike ayatana-appindicator it hears the host's Activate
// (a left click) and hands it on as a released left click. Without a StatusNotifier watcher it
// falls back, until one appears, to ayatana-appindicator, whose menu is a GTK menu exported over D-Bus and whose
// icon file is written to a private folder, as the indicator names icons by path.

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "shell/tray.hpp"
#include "support/log.hpp"

namespace velmar::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus dispatches from this text once publish() has parsed it: a method or property missing here
// never reaches on_call or on_get, and arguments are checked against the types given. Every name
// or type changed here needs the same change in those two handlers. The order of the two
// interfaces matters too, as publish() picks them by index.
constexpr const char* kIntrospection =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' "
    "direction='in'/></method>"
    "  <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' "
    "direction='in'/></method>"
    "  <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' "
    "direction='in'/></method>"
    "  <signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    " <interface name='com.canonical.dbusmenu'>"
    "  <property name='Version' type='u' access='read'/>"
    "  <property name='TextDirection' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconThemePath' type='as' access='read'/>"
    "  <method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' "
    "direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "  <method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a(ia{sv})' direction='out'/></method>"
    "  <method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' "
    "direction='out'/></method>"
    "  <method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "   <arg type='u' direction='in'/></method>"
    "  <method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "  <method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "  <method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "   <arg type='ai' direction='out'/></method>"
    "  <signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "  <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "  <signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    " </interface>"
    "</node>";

// The icon as the item carries it: ARGB32 in network byte order, at a few sizes.
GVariant* icon_pixmaps(GdkPixbuf* source) {
  // The result is a floating variant, so the caller has to sink it or pass it to something that
  // does. A size that cannot be scaled is left out and the others are still offered.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int side : {22, 32, 64}) {
    // Each size is a square, so a source that is not square is stretched to fit.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, side, side, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) continue;
    // Both branches yield a reference of their own: an image that already has alpha gets an extra
    // one on the same object, so the two unrefs at the end of the loop balance either way.
    GdkPixbuf* rgba =
        gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    // Rows in a pixbuf may be padded, so the source is walked by its stride while the target is
    // packed tight. At side 22 the target holds 22 * 22 * 4 = 1936 bytes, and pixel x=3, y=2
    // starts at (2 * 22 + 3) * 4 = 188.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb(static_cast<std::size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const guchar* p = px + y * stride + x * 4;
        guchar* q = argb.data() + (static_cast<std::size_t>(y) * side + x) * 4;
        // GdkPixbuf stores the bytes as R, G, B, A; alpha moves to the front. An opaque pixel 10,
        // 20, 30, 255 is written as 255, 10, 20, 30, whatever the byte order of the machine.
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    // The fixed array copies the bytes, so the vector may go at the end of each round.
    g_variant_builder_add(&list, "(ii@ay)", side, side,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(rgba);
    g_object_unref(scaled);
  }
  return g_variant_builder_end(&list);
}

// A tray drawn by the host: it holds only data and answers the host's calls and property reads
// from it. The object registrations and the name watch carry a bare pointer to this object, so it
// must stay at one address from publish() on and drop them before its members go.
class NotifierItemTray final : public Tray {
 public:
  // Takes over the caller's reference to the bus without adding one, and sinks the floating
  // pixmaps so that they outlast each property read.
  NotifierItemTray(TraySpec spec, GDBusConnection* bus, GVariant* pixmaps)
      : spec_(std::move(spec)), bus_(bus), pixmaps_(g_variant_ref_sink(pixmaps)) {}
  ~NotifierItemTray() override {
    // A registration still under way answers into the cancelled callback, which touches nothing.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    // The watch and the registered objects go before the data they reach through their pointer to
    // this tray. They have to be removed one by one, since the shared session bus lives on after
    // the tray.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_variant_unref(pixmaps_);
    // A bus of the tray's own (not the shared session bus) ends with it.
    if (!spec_.bus_address.empty()) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  std::vector<std::string> menu_ids() const override {
    std::vector<std::string> out;
    for (const auto& item : spec_.items) out.push_back(item.id);
    return out;
  }

  // Call once, after construction. Success means that both objects are exported; the registration
  // with the watcher follows later from the main loop, and a refusal there is logged, not
  // returned. On failure the destructor undoes whatever was already set up.
  std::expected<void, std::string> publish() {
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (node_ == nullptr) return std::unexpected(std::string("系统托盘创建失败"));
    // The empty setter slot fits the introspection text, where each property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &NotifierItemTray::on_call, &NotifierItemTray::on_get, nullptr, {nullptr}};
    // Index 0 is the item interface and 1 the menu interface, in the order of kIntrospection. An
    // id of 0 means that the export failed, for instance because another tray on the same
    // connection already holds the path.
    for (auto [path, iface] : {std::pair{kItemPath, 0}, std::pair{kMenuPath, 1}}) {
      const guint id =
          g_dbus_connection_register_object(bus_, path, node_->interfaces[iface], &vtable, this, nullptr, nullptr);
      if (id == 0) return std::unexpected(std::string("系统托盘创建失败"));
      registrations_.push_back(id);
    }
    // A watcher forgets its items when it goes (a panel that restarts): the item registers again
    // with every watcher that appears, the first one included.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &NotifierItemTray::on_watcher, nullptr, this, nullptr);
    return {};
  }

 private:
  // The watcher takes the item by the caller's bus name and this path.
  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<NotifierItemTray*>(data);
    // The call goes to the owner's unique name, so it reaches the very watcher that appeared, even
    // if the well-known name changes hands meanwhile. The callback gets no pointer to the tray, as
    // it may run after the tray is gone; cancel_ is how the destructor ends the call early.
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, self->cancel_,
                           &NotifierItemTray::on_registered, nullptr);
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // Cancelled: the tray is gone and has nothing to say.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // Removes the D-Bus error name that GDBus puts in front of a remote message, so that the log
      // shows the watcher's own words.
      g_dbus_error_strip_remote_error(error);
      support::logger("velmar_lib::shell")->warn("系统托盘注册被拒绝: {}", error->message);
    }
    g_error_free(error);
  }

  // Menu ids on the bus: 0 is the root, items count from 1 in the menu's order.
  GVariant* layout_item(std::size_t index) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(spec_.items[index].text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    // An entry has no children, and an empty array needs its element type spelled out, as there is
    // no child to take it from.
    return g_variant_new("(i@a{sv}@av)", static_cast<gint32>(index + 1), g_variant_builder_end(&props),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  }
  // Root 0 wraps the entries, so three items give ids 1, 2 and 3 below it. The tree is built anew
  // for each call from spec_, which does not change after construction.
  GVariant* layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (std::size_t i = 0; i < spec_.items.size(); ++i) g_variant_builder_add(&children, "v", layout_item(i));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&props), g_variant_builder_end(&children));
  }

  void clicked(gint32 id) const {
    // The id comes from another process and may be any number. The test for less than 1 comes
    // first, so a negative id is never cast to a huge unsigned one. With three items, id 3 picks
    // items[2], while 0 and 4 are dropped silently.
    if (id < 1 || static_cast<std::size_t>(id) > spec_.items.size() || !spec_.on_menu_event) return;
    spec_.on_menu_event(spec_.items[static_cast<std::size_t>(id) - 1].id);
  }

  // Serves both exported objects, telling calls apart by method name alone, so a name must not
  // occur in both interfaces with different meanings. GDBus has already matched the arguments to
  // kIntrospection, which is what lets the fixed formats below unpack them unchecked. Each branch
  // must answer the call exactly once, as the answer gives up the invocation.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<NotifierItemTray*>(data);
    const std::string_view m = method;
    if (m == "Activate" || m == "SecondaryActivate") {
      g_dbus_method_invocation_return_value(call, nullptr);
      // The host's primary action is a left click on the icon; SecondaryActivate a middle one.
      if (self->spec_.on_icon_event) {
        self->spec_.on_icon_event(TrayIconEvent{TrayIconEventKind::Click,
                                                m == "Activate" ? TrayMouseButton::Left : TrayMouseButton::Middle,
                                                TrayButtonState::Up});
      }
    } else if (m == "ContextMenu" || m == "Scroll") {
      g_dbus_method_invocation_return_value(call, nullptr);  // the host shows the exported menu
    } else if (m == "GetLayout") {
      // The revision stays at 1 because the items are fixed for the life of the tray.
      g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", 1u, self->layout()));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids, and the root 0, are left out of the answer; they do not fail the whole
        // request.
        if (id < 1 || static_cast<std::size_t>(id) > self->spec_.items.size()) continue;
        GVariant* item = self->layout_item(static_cast<std::size_t>(id) - 1);
        // Child 1 of an entry's (id, properties, children) is its property map, so this answer
        // cannot drift from what GetLayout sends. The builder takes its own reference to the map,
        // hence the unref after it; the entry itself is still floating and must be sunk before it
        // can be freed.
        GVariant* props = g_variant_get_child_value(item, 1);
        g_variant_builder_add(&out, "(i@a{sv})", id, props);
        g_variant_unref(props);
        g_variant_unref(g_variant_ref_sink(item));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (id >= 1 && static_cast<std::size_t>(id) <= self->spec_.items.size() && std::strcmp(name, "label") == 0) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new(
                      "(v)", g_variant_new_string(self->spec_.items[static_cast<std::size_t>(id) - 1].text.c_str())));
      } else {
        g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "unknown item or property");
      }
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The event text is borrowed from the parameters, so it is compared before the reply gives
      // up this handler's hold on the call. The menu callback runs after the reply and does not
      // keep the host waiting.
      const bool click = std::strcmp(event, "clicked") == 0;
      g_dbus_method_invocation_return_value(call, nullptr);
      if (click) self->clicked(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are gathered first and carried out after the reply, in the order they came. Other
      // event kinds are passed over, and the empty array in the reply reports no unknown ids.
      std::vector<gint32> clicks;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (std::strcmp(event, "clicked") == 0) clicks.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (gint32 c : clicks) self->clicked(c);
    } else if (m == "AboutToShow") {
      // FALSE tells the host that the layout it has is still current, which holds because the menu
      // never changes.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // GDBus itself turns away methods that kIntrospection lacks, so this answers one that was
      // added there without a branch here.
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // GDBus takes over the returned reference and consumes a floating one, so freshly made values
  // can be returned as they are. Names are looked up per interface because Status exists in both,
  // with different values.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* property,
                          GError** error, gpointer data) {
    auto* self = static_cast<NotifierItemTray*>(data);
    const std::string_view p = property;
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (p == "Category") return g_variant_new_string("ApplicationStatus");
      if (p == "Id") return g_variant_new_string(self->spec_.id.c_str());
      if (p == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
      if (p == "Status") return g_variant_new_string("Active");
      if (p == "WindowId") return g_variant_new_int32(0);
      if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
      // This variant is kept and no longer floating, so the read must be given a reference of its
      // own; without it each read would use up the tray's.
      if (p == "IconPixmap") return g_variant_ref(self->pixmaps_);
      if (p == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             self->spec_.tooltip.c_str(), "");
      }
      // FALSE says that the item has an action besides its menu, so the host sends Activate for a
      // left click where it might otherwise open the menu.
      if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    }
    // A null result must come with an error set, or GDBus has nothing to answer the read with.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }

  TraySpec spec_;
  GDBusConnection* bus_;
  GVariant* pixmaps_;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> registrations_;
  // Made with the object, so the destructor can cancel it even when publish() failed or was not
  // called.
  GCancellable* cancel_ = g_cancellable_new();
  guint watch_ = 0;
};

// The session bus, or the bus at the address a test gives.
GDBusConnection* open_bus(const std::string& address) {
  // An empty address gives a new reference to the one session connection that the process shares;
  // any other address opens a separate connection on each call. That is why callers close a
  // connection only when they were given an address, and otherwise just drop their reference.
  return address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                         : g_dbus_connection_new_for_address_sync(
                               address.c_str(),
                               static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                               nullptr, nullptr, nullptr);
}

// The bus when a StatusNotifier watcher is on it (a panel that can show items).
GDBusConnection* bus_with_watcher(const std::string& address) {
  GDBusConnection* bus = open_bus(address);
  if (bus == nullptr) return nullptr;
  // Asks the bus daemon and waits up to two seconds. An error or a timeout leaves has at FALSE and
  // so counts as no watcher. On success the caller owns the returned reference.
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (owner != nullptr) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  if (!has) {
    if (!address.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

// The icon's pixmaps, or none when the image does not decode.
GVariant* decoded_pixmaps(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  // The tests run in order and stop at the first failure. Closing is part of decoding, since data
  // that is cut short may only be found out there, and the pixbuf is asked for last because a
  // loader can end without one.
  const bool decoded =
      loader != nullptr &&
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  // The pixbuf belongs to the loader, so the pixmaps are made from it before the loader is
  // released.
  GVariant* pixmaps = decoded ? icon_pixmaps(gdk_pixbuf_loader_get_pixbuf(loader)) : nullptr;
  if (loader != nullptr) {
    // GdkPixbuf warns about a loader that is released while still open. If the failure came after
    // closing, a second close does nothing.
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return pixmaps;
}

// The item of our own, when a watcher is on the bus and the paths are free (another tray of this
// process may hold them).
std::unique_ptr<NotifierItemTray> published_item(const TraySpec& spec) {
  // Null stands for every failure alike, without a reason, and leaves nothing behind; make_tray()
  // and IndicatorTray then carry on with the indicator.
  GDBusConnection* bus = bus_with_watcher(spec.bus_address);
  if (bus == nullptr) return nullptr;
  GVariant* pixmaps = decoded_pixmaps(spec.image_png);
  if (pixmaps == nullptr) {
    if (!spec.bus_address.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return nullptr;
  }
  // From here the item owns the bus and the pixmaps, so a failed publish() needs no cleanup here.
  // The spec is copied, so the caller can still use its own.
  auto item = std::make_unique<NotifierItemTray>(spec, bus, pixmaps);
  if (!item->publish()) return nullptr;
  return item;
}

// The fallback, ayatana-appindicator, until a StatusNotifier watcher appears (a panel that starts
// after velmar, as at login): then the item of our own takes its place, and the indicator goes
// (passive first, which a host hides), so that a left click is the host's Activate again.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(TraySpec spec, std::filesystem::path icon_dir)
      : spec_(std::move(spec)), icon_dir_(std::move(icon_dir)) {}
  ~IndicatorTray() override {
    // The watch goes first, so that on_watcher cannot run on a tray that is being taken down. The
    // icon folder goes last, after the indicator that refers to the file in it.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (watch_bus_ != nullptr) {
      if (!spec_.bus_address.empty()) g_dbus_connection_close_sync(watch_bus_, nullptr, nullptr);
      g_object_unref(watch_bus_);
    }
    item_.reset();
    drop_indicator();
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
  std::vector<std::string> menu_ids() const override {
    std::vector<std::string> out;
    for (const auto& item : spec_.items) out.push_back(item.id);
    return out;
  }

  void watch_for_a_watcher() {
    // Without a bus there is no watch, and the indicator simply stays. With an address in the spec
    // this connection is separate from the one the item opens for itself, so each is closed by its
    // own owner.
    watch_bus_ = open_bus(spec_.bus_address);
    if (watch_bus_ == nullptr) return;
    watch_ = g_bus_watch_name_on_connection(watch_bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &IndicatorTray::on_watcher, nullptr, this, nullptr);
  }

  // make_tray() fills in the indicator and reads these directly. The whole of icon_dir_ is deleted
  // with the tray, so it must be a folder that holds nothing else.
  TraySpec spec_;
  std::filesystem::path icon_dir_;
  AppIndicator* indicator_ = nullptr;

 private:
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (self->item_) return;  // the item registers with later watchers itself
    // Publishing comes before the indicator is dropped: if it fails, the user keeps the indicator,
    // and the next watcher to appear starts another try. The work is synchronous and holds up the
    // main loop while it asks the bus.
    self->item_ = published_item(self->spec_);
    if (!self->item_) return;
    self->drop_indicator();
    support::logger("velmar_lib::shell")->info("系统托盘: 状态通知宿主已出现，改用自己的托盘项");
  }
  void drop_indicator() {
    // Runs both at the switch to the item and in the destructor, so the second call has to find
    // null and do nothing.
    if (indicator_ == nullptr) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // Empty while the indicator is in use; once set it stays until the tray is destroyed.
  std::unique_ptr<NotifierItemTray> item_;
  GDBusConnection* watch_bus_ = nullptr;
  guint watch_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySpec spec) {
  // Decoding up front turns a bad image into an error of its own. published_item() would only
  // return null for it, and the fallback would go on with an unreadable icon. The result serves as
  // a test only; being floating, it is sunk and then released.
  GVariant* pixmaps = decoded_pixmaps(spec.image_png);
  if (pixmaps == nullptr) return std::unexpected(std::string("托盘图标无法解码"));
  g_variant_unref(g_variant_ref_sink(pixmaps));
  if (auto item = published_item(spec)) return std::unique_ptr<Tray>(std::move(item));

  std::string dir = (std::filesystem::temp_directory_path() / "velmar-tray-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in dir, so the path is built from dir only
  // after this call. Each tray gets its own folder, open to the current user alone.
  if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(std::string("托盘图标无法保存"));
  const auto icon_path = std::filesystem::path(dir) / "velmar-tray.png";
  {
    // The inner block closes the stream, so the file is complete before the indicator is given its
    // path.
    std::ofstream out(icon_path, std::ios::binary);
    out.write(spec.image_png.data(), static_cast<std::streamsize>(spec.image_png.size()));
    if (!out) return std::unexpected(std::string("托盘图标无法保存"));
  }
  // The tray now owns the folder and removes it, also on the error return below. The spec has been
  // moved, so everything after this reads tray->spec_.
  auto tray = std::make_unique<IndicatorTray>(std::move(spec), dir);
  tray->indicator_ =
      app_indicator_new(tray->spec_.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return std::unexpected(std::string("系统托盘创建失败"));
  app_indicator_set_title(tray->indicator_, tray->spec_.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray->spec_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The entry keeps its own copy of the id and frees it with itself. The handler gets the tray's
    // raw pointer, which stays valid when the unique_ptr is moved to the caller, as the object
    // itself does not move.
    g_object_set_data_full(G_OBJECT(entry), "velmar-id", g_strdup(item.id.c_str()), g_free);
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs for its
    // cast.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<IndicatorTray*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velmar-id"));
                       if (self->spec_.on_menu_event && id != nullptr) self->spec_.on_menu_event(id);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // GTK 3 widgets start hidden, so entries that are not shown here would be missing from the menu.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
  // A new indicator is passive, so it is made active only once its title and menu are in place.
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray->watch_for_a_watcher();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace velmar::shell
