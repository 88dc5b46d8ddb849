/* fake_desktop_bus: the desktop on a private session bus in tests. Owns
 * org.kde.StatusNotifierWatcher (what a panel's tray host provides) and
 * org.freedesktop.Notifications (a notification daemon) and prints one line per call: "ITEM bus path",
 * "NOTIFY app=... summary=... body=...", "OWNED name". */
#include <gio/gio.h>
#include <stdio.h>

/* GDBus checks incoming calls against this description before the handlers run, so an undeclared
   method or a wrong argument signature is refused without reaching on_call. on_bus picks the
   interfaces by position: the watcher must stay first and the notifications second. */
static const char* xml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    " <interface name='org.freedesktop.Notifications'>"
    "  <method name='Notify'>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "  </method>"
    "  <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "  <method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "  <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    " </interface>"
    "</node>";

/* Owns its strings, one per registration with repeats kept; on_get reports them. The handlers run
   on the main loop's thread, so neither this nor next_id needs a lock. */
static GPtrArray* items;
/* Starts at 1 because in the notification protocol 0 stands for no notification. */
static guint next_id = 1;

/* Serves both interfaces and tells calls apart by method name alone, which works while the two
   share no method name. Each branch has to answer the invocation exactly once, since answering
   also gives up ownership of it. */
static void on_call(GDBusConnection* c, const char* sender, const char* path, const char* iface, const char* method,
                    GVariant* p, GDBusMethodInvocation* inv, gpointer u) {
  (void)path;
  (void)u;
  if (!g_strcmp0(method, "RegisterStatusNotifierItem")) {
    const char* s;
    g_variant_get(p, "(&s)", &s);
    /* An argument that starts with a slash is an object path on the caller's connection and is
       joined to the caller's unique name: ":1.7" with "/StatusNotifierItem" gives
       ":1.7/StatusNotifierItem". Anything else, such as a bus name, leaves just ":1.7". The
       printed line keeps both parts as they came. */
    char* full = g_strdup_printf("%s%s", sender, s[0] == '/' ? s : "");
    g_ptr_array_add(items, full);
    printf("ITEM %s %s\n", sender, s);
    /* Stdout is block-buffered when it is a pipe, so without the flush a waiting reader would not
       see the line yet. */
    fflush(stdout);
    g_dbus_connection_emit_signal(c, NULL, "/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full), NULL);
    g_dbus_method_invocation_return_value(inv, NULL);
  } else if (!g_strcmp0(method, "RegisterStatusNotifierHost")) {
    g_dbus_method_invocation_return_value(inv, NULL);
  } else if (!g_strcmp0(method, "Notify")) {
    const char *app, *icon, *summary, *body;
    guint rep;
    gint32 exp;
    /* The & strings point into p and must not be freed; the two NULLs skip the actions and the
       hints. */
    g_variant_get(p, "(&su&s&s&s@as@a{sv}i)", &app, &rep, &icon, &summary, &body, NULL, NULL, &exp);
    printf("NOTIFY app=%s summary=%s body=%s\n", app, summary, body);
    fflush(stdout);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id++));
  } else if (!g_strcmp0(method, "GetCapabilities")) {
    const char* caps[] = {"body", "actions", NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (!g_strcmp0(method, "GetServerInformation")) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "corvane-tests", "0", "1.2"));
  } else {
    /* CloseNotification is the declared method that ends up here; it gets an empty reply. */
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

static GVariant* on_get(GDBusConnection* c, const char* s, const char* path, const char* iface, const char* prop,
                        GError** e, gpointer u) {
  (void)c;
  (void)s;
  (void)path;
  (void)iface;
  (void)e;
  (void)u;
  if (!g_strcmp0(prop, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  if (!g_strcmp0(prop, "ProtocolVersion")) return g_variant_new_int32(0);
  /* The remaining declared property is RegisteredStatusNotifierItems. With no registrations this
     yields an empty array, which is why the builder is given its type up front. */
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; i++) g_variant_builder_add(&b, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&b);
}

static const GDBusInterfaceVTable vt = {on_call, on_get, NULL, {0}};

/* GLib calls this once the connection exists but before it requests the watcher name, so the
   objects can already answer when that name's OWNED line appears. */
static void on_bus(GDBusConnection* c, const char* name, gpointer u) {
  (void)name;
  (void)u;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, NULL);
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vt, NULL, NULL, NULL);
  g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[1], &vt, NULL, NULL, NULL);
}
static void on_name(GDBusConnection* c, const char* name, gpointer u) {
  (void)c;
  (void)u;
  printf("OWNED %s\n", name);
  fflush(stdout);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 NULL, NULL, NULL);
  /* Needs no bus handler of its own: on_bus registers both objects on the session connection,
     which GLib shares between the two calls. */
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, NULL, on_name, NULL,
                 NULL, NULL);
  /* Nothing here quits the loop, so the process runs until it is ended from outside. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
