// The GTK 3 + WebKitGTK 4.1 backend of the desktop shell: its windows, web views, page scheme,
// downloads and loop. Its page commands are in gtk_shell_commands.cpp and the session windows'
// frame serving in gtk_frame_serving.cpp; with the tray, these are the only files that talk to
// GTK and WebKit.

#include "shell/gtk/gtk_desktop_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/file_uri_list.hpp"
#include "platform/gpu_presence.hpp"
#include "platform/trace_points.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/download_name.hpp"
#include "shell/frame_scheme.hpp"
#include "shell/settings_store.hpp"
#include "shell/web_assets.hpp"
#include "shell/window_events.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::shell::gtk {

// Runs fn on the GTK thread: at once when the caller is already there, otherwise as a source of
// the main loop. An inline call overtakes jobs that other threads queued earlier, and fn may run
// before this returns, so a caller must not hold a lock that fn takes.
void run_on_main(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn) {
  if (queue->ended) return;
  if (std::this_thread::get_id() == queue->gtk_thread) {
    fn();
    return;
  }
  // The job carries its own share of the queue, so the ended flag can still be read when the shell
  // that posted it has gone.
  struct Job {
    std::shared_ptr<MainQueue> queue;
    std::function<void()> fn;
  };
  // Default priority puts the job level with ordinary event sources; at the usual idle priority a
  // busy loop could hold it back. The destroy callback deletes the Job whether it ran or the
  // source was dropped.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        // Read a second time because the loop may have ended between the post and this turn; fn is
        // then dropped along with its Job.
        if (!job->queue->ended) job->fn();
        return G_SOURCE_REMOVE;
      },
      new Job{queue, std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

namespace {

// Decodes a whole PNG in one write and returns a reference the caller owns, or null when there is
// no loader or the data does not decode.
GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf it hands out, so an extra reference keeps the picture alive past
    // the unref below.
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out != nullptr) g_object_ref(out);
  } else {
    // A loader has to be closed before its last reference goes, on the failure path as well.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The window's picture at every size the icon theme holds (assets/icons), scaled from the full
// one once; the window manager picks the size it shows. The full one goes last: X carries at
// most 262,144 values in the window's icon property, which that one alone passes, so GDK leaves
// it out there, and the smaller ones before it stay.
const std::vector<GdkPixbuf*>& window_icons() {
  // Built on first use and kept until the process ends: the list holds one reference to each
  // pixbuf and gives none back. A PNG that does not decode leaves the list empty for good, since
  // the initialiser runs once.
  static const std::vector<GdkPixbuf*> icons = [] {
    std::vector<GdkPixbuf*> out;
    GdkPixbuf* full = pixbuf_from_png(WebAssets::app_icon_png());
    if (full == nullptr) return out;
    for (int size : {32, 48, 128, 256}) {
      if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER)) out.push_back(scaled);
    }
    out.push_back(full);
    return out;
  }();
  return icons;
}

void set_window_icons(GtkWindow* window) {
  GList* list = nullptr;
  for (GdkPixbuf* icon : window_icons()) list = g_list_append(list, icon);
  gtk_window_set_icon_list(window, list);  // takes its own references
  // Frees just the list nodes; the pixbufs stay owned by the static vector.
  g_list_free(list);
}

// An object URL carries the origin of the page that made it, so this prefix admits blobs of the
// app's own pages and no others. on_decide_policy and on_download both test it.
constexpr std::string_view kOwnBlobPrefix = "blob:app://localhost/";
constexpr std::string_view kWindowResizedEvent = "app://window-resized";
constexpr std::string_view kFileDropEvent = "app://file-drop";

}  // namespace

// settings_ is built from options_.data_dir after options has been moved into options_, so
// options_ has to be declared first in the class. The scheme and the signals are set up on the
// context here because the views are created on it later.
GtkShell::GtkShell(ShellOptions options)
    : options_(std::move(options)), settings_(options_.data_dir / kSettingsFileName) {
  if (auto loaded = settings_.load(); !loaded) support::logger("velmar_lib::shell")->warn("{}", loaded.error());
  const auto storage = (options_.data_dir / "webview").string();
  const auto cache = options_.cache_dir.string();
  // Older builds kept the cache among the user's data.
  std::error_code stale;
  // The error_code overload keeps a failed removal from throwing out of the constructor; a folder
  // that does not exist is no error.
  std::filesystem::remove_all(options_.data_dir / "webview-cache", stale);
  // Pages keep their localStorage across starts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", storage.c_str(), "base-cache-directory", cache.empty() ? nullptr : cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages come from the app's own assets and need no memory cache. Under the browser's model
  // the web process keeps every answered resource up to tens of megabytes, and a session window
  // asks for a new frame address many times a second: its memory grew for the whole session.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context_, "app",
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer self) {
                     static_cast<GtkShell*>(self)->on_download(d);
                   }),
                   this);
  if (under_automation()) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "velmar");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The driver asks for a view through this signal. A main window that exists
                       // already is reused, so a repeated request gets the same view instead of a
                       // second window.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* shell = static_cast<GtkShell*>(self);
                                          if (auto* w = shell->find("main")) return w->view;
                                          // The driver's window is shown whatever the manifest says.
                                          auto config = shell->options_.manifest.windows.front();
                                          config.visible = true;
                                          return shell->create_window(config, true)->view;
                                        }),
                                        self);
                     }),
                     this);
  }
  auto icon = options_.manifest.default_icon;
  // 64 is the row stride: 16 pixels of 4 bytes (RGBA, 8 bits a channel). With no destroy function
  // given, the pixbuf merely borrows icon's bytes.
  GdkPixbuf* small = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 64, nullptr, nullptr);
  GdkPixbuf* copy = gdk_pixbuf_copy(small);  // the array above goes away
  gtk_window_set_default_icon(copy);
  g_object_unref(copy);
  g_object_unref(small);
  notify_init("Corvane");
}

GtkShell::~GtkShell() {
  // Held frame requests are let go first, while the windows and the web context still exist; then
  // come the windows and last the context.
  release_held_frames(true);
  // destroy_window would otherwise report each window to the listeners. It also erases the
  // window's entry from windows_, which is what ends the loop below.
  destroyed_listeners_.clear();  // the shell's own end is nobody's close
  while (!windows_.empty()) destroy_window(windows_.begin()->second.get());
  if (context_ != nullptr) g_object_unref(context_);
  notify_uninit();
}

// Reads windows_ without a lock, so it belongs on the GTK thread. The pointer is good until
// destroy_window runs for that label.
Window* GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Answers from labels_, a second set of names under its own mutex, so that other threads can ask
// without touching windows_. create_window and destroy_window keep the two in step.
bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

// Checks twice: has_window gives the caller an immediate answer, and find inside the posted job
// catches a window destroyed in between. Success means that the window existed when asked, not
// that op has run. The label is copied because the caller's text may be gone by then.
std::expected<void, std::string> GtkShell::on_window(std::string_view label, std::function<void(Window&)> op) {
  if (!has_window(label)) return std::unexpected("window not found: " + std::string(label));
  post([this, l = std::string(label), op = std::move(op)] {
    if (Window* w = find(l)) op(*w);
  });
  return {};
}

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
  return on_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.win)); });
}

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  return on_window(label, [](Window& w) { gtk_widget_show(w.win); });
}

// Present does more than give the focus: it also shows a hidden window, restores a minimised one
// and raises it.
std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  return on_window(label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.win)); });
}

std::expected<void, std::string> GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  return on_window(label,
                   [skip](Window& w) { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.win), skip ? TRUE : FALSE); });
}

// Walks windows_ without the lock, so like find it is for the GTK thread.
std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

void GtkShell::create_configured_windows() {
  for (const auto& config : options_.manifest.windows) {
    // Under WebDriver the driver asks for the main window itself.
    if (under_automation() && config.label == "main") continue;
    // With a driver in charge the other windows are marked as controlled by automation too.
    create_window(config, under_automation());
  }
}

// The page's web view: the bridge's script and message handler, the settings, and what the
// shell answers of the view's own requests (navigation, new windows, a dead page, close).
void GtkShell::build_web_view(Window& w, bool for_automation) {
  // One content manager per window: the message handler knows which window calls.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // &w stays valid because create_window keeps the Window on the heap and moves just the owning
  // pointer into windows_. TRUE tells WebKit that the reply is taken care of, now or later.
  g_signal_connect(ucm, "script-message-with-reply-received::app",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_message(win, value, reply);
                     return TRUE;
                   }),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "app", nullptr);
  // The page's half of the token check: on_message hands the same w.token to parse_bridge_message
  // for each message.
  const std::string script = bridge_script(w.token, w.label);
  static const char* const kAllow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  const bool dev = options_.manifest.developer_build;
  webkit_settings_set_enable_developer_extras(settings, dev ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, dev ? TRUE : FALSE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  // Without a GPU (a virtual machine, Xvfb) compositing runs on Mesa's software rasteriser and
  // redoes whole windows for every rendering update: a pulsing dot or a 5 fps picture then
  // costs a core. Such machines paint only what changed; the session view draws through its
  // 2D path there.
  static const bool gpu = platform::has_gpu_render_node();
  // The probe result is static: the first window asks, and a device that appears later is not
  // noticed.
  if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The session view's full screen button.
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  // The copy buttons of the pages (device code, one-time password, contacts).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new with all of them at once rather than setters afterwards.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                        "settings", settings, "is-controlled-by-automation",
                                        for_automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to both by now.
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     // A new document has no listeners yet: events wait for its ready call.
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     auto* win = static_cast<Window*>(data);
                     win->events.reset();
                     // A close claim made by the old document must not bind the new one, which has
                     // not asked for it.
                     win->close_intercepted = false;
                   }),
                   &w);
  // A page that died cannot answer a close request. A session window without its page shows
  // nothing and can stop nothing: it goes, and its session with it.
  g_signal_connect(w.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->close_intercepted = false;
                     // Other windows stay open when their page dies; for them just the close claim
                     // is dropped.
                     if (!win->label.starts_with(kSessionWindowPrefix)) return;
                     support::logger("velmar_lib")->warn("会话窗口的页面进程已退出，关闭该窗口: label={}", win->label);
                     struct Later {
                       GtkShell* shell;
                       std::string label;
                     };
                     // The window is destroyed from a later turn of the loop because the view is
                     // still emitting this signal. The job keeps the label rather than the pointer
                     // and looks it up again: the window may have been closed in the meantime, and
                     // then nothing happens.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT,
                         +[](gpointer p) -> gboolean {
                           auto* later = static_cast<Later*>(p);
                           if (Window* gone = later->shell->find(later->label)) later->shell->destroy_window(gone);
                           return G_SOURCE_REMOVE;
                         },
                         new Later{win->shell, win->label}, +[](gpointer p) { delete static_cast<Later*>(p); });
                   }),
                   &w);
  g_signal_connect(w.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // pages never open windows by themselves
                   }),
                   nullptr);
  // File drops are wired up for the main window alone; elsewhere WebKit's own drag handling
  // applies.
  if (w.label == "main") connect_file_drops(&w);
  // Fires when the page calls window.close(). It goes through request_close, so the request can be
  // taken over just like a click on the title bar's button.
  g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->shell->request_close(win->label);
                   }),
                   &w);
}

// The toplevel around the view, as the configuration asks, and its close and geometry events.
void GtkShell::build_toplevel(Window& w, const WindowConfig& config) {
  w.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w.win);
  gtk_window_set_title(gw, config.title.c_str());
  set_window_icons(gw);
  gtk_window_set_default_size(gw, config.width, config.height);
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->first;
    geometry.min_height = config.min_size->second;
    // The minimum goes in as a geometry hint, which limits the user's resizing; without min_size
    // the content alone sets the lower bound.
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gw, config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(gw, config.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar ? TRUE : FALSE);
  // The pager follows the task bar setting; the configuration has no switch of its own for it.
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(gw, TRUE);
  gtk_window_set_focus_on_map(gw, config.focus ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // See-through only where a compositing manager blends it; elsewhere the clear parts would
  // paint black, so the window keeps an opaque background (and is sized to its content).
  GdkScreen* screen = gtk_widget_get_screen(w.win);
  if (config.transparent && gdk_screen_is_composited(screen)) {
    // See-through takes three things together: an RGBA visual, set before the window is realised;
    // app-paintable, so that GTK draws no theme background; and a clear background in the web
    // view, which would otherwise paint its own.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.win, rgba);
    gtk_widget_set_app_paintable(w.win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  if (!gtk_window_get_resizable(gw)) {
    // A fixed-size window takes the size it is given (the web view asks for next to nothing).
    gtk_widget_set_size_request(w.win, config.width, config.height);
  }
  // Both branches return TRUE, which stops GTK's default destroy. When handle_window_event returns
  // true the window stays; otherwise destroy_window removes it, so that windows_, labels_ and the
  // listeners are brought up to date along with the widget.
  g_signal_connect(w.win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     GtkShell* shell = win->shell;
                     if (handle_window_event(*shell, win->label, shell::WindowEventKind::CloseRequested)) return TRUE;
                     shell->destroy_window(win);
                     return TRUE;
                   }),
                   &w);
  // The page's frame re-reads the maximised state after each change of size or state.
  g_signal_connect(w.win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->window_geometry_changed(win);
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.win, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     win->shell->window_geometry_changed(win);
                     return FALSE;
                   }),
                   &w);
}

// Builds the view before the toplevel, because build_toplevel may clear the view's background,
// then puts one inside the other and starts the load. The label must be free, since the new Window
// takes over its entry in windows_. Loading is asynchronous, so the page's callbacks come from the
// loop, when that entry exists.
Window* GtkShell::create_window(const WindowConfig& config, bool for_automation) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = config.label;
  w->token = new_bridge_token();
  w->skip_taskbar = config.skip_taskbar;
  // GTK 3 has no getter for keep-above or for the minimum size, so window_state reads them from
  // the copies kept here.
  w->keep_above = config.always_on_top;
  if (config.min_size) w->min_size = *config.min_size;

  build_web_view(*w, for_automation);
  build_toplevel(*w, config);
  gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.visible) gtk_widget_show(w->win);
  if (!config.url.empty()) {
    const std::string url = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(w->view, url.c_str());
  }
  Window* raw = w.get();
  windows_[config.label] = std::move(w);
  // The label is published last, so has_window does not report a window that is still being built.
  std::lock_guard lock(labels_mutex_);
  labels_.insert(config.label);
  return raw;
}

// Takes the Window out of windows_ and labels_ before the widget is destroyed, so that callbacks
// during the destruction no longer find it. A label that is already gone returns early. owned
// keeps the object, to which the signal handlers point, alive until the listeners have run; after
// the return w dangles.
void GtkShell::destroy_window(Window* w) {
  auto it = windows_.find(w->label);
  if (it == windows_.end()) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  {
    // Held just for the erase: the widget teardown and the listeners run without the lock and may
    // call has_window.
    std::lock_guard lock(labels_mutex_);
    labels_.erase(owned->label);
  }
  gtk_widget_destroy(owned->win);
  // Listeners see the shell without this window: find and window_labels already leave it out.
  for (const auto& listener : destroyed_listeners_) listener(owned->label);
}

// The counterpart of the delete-event handler for closes asked for by label: a request that
// handle_window_event takes over leaves the window open, and an unknown label does nothing.
void GtkShell::request_close(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return;
  if (handle_window_event(*this, w->label, shell::WindowEventKind::CloseRequested)) return;
  destroy_window(w);
}

void GtkShell::show_main_window() {
  (void)on_window("main", [](Window& w) { show_main(w); });
}

// Brings the window back from the tray or from a minimise. The task bar hint is cleared before the
// window is shown, so that it appears with its entry, and present comes last because it raises the
// window and asks for the focus.
void GtkShell::show_main(Window& window) {
  Window* w = &window;
  GtkWindow* gw = GTK_WINDOW(w->win);
  gtk_window_deiconify(gw);
  gtk_window_set_skip_taskbar_hint(gw, FALSE);
  gtk_widget_show(w->win);
  gtk_window_present(gw);
}

void GtkShell::hide_window(std::string_view label) {
  (void)on_window(label, [](Window& w) { gtk_widget_hide(w.win); });
}

void GtkShell::minimize_to_tray() {
  (void)on_window("main", [](Window& w) {
    // Hidden, not destroyed: the page stays loaded and is still offered events. show_main reverses
    // both steps.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.win), TRUE);
    gtk_widget_hide(w.win);
  });
}

namespace {

// Hands one event to the page's fixed function: the source stays the same for every event, so
// the page compiles it once instead of keeping a new script per event.
void deliver_event(WebKitWebView* view, const PageEvent& event) {
  // The keys of this dictionary become the names event and payload inside the function body.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event.name.c_str());
  g_variant_dict_insert(&args, "payload", "s", event.payload.c_str());
  const std::string_view body = event_call_body();
  // The call reads the arguments but never takes their floating reference: left floating, the
  // variant of every notice (several a second in a session) stayed until the process ended.
  GVariant* held = g_variant_ref_sink(g_variant_dict_end(&args));
  // The null world name selects the page's own script world. No callback is given, so a call that
  // fails goes unnoticed here.
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), held, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(held);
}

}  // namespace

// Builds the event once, then offers it to the named window or, without a label, to each of them.
// When offer() answers false nothing is sent now; on_message delivers what mark_ready() hands out.
// It walks windows_, so it belongs on the GTK thread.
void GtkShell::emit_filtered(std::optional<std::string_view> label, std::string_view event, const Json& payload) {
  // A new-frame notice lets held frame requests go before the pages hear of it.
  if (event == remote_control::kVideoFrameAvailableEvent) release_held_frames(false);
  const PageEvent page = page_event(event, payload);
  for (auto& [l, w] : windows_) {
    if (label && *label != l) continue;
    if (w->events.offer(page)) deliver_event(w->view, page);
  }
}

// Fails if the loop has already ended; success means queued, not delivered. Name and payload are
// copied, since the job may run after the caller's data is gone.
std::expected<void, std::string> GtkShell::emit_all(std::string_view event, const Json& payload) {
  if (queue_->ended) return std::unexpected(std::string("应用窗口已关闭，事件无法送达"));
  post([this, e = std::string(event), p = payload] { emit_filtered(std::nullopt, e, p); });
  return {};
}

// Reports nothing back, unlike emit_all: an unknown label matches no window in emit_filtered and
// the event is dropped.
void GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  post([this, l = std::string(label), e = std::string(event), p = payload] { emit_filtered(l, e, p); });
}

std::optional<WindowState> GtkShell::window_state(std::string_view label) const {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  GtkWindow* gw = GTK_WINDOW(w->win);
  WindowState s;
  s.visible = gtk_widget_get_visible(w->win) != FALSE;
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(gw) != FALSE;
  s.keep_above = w->keep_above;
  s.resizable = gtk_window_get_resizable(gw) != FALSE;
  s.decorated = gtk_window_get_decorated(gw) != FALSE;
  // The list nodes are ours to free, the pixbufs in them are not.
  GList* icons = gtk_window_get_icon_list(gw);
  for (GList* i = icons; i != nullptr; i = i->next) s.icon_widths.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  g_list_free(icons);
  // The default size, which does not follow the user's resizing.
  gtk_window_get_default_size(gw, &s.width, &s.height);
  s.min_width = w->min_size.first;
  s.min_height = w->min_size.second;
  return s;
}

// Runs body as an async function in the page and passes its result to done as JSON text. An
// unknown label is answered before this returns; otherwise done runs later from the GTK loop, once
// the page's promise has settled.
void GtkShell::call_page_function(std::string_view label, std::string_view body,
                                  std::function<void(std::expected<std::string, std::string>)> done) {
  Window* w = find(label);
  if (w == nullptr) return done(std::unexpected(std::string("window not found")));
  // The inner function lets body use return and await. With body "return 1 + 2" the page evaluates
  // JSON.stringify(3) and done gets the text 3. A body that returns nothing yields undefined,
  // which arrives as the text undefined.
  const std::string wrapped = "return JSON.stringify(await (async () => {" + std::string(body) + "})());";
  // A C callback gets one plain pointer, so done moves to the heap; the unique_ptr in the callback
  // takes it back and frees it on both paths.
  auto* held = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        // Null means that the call failed, for example because the script threw or its promise was
        // rejected.
        if (value == nullptr) {
          std::string text = err != nullptr ? err->message : "script failed";
          if (err != nullptr) g_error_free(err);
          return (*cb)(std::unexpected(text));
        }
        gchar* s = jsc_value_to_string(value);
        std::string out = s != nullptr ? s : "";
        g_free(s);
        g_object_unref(value);
        (*cb)(std::move(out));
      },
      held);
}

// Showing a notification is a blocking call to the notification service, so it is made on the
// blocking pool while the GTK loop goes on. failed therefore runs on a pool thread and must not
// touch GTK; without it the reason goes to the log.
void GtkShell::notify(std::string_view title, std::string_view body, std::function<void(const std::string&)> failed) {
  support::asio::post(options_.runtime->blocking_pool(),
                      [t = std::string(title), b = std::string(body), failed = std::move(failed)] {
                        NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), "dialog-information");
                        GError* err = nullptr;
                        if (!notify_notification_show(n, &err)) {
                          const std::string reason = err != nullptr ? err->message : "通知服务没有接收";
                          if (failed) {
                            failed(reason);
                          } else {
                            support::logger("velmar_lib::shell")->warn("系统通知发送失败: {}", reason);
                          }
                        }
                        if (err != nullptr) g_error_free(err);
                        g_object_unref(n);
                      });
}

// The code is stored at once, while the loop is stopped by the posted job. Of several calls before
// run() returns, the last code counts, but the loop is quit once.
void GtkShell::request_exit(int code) {
  exit_code_ = code;
  exit_asked_ = true;
  post([this] {
    // A second quit (two quit tasks) finds the loop ending already.
    if (exit_requested_) return;
    exit_requested_ = true;
    // gtk_main_quit needs a running loop. When the request comes before run(), exit_requested_
    // alone makes run() skip gtk_main.
    if (running_) gtk_main_quit();
  });
}

namespace {

// Sources of the default main context, destroyed with the watch (one that removed itself is
// simply not found).
class SourceWatch final : public LoopWatch {
 public:
  explicit SourceWatch(std::function<void()> callback = {}) : callback_(std::move(callback)) {}
  ~SourceWatch() override {
    for (guint id : ids_) {
      // Looked up first because g_source_remove complains about an id that is no longer there, as
      // after a signal handler has returned G_SOURCE_REMOVE.
      if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
    }
  }
  std::vector<guint> ids_;
  // Used by watch_readable; the signal watch leaves it empty, since its handlers get the shell as
  // their data.
  std::function<void()> callback_;
};

}  // namespace

// The returned watch owns the source, so dropping it stops the callbacks. GLib's raw pointer to
// the watch stays valid long enough because the destructor removes the source before the members
// go.
std::unique_ptr<LoopWatch> GtkShell::watch_readable(int fd, std::function<void()> on_readable) {
  auto watch = std::make_unique<SourceWatch>(std::move(on_readable));
  watch->ids_.push_back(g_unix_fd_add(
      fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        // The source fires for as long as data is waiting: callback_ has to read it, or it is
        // called again on the next turn of the loop.
        static_cast<SourceWatch*>(data)->callback_();
        return G_SOURCE_CONTINUE;
      },
      watch.get()));
  return watch;
}

// GLib delivers these signals as ordinary loop callbacks, so request_exit runs outside signal
// context, where it may allocate and lock. Each source is spent after its first signal. The caller
// has to keep the watch for as long as signals should end the app.
std::unique_ptr<LoopWatch> GtkShell::exit_on_termination_signals() {
  auto quit = [](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(0);
    return G_SOURCE_REMOVE;
  };
  auto watch = std::make_unique<SourceWatch>();
  watch->ids_ = {g_unix_signal_add(SIGTERM, quit, this), g_unix_signal_add(SIGINT, quit, this)};
  return watch;
}

int GtkShell::run() {
  // A quit that came before the loop started must skip gtk_main, which would otherwise wait for
  // another one.
  if (!exit_requested_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  // From here run_on_main drops new jobs, and those still queued do nothing when their turn comes,
  // so late answers from other threads no longer reach the windows.
  queue_->ended = true;
  return exit_code_;
}

// Sorts navigations and new-window requests: own pages load, blobs of the page are downloaded, and
// the rest is refused, with permitted links the user followed handed to the system. TRUE tells
// WebKit that the decision has been made.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  // FALSE leaves responses to WebKit's default. The test has to come first: a response decision is
  // not a navigation decision, so the cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // An object URL the page made (the CSV export) is only ever saved, never shown.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOwnBlobPrefix)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Web links the user follows open in the system's handler, never inside our windows.
  if (webkit_navigation_action_is_user_gesture(action) &&
      w->shell->options_.manifest.permissions.opener_url_allowed(uri)) {
    // No page call waits for the outcome, hence the responder without a callback.
    w->shell->open_uri(uri, CommandResponder({}, "open"));
  } else {
    support::logger("velmar_lib::shell")->warn("已阻止页面导航到非应用地址: label={}", w->label);
  }
  return TRUE;
}

namespace {

// Atoms sit in the list as pointers, and gdk_atom_name allocates each name, so it is freed before
// a hit returns.
bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool hit = name != nullptr && std::string_view(name) == platform::kUriListTarget;
    g_free(name);
    if (hit) return true;
  }
  return false;
}

// Drags that the page itself started stay WebKit's.
bool foreign_drag(GtkWidget* view, GdkDragContext* context) { return gtk_drag_get_source_widget(context) != view; }

}  // namespace

// Files dragged onto the main window from outside: the page hears enter, leave and drop with
// the local paths; WebKit never navigates to a dropped file.
void GtkShell::connect_file_drops(Window* w) {
  g_signal_connect(
      w->view, "drag-motion",
      G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
        // FALSE passes the page's own drag on to WebKit's handler; the TRUE returns below keep a
        // foreign one from it.
        if (!foreign_drag(view, context)) return FALSE;
        auto* win = static_cast<Window*>(data);
        if (!offers_uri_list(context)) {
          // Action 0 tells the source that nothing can be dropped here. The drag is still claimed
          // with TRUE, so WebKit does not take outside text or links.
          gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
          return TRUE;
        }
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        // drag-motion comes again and again while the pointer moves; the flag reduces that to one
        // enter per visit.
        if (!win->file_drag_over) {
          win->file_drag_over = true;
          win->shell->emit_filtered(win->label, kFileDropEvent, Json{{"type", "enter"}});
        }
        return TRUE;
      }),
      w);
  g_signal_connect(w->view, "drag-leave",
                   G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
                     if (!foreign_drag(view, context)) return;
                     auto* win = static_cast<Window*>(data);
                     // This signal has no return value to claim it with, so stopping the emission
                     // is what keeps WebKit's own handler from running.
                     g_signal_stop_emission_by_name(view, "drag-leave");
                     // A drag without files sent no enter, so it gets no leave either.
                     if (!win->file_drag_over) return;
                     win->file_drag_over = false;
                     // GTK emits drag-leave ahead of drag-drop as well, so for a drop the page
                     // hears enter, leave and drop in that order.
                     win->shell->emit_filtered(win->label, kFileDropEvent, Json{{"type", "leave"}});
                   }),
                   w);
  g_signal_connect(
      w->view, "drag-drop",
      G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
        if (!foreign_drag(view, context)) return FALSE;
        if (!offers_uri_list(context)) {
          // A refused drop still has to be finished, or the source would go on waiting for the end
          // of the drag.
          gtk_drag_finish(context, FALSE, FALSE, time);
          return TRUE;
        }
        // The drop itself brings no data: this asks the source for the list, and the answer comes
        // in drag-data-received, which also finishes the drag.
        gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(w->view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                  guint, guint time, gpointer data) {
                     if (!foreign_drag(view, context)) return;
                     g_signal_stop_emission_by_name(view, "drag-data-received");
                     auto* win = static_cast<Window*>(data);
                     win->file_drag_over = false;
                     const guchar* raw = gtk_selection_data_get_data(selection);
                     const gint length = gtk_selection_data_get_length(selection);
                     // A failed transfer has a negative length and may have no data; both become
                     // an empty text.
                     std::string text =
                         raw != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(raw), length) : "";
                     auto paths = platform::parse_file_uri_list(text, false);
                     // The source learns whether the list could be parsed. The second flag stays
                     // FALSE so that it is not told to delete its files, as after a move.
                     gtk_drag_finish(context, paths.has_value(), FALSE, time);
                     Json list = Json::array();
                     if (paths)
                       for (auto& p : *paths) list.push_back(std::move(p));
                     // Sent even when parsing failed, then with an empty paths array, so the page
                     // hears of the drop either way.
                     win->shell->emit_filtered(win->label, kFileDropEvent, Json{{"type", "drop"}, {"paths", list}});
                   }),
                   w);
}

void GtkShell::window_geometry_changed(Window* w) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->win), &width, &height);
  const bool maximized = gtk_window_is_maximized(GTK_WINDOW(w->win)) != FALSE;
  // A window of 800 by 600 that is dragged sideways compares equal and sends nothing; maximising
  // it changes the size or the flag and sends one event. The values are stored before the event
  // goes out, so the next call compares with what the page was told.
  if (std::pair{width, height} == w->last_size && maximized == w->last_maximized) return;  // a move
  w->last_size = {width, height};
  w->last_maximized = maximized;
  emit_filtered(w->label, kWindowResizedEvent, Json{{"width", width}, {"height", height}});
}

void GtkShell::on_download(WebKitDownload* download) {
  auto log = support::logger("velmar_lib::shell");
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  // Only files the page made itself; nothing from elsewhere is written to disk.
  if (!uri.starts_with(kOwnBlobPrefix) || options_.download_dir.empty()) {
    log->warn("已拒绝下载: 只保存应用页面生成的文件");
    webkit_download_cancel(download);
    return;
  }
  // With overwriting off, a file that appears between the name check below and the write makes the
  // download fail instead of being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const gchar* suggested, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     const auto& dir = shell->options_.download_dir;
                     std::error_code ec;
                     // With ec given, a folder that cannot be created does not throw through
                     // WebKit's C code.
                     std::filesystem::create_directories(dir, ec);
                     auto target = download_destination(
                         dir, suggested != nullptr ? suggested : "", [](const std::filesystem::path& p) {
                           std::error_code e;
                           // symlink_status does not follow links, so a dangling link counts as a
                           // taken name too.
                           return std::filesystem::exists(std::filesystem::symlink_status(p, e));
                         });
                     gchar* file_uri = target ? g_filename_to_uri(target->c_str(), nullptr, nullptr) : nullptr;
                     // Null when no free name was found or the path could not be turned into a
                     // URI. The download is cancelled then, and TRUE says that the signal has been
                     // dealt with.
                     if (file_uri == nullptr) {
                       support::logger("velmar_lib::shell")->warn("下载文件名已全部占用: {}", dir.string());
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     // This WebKitGTK API takes the destination as a file URI, not as a path.
                     webkit_download_set_destination(d, file_uri);
                     g_free(file_uri);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                     support::logger("velmar_lib::shell")->warn("下载失败: {}", error != nullptr ? error->message : "");
                   }),
                   nullptr);
}

// Takes `bytes`.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* bytes,
                    bool no_store) {
  // The stream takes its own reference to bytes, so the unref at the end does not cut off data
  // that WebKit has yet to read.
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Added to each answer that passes through here, the 404 text included. nosniff below makes the
  // page go by the declared type instead of guessing from the content.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// g_bytes_new copies body, so the caller's data may go as soon as this returns.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type, std::string_view body,
                    bool no_store) {
  finish_request(request, status, type, g_bytes_new(body.data(), body.size()), no_store);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (is_frame_uri(uri)) {
    serve_frame(request, uri);
    return;
  }
  // An address without an asset key and a key without an asset end in the same 404.
  auto key = asset_key_from_uri(uri);
  std::optional<Asset> asset = key ? options_.manifest.assets.lookup(*key) : std::nullopt;
  if (!asset) {
    finish_request(request, 404, "text/plain; charset=utf-8", "not found", false);
    return;
  }
  finish_request(request, 200, asset->content_type, asset->data, false);
}

// Takes one message from a page through a fixed row of gates: origin, type, token, then the ready
// and listen kinds, then the permission check. What passes ends in run_shell_command or in the
// app's handler. A refusal is answered as well, since the page's promise would otherwise stay
// pending.
void GtkShell::on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto log = support::logger("velmar_lib::shell");
  // Borrowed from value, which is enough for the replies made within this call.
  JSCContext* ctx = jsc_value_get_context(value);
  auto answer_now = [reply, ctx](bool ok, const Json& v) {
    const std::string out = bridge_reply(ok, v);
    JSCValue* s = jsc_value_new_string(ctx, out.c_str());
    webkit_script_message_reply_return_value(reply, s);
    g_object_unref(s);
  };
  // The page of this view must be ours: a foreign document (or a frame of one) never calls.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (uri == nullptr || !is_own_page_uri(uri)) {
    log->warn("已拒绝非应用页面的调用: label={}", w->label);
    answer_now(false, Json("commands are accepted only from app://localhost"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer_now(false, Json(std::string(describe(shell::BridgeRefusal::Malformed))));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  // The message is used after raw has been freed, so its fields must be copies and not views into
  // it.
  auto message = parse_bridge_message(raw, w->token);
  // The message carries typed passwords.
  support::wipe_bytes(raw, std::strlen(raw));
  g_free(raw);
  if (!message) {
    log->warn("已拒绝桥接消息: label={} reason={}", w->label, describe(message.error()));
    answer_now(false, Json(std::string(describe(message.error()))));
    return;
  }
  if (message->kind == BridgeMessage::Kind::Ready) {
    // Events that waited for the page are sent ahead of the reply to its ready call.
    for (const auto& event : w->events.mark_ready()) deliver_event(w->view, event);
    answer_now(true, nullptr);
    return;
  }
  if (message->kind == BridgeMessage::Kind::Listen) {
    w->events.listen(message->command, message->listening);
    answer_now(true, nullptr);
    return;
  }
  platform::trace_point("bridge", message->command);
  // Answers may come from any thread; they are finished here, on the GTK thread. Neither
  // arguments nor results are logged: they carry passwords and codes.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  CommandResponder responder(
      [reply, ctx, queue = queue_](bool ok, Json v) {
        // Made into text on the answering thread, before v is wiped; just the finished string
        // crosses to the GTK thread.
        std::string out = bridge_reply(ok, v);
        // Results carry one-time passwords and codes: no copy outlives the reply.
        support::wipe_json_strings(v);
        run_on_main(queue, [reply, ctx, out = std::move(out)]() mutable {
          JSCValue* s = jsc_value_new_string(ctx, out.c_str());
          // JavaScriptCore has its own copy by now, so this buffer can be cleared before the reply
          // goes out.
          support::wipe_string(out);
          webkit_script_message_reply_return_value(reply, s);
          g_object_unref(s);
          webkit_script_message_reply_unref(reply);
          g_object_unref(ctx);
        });
      },
      message->command);
  // Refused and Allowed are settled here; a command with the remaining verdict is left to the
  // app's handler.
  const auto verdict = options_.manifest.permissions.check(message->command, w->label, true);
  if (verdict == shell::PermissionVerdict::Refused) {
    responder.reject_text(message->command + " not allowed. Permissions associated with this command: none");
    return;
  }
  if (verdict == shell::PermissionVerdict::Allowed) {
    run_shell_command(w, message->command, message->args, std::move(responder));
    return;
  }
  // The responder moves into call, so the fallback below has to answer through call.responder. A
  // handler that returns false must therefore have neither answered nor moved it out.
  CommandCall call{message->command, std::move(message->args), {w->label, this}, std::move(responder)};
  if (options_.handler == nullptr || !options_.handler->handle_invoke(call)) {
    call.responder.reject_text(command_not_found_text(call.name));
  }
}

void GtkShell::open_uri(const std::string& uri, CommandResponder responder) {
  // When the seam is set it replaces the system's launcher and the answer comes before this
  // returns. Otherwise the launch is asynchronous and the responder waits on the heap until its
  // callback takes it back.
  if (options_.seams.open_uri) {
    auto r = options_.seams.open_uri(uri);
    if (r) {
      responder.resolve(nullptr);
    } else {
      responder.reject_text(r.error());
    }
    return;
  }
  auto* held = new CommandResponder(std::move(responder));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CommandResponder> r(static_cast<CommandResponder*>(data));
        GError* err = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &err)) {
          r->resolve(nullptr);
        } else {
          r->reject_text(err != nullptr ? err->message : "无法打开");
          if (err != nullptr) g_error_free(err);
        }
      },
      held);
}

}  // namespace velmar::shell::gtk

namespace velmar::shell {

// Call init_gtk first: the constructor already uses GTK and WebKit.
std::unique_ptr<DesktopShell> DesktopShell::create(ShellOptions options) {
  return std::make_unique<gtk::GtkShell>(std::move(options));
}

DesktopShell::~DesktopShell() = default;

void show_error_dialog(std::string_view text) {
  const std::string body(text);
  // The text is an argument of "%s"; as the format itself, a percent sign in it would be read as a
  // directive. body supplies the terminating zero that a string_view does not promise.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Blocks in a loop of its own until the user answers, so it does not need GtkShell::run().
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying the dialog leaves work for the loop; the pending events are handled so that it is
  // off the screen before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// gtk_init_check reports a missing display instead of ending the process as gtk_init does. It also
// takes the options it knows out of argc and argv, hence the references.
bool init_gtk(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "velmar: 无法连接到图形显示 (DISPLAY=%s)\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return false;
  }
  return true;
}

}  // namespace velmar::shell
