// The shell's own page commands ("plugin:GROUP|COMMAND"): the windows, events, the settings
// store, the opener, the folder dialog, the updater and the restart. One row per name, looked up
// by name; the window rows act on the calling window or the one named by `label`.

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_desktop_shell.hpp"
#include "support/async.hpp"

namespace velmar::shell::gtk {
namespace {

// The three argument readers share one rule: a key that is absent and a key of the wrong JSON type
// both read as nullopt, with no conversion and no error. The handlers then choose between a
// default through value_or and a rejection, so a page that sends "true" as a string gets the
// default, not true.
std::optional<std::string> str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Accepts whole and fractional JSON numbers alike and hands both back as double; callers that need
// pixels cut the fraction off with a cast, so 800.9 becomes 800.
std::optional<double> num_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<bool> bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A linear search that returns the first match, or null when no row has the name. The pointer
// refers into `rows`, so the array must outlive the result; the static tables below do.
template <typename Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, std::string_view name) {
  auto it = std::ranges::find(rows, name, &Row::name);
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

// The handlers behind the two row tables, kept in one struct so that a single friend declaration
// lets them reach the shell's private members. They call GTK directly and read windows_ without a
// lock, so they have to run on the GTK thread.
struct ShellCommands {
  // A command of the window group: the caller's window, or the one `label` names (absent when
  // there is none), and what it answers (null for an action).
  struct WindowCall {
    // These are references and raw pointers into the frame of window_command, valid for that one
    // call only. `target` can be null only for a row with needs_window false; the other handlers
    // dereference it unchecked.
    GtkShell& shell;
    Window* caller;
    Window* target;
    const Json& args;
  };
  using WindowHandler = Json (*)(WindowCall&);

  // Any other command: the row answers through `r` itself, at once or later.
  struct Call {
    // `name` is the full command name, used in messages. `r` is a reference to the dispatcher's
    // responder: a handler that answers later must move it into its own work, and nothing may
    // answer through `c.r` after that.
    GtkShell& shell;
    Window* caller;
    const std::string& name;
    const Json& args;
    CommandResponder& r;
  };
  using Handler = void (*)(Call&);

  static GtkWindow* window(WindowCall& c) { return GTK_WINDOW(c.target->win); }
  // Never below 1, because set_position divides by it.
  static int scale(WindowCall& c) { return std::max(1, gtk_widget_get_scale_factor(c.target->win)); }

  // The one handler that must not touch `c.target`: its row lets it run even when `label` names no
  // window. The labels come out in the sorted order of the windows_ map.
  static Json all_windows(WindowCall& c) {
    Json labels = Json::array();
    for (const auto& [l, w] : c.shell.windows_) labels.push_back(l);
    return labels;
  }
  static Json show(WindowCall& c) {
    gtk_widget_show(c.target->win);
    return nullptr;
  }
  // Only hides the widget; the window keeps its entry in windows_, so its label stays in use and
  // `show` can bring it back.
  static Json hide(WindowCall& c) {
    gtk_widget_hide(c.target->win);
    return nullptr;
  }
  // Goes through request_close by label, whereas `destroy` calls destroy_window on the target
  // directly.
  static Json close(WindowCall& c) {
    c.shell.request_close(c.target->label);
    return nullptr;
  }
  static Json destroy(WindowCall& c) {
    // The target is not to be used past this call, which is why the handler returns a plain null
    // and reads nothing more from it.
    c.shell.destroy_window(c.target);
    return nullptr;
  }
  static Json minimize(WindowCall& c) {
    gtk_window_iconify(window(c));
    return nullptr;
  }
  static Json maximize(WindowCall& c) {
    gtk_window_maximize(window(c));
    return nullptr;
  }
  static Json toggle_maximize(WindowCall& c) {
    // The state is read from GTK at the time of the call, not from a flag of the shell, so a
    // maximize done by the user or the window manager is taken into account.
    if (gtk_window_is_maximized(window(c))) {
      gtk_window_unmaximize(window(c));
    } else {
      gtk_window_maximize(window(c));
    }
    return nullptr;
  }
  // A gboolean is an int; the comparison turns it into a bool so that the page receives true or
  // false rather than a number.
  static Json is_maximized(WindowCall& c) { return gtk_window_is_maximized(window(c)) != FALSE; }
  static Json is_visible(WindowCall& c) { return gtk_widget_get_visible(c.target->win) != FALSE; }
  static Json set_focus(WindowCall& c) {
    // Presenting also shows a hidden window, so the page need not send `show` first.
    gtk_window_present(window(c));
    return nullptr;
  }
  static Json set_always_on_top(WindowCall& c) {
    // A missing or non-boolean `value` switches the setting off. The choice is also kept in the
    // Window, beside the hint given to GTK.
    c.target->keep_above = bool_arg(c.args, "value").value_or(false);
    gtk_window_set_keep_above(window(c), c.target->keep_above ? TRUE : FALSE);
    return nullptr;
  }
  static Json set_size(WindowCall& c) {
    // GTK refuses sizes that are not positive, hence the floor of 1. A missing side takes its
    // default, not the current size: {"width": 500} alone gives 500 by 600.
    const int width = std::max(1, static_cast<int>(num_arg(c.args, "width").value_or(800)));
    const int height = std::max(1, static_cast<int>(num_arg(c.args, "height").value_or(600)));
    // A window the user cannot resize keeps its requested size: that request is the size.
    if (!gtk_window_get_resizable(window(c))) gtk_widget_set_size_request(c.target->win, width, height);
    gtk_window_resize(window(c), width, height);
    return nullptr;
  }
  // Positions, outer sizes and monitors are in physical pixels; set_size is logical.
  static Json set_position(WindowCall& c) {
    // GTK moves windows in logical pixels, so the physical position is divided by the scale. The
    // integer division drops the remainder: at scale 2, x = 301 moves the window to 150, which
    // outer_position would report as 300.
    const int s = scale(c);
    gtk_window_move(window(c), static_cast<int>(num_arg(c.args, "x").value_or(0)) / s,
                    static_cast<int>(num_arg(c.args, "y").value_or(0)) / s);
    return nullptr;
  }
  static Json outer_position(WindowCall& c) {
    int x = 0, y = 0;
    const int s = scale(c);
    gtk_window_get_position(window(c), &x, &y);
    return Json{{"x", x * s}, {"y", y * s}};
  }
  // Answers GTK's logical size times the scale: 800 by 600 at scale 2 gives 1600 by 1200. A page
  // must divide by the scale factor before passing these numbers to set_size, or the window
  // doubles.
  static Json outer_size(WindowCall& c) {
    int width = 0, height = 0;
    const int s = scale(c);
    gtk_window_get_size(window(c), &width, &height);
    return Json{{"width", width * s}, {"height", height * s}};
  }
  // Shared by both monitor commands; a null monitor becomes a JSON null. Geometry and work area
  // are scaled by this monitor's own factor, not by that of the calling window: 1920 by 1080 at
  // scale 2 is reported as 3840 by 2160.
  static Json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) return nullptr;
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    auto rect = [scale](const GdkRectangle& g) {
      return Json{{"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
                  {"size", {{"width", g.width * scale}, {"height", g.height * scale}}}};
    };
    Json out = rect(geometry);
    out["workArea"] = rect(work);
    out["scaleFactor"] = scale;
    return out;
  }
  static Json current_monitor(WindowCall& c) {
    GdkWindow* gdk_window = gtk_widget_get_window(c.target->win);
    // A widget has no GdkWindow until it is realized, so a window not shown yet may have no
    // current monitor; the answer is then null.
    if (gdk_window == nullptr) return nullptr;
    return monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window));
  }
  static Json primary_monitor(WindowCall&) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor; the first one stands in for it. Null is answered only
    // when there is no monitor at all.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor_json(monitor);
  }
  static Json scale_factor(WindowCall& c) { return gtk_widget_get_scale_factor(c.target->win); }
  // Writes to `caller` and ignores `target`, yet a `label` that names no window still fails, since
  // the row keeps needs_window. A missing `value` gives the close back to the shell.
  static Json intercept_close(WindowCall& c) {
    // A page decides only its own window's close.
    c.caller->close_intercepted = bool_arg(c.args, "value").value_or(false);
    return nullptr;
  }
  static Json start_dragging(WindowCall& c) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    // A page command carries no GDK event to take the press position from, so the pointer is asked
    // for it. The coordinates are relative to the root window, as the move drag expects, and 1 is
    // the primary mouse button.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window(c), 1, x, y, GDK_CURRENT_TIME);
    return nullptr;
  }

  // Both names are checked before anything is sent, so a rejected call has emitted nothing. An
  // event without a payload is delivered with null. Without a target the label passed to
  // emit_filtered is nullopt, which is how `emit` differs from `emit_to`.
  static void emit_event(Call& c, bool to_one) {
    auto event = str_arg(c.args, "event");
    if (!event) return c.r.reject_text("missing required key event");
    const Json payload = c.args.contains("payload") ? c.args["payload"] : Json(nullptr);
    if (to_one) {
      auto target = str_arg(c.args, "target");
      if (!target) return c.r.reject_text("missing required key target");
      c.shell.emit_filtered(*target, *event, payload);
    } else {
      c.shell.emit_filtered(std::nullopt, *event, payload);
    }
    c.r.resolve(nullptr);
  }
  static void emit(Call& c) { emit_event(c, false); }
  static void emit_to(Call& c) { emit_event(c, true); }
  static void version(Call& c) { c.r.resolve(c.shell.options_.manifest.version_text); }
  static void product_name(Call& c) { c.r.resolve(c.shell.options_.manifest.product_name); }

  static void create_webview_window(Call& c) {
    const Json& args = c.args;
    // Options of any other type than object count as none, so every setting below falls back to
    // its default.
    const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
    auto label = str_arg(args, "label");
    auto url = str_arg(options, "url").value_or("index.html");
    // The label is the key of windows_, so it must be new; the lookup sees hidden windows too.
    if (!label || label->empty() || c.shell.find(*label) != nullptr)
      return c.r.reject_text("a window label is missing or in use");
    // Only our own page, by a relative address.
    if (url.find(':') != std::string::npos || url.starts_with("/") || url.starts_with("\\")) {
      // A colon is refused anywhere in the address, not only after a scheme: "index.html?t=1:2" is
      // rejected as well, while "index.html?t=1" passes.
      return c.r.reject_text("window address must be a page of the application");
    }
    WindowConfig config;
    config.label = *label;
    config.url = url;
    config.title = str_arg(options, "title").value_or(c.shell.options_.manifest.product_name);
    config.width = static_cast<int>(num_arg(options, "width").value_or(800));
    config.height = static_cast<int>(num_arg(options, "height").value_or(600));
    // The minimum size applies only when both sides are given; one alone is ignored.
    if (auto mw = num_arg(options, "minWidth"), mh = num_arg(options, "minHeight"); mw && mh) {
      config.min_size = std::pair{static_cast<int>(*mw), static_cast<int>(*mh)};
    }
    config.center = bool_arg(options, "center").value_or(false);
    config.decorations = bool_arg(options, "decorations").value_or(true);
    config.resizable = bool_arg(options, "resizable").value_or(true);
    config.visible = bool_arg(options, "visible").value_or(true);
    // Under WebDriver every window belongs to the driver's session, so a test can switch to it.
    c.shell.create_window(config, c.shell.under_automation());
    c.r.resolve(nullptr);
  }
  static void toggle_devtools(Call& c) {
    if (!c.shell.options_.manifest.developer_build)
      return c.r.reject_text("developer tools are not available in this build");
    // Opens the inspector of the calling window's own page; a `label` argument has no effect here.
    webkit_web_inspector_show(webkit_web_view_get_inspector(c.caller->view));
    c.r.resolve(nullptr);
  }

  // Reads nothing from disk and answers the same 0 as store_reload does after a successful read.
  static void store_load(Call& c) { c.r.resolve(0); }
  static void store_reload(Call& c) {
    auto loaded = c.shell.settings_.load();
    if (!loaded) return c.r.reject_text(loaded.error());
    c.r.resolve(0);
  }
  static void store_get(Call& c) {
    auto key = str_arg(c.args, "key");
    if (!key) return c.r.reject_text("missing required key key");
    auto v = c.shell.settings_.get(*key);
    // The answer is a pair of the value and whether there is one. The flag is worked out from the
    // value, so a key that holds null looks the same as a missing key: [null, false].
    c.r.resolve(Json::array({v, !v.is_null()}));
  }
  static void store_set(Call& c) {
    auto key = str_arg(c.args, "key");
    if (!key) return c.r.reject_text("missing required key key");
    // This handler does not call save(); store_save is the command that does. A call without
    // `value` sets null, which store_get then reports as no value.
    c.shell.settings_.set(*key, c.args.contains("value") ? c.args["value"] : Json(nullptr));
    c.r.resolve(nullptr);
  }
  static void store_delete(Call& c) {
    auto key = str_arg(c.args, "key");
    if (!key) return c.r.reject_text("missing required key key");
    c.r.resolve(c.shell.settings_.erase(*key));
  }
  static void store_save(Call& c) {
    auto saved = c.shell.settings_.save();
    if (!saved) return c.r.reject_text(saved.error());
    c.r.resolve(nullptr);
  }

  static void open_url(Call& c) {
    auto url = str_arg(c.args, "url");
    // The manifest's permissions decide which addresses may be opened. A missing url is refused
    // with the same message, ending in nothing.
    if (!url || !c.shell.options_.manifest.permissions.opener_url_allowed(*url)) {
      return c.r.reject_text("Not allowed to open url " + url.value_or(""));
    }
    // open_uri takes over the responder and gives the answer, so nothing here may resolve or
    // reject after the move.
    c.shell.open_uri(*url, std::move(c.r));
  }
  static void open_path(Call& c) {
    auto path = str_arg(c.args, "path");
    std::error_code ec;
    // The order matters: the path must be present and not empty before its first character is
    // read. Only an absolute path to an existing directory passes, files do not. With `ec` given,
    // a path that cannot be examined counts as no directory instead of throwing.
    if (!path || path->empty() || (*path)[0] != '/' || !std::filesystem::is_directory(*path, ec)) {
      return c.r.reject_text("Not allowed to open path " + path.value_or(""));
    }
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    if (uri == nullptr) return c.r.reject_text("Not allowed to open path " + *path);
    std::string u = uri;
    g_free(uri);
    c.shell.open_uri(u, std::move(c.r));
  }
  // Answers the chosen path, or null when the user cancels; cancelling is not an error. A
  // choose_folder function in the options' seams replaces the GTK dialog entirely.
  static void choose_folder(Call& c) {
    const std::string title = str_arg(c.args, "title").value_or("选择文件夹");
    std::optional<std::string> chosen;
    if (c.shell.options_.seams.choose_folder) {
      chosen = c.shell.options_.seams.choose_folder(title);
    } else {
      GtkFileChooserNative* fc = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(c.caller->win),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      // Blocks this handler in a nested main loop until the dialog is answered, so other GTK
      // callbacks, further page commands among them, can run in the meantime.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
        // The file name can be null even after an accept, when the choice has no local path;
        // `chosen` then stays empty and the page gets null.
        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(fc))) {
          chosen = f;
          g_free(f);
        }
      }
      // A native dialog is not a widget owned by GTK's list of toplevels; this reference is ours
      // to drop.
      g_object_unref(fc);
    }
    c.r.resolve(chosen ? Json(*chosen) : Json(nullptr));
  }

  // The updater when this build has one and it is on; otherwise the call is answered here.
  static Updater* updater(Call& c) {
    // A null result means that the call has already been rejected here, so callers must return
    // without touching the responder.
    Updater* updater = c.shell.options_.updater.get();
    if (updater == nullptr) {
      c.r.reject_text("command " + c.name + " is not available");
      return nullptr;
    }
    if (!updater->enabled()) {
      c.r.reject_text("自动更新未启用");
      return nullptr;
    }
    return updater;
  }
  static void update_check(Call& c) {
    Updater* updater = ShellCommands::updater(c);
    if (updater == nullptr) return;
    // The check outlives this call, so the coroutine owns the responder and keeps nothing of `c`,
    // whose references end with the dispatcher's frame.
    support::spawn_detached(
        c.shell.options_.runtime->executor(), [updater, r = std::move(c.r)]() mutable -> support::Awaitable<void> {
          auto found = co_await updater->check();
          // Two levels of result: a failed check is rejected with its message, a successful check
          // that found no update resolves to null, and only a found update gives an object.
          if (!found) {
            r.reject_text(found.error().message);
          } else if (!*found) {
            r.resolve(nullptr);
          } else {
            // Notes go to the page as text; it never renders them as markup.
            r.resolve(Json{{"version", (*found)->version}, {"body", (*found)->notes}, {"rawJson", (*found)->raw}});
          }
        });
  }
  static void update_download(Call& c) {
    Updater* updater = ShellCommands::updater(c);
    if (updater == nullptr) return;
    const std::string progress_event = str_arg(c.args, "progressEvent").value_or("app://update-progress");
    // The label is copied, not the Window pointer, because the window can be closed while the
    // download runs. The event name is copied for the same reason: `c.args` does not last that
    // long.
    const std::string label = c.caller->label;
    GtkShell* shell = &c.shell;
    support::spawn_detached(
        shell->options_.runtime->executor(),
        [shell, updater, progress_event, label, r = std::move(c.r)]() mutable -> support::Awaitable<void> {
          // Capturing by reference is fine here: the captured values live in the coroutine, which
          // stays suspended at this co_await until the download is done.
          auto done = co_await updater->download([&](const DownloadProgress& p) {
            Json e;
            if (p.kind == DownloadProgress::Kind::Started) {
              // The length is null when the download does not announce one, so the page must be
              // able to show progress without a total.
              e = {{"event", "Started"},
                   {"data", {{"contentLength", p.content_length ? Json(*p.content_length) : Json(nullptr)}}}};
            } else if (p.kind == DownloadProgress::Kind::Progress) {
              // Carries the size of this chunk, not a running total; the page adds them up. Chunks
              // of 100 and 50 arrive as 100 and 50, not 100 and 150.
              e = {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
            } else {
              e = {{"event", "Finished"}};
            }
            shell->emit_to(label, progress_event, e);
          });
          if (done) {
            r.resolve(nullptr);
          } else {
            r.reject_text(done.error().message);
          }
        });
  }
  // Unlike the check and the download, this answers before it returns. It asks for no restart
  // itself; the page sends `process|restart` for that.
  static void update_install(Call& c) {
    Updater* updater = ShellCommands::updater(c);
    if (updater == nullptr) return;
    auto installed = updater->install();
    if (!installed) return c.r.reject_text(installed.error().message);
    c.r.resolve(nullptr);
  }

  static void restart(Call& c) {
    // Answered before the exit is asked for, so that the page's call is settled while its window
    // still exists.
    c.r.resolve(nullptr);
    const auto& updater = c.shell.options_.updater;
    // Takes the updater's executable even when updates are switched off, since only its presence
    // is tested. Without an updater, /proc/self/exe stands for the binary of the process that
    // opens it.
    const std::string exe = updater ? updater->executable().string() : std::string("/proc/self/exe");
    // The new process starts after the shutdown, once this one has released its single-instance lock.
    c.shell.restart_ = exe;
    // Must follow the assignment to restart_, so that whoever reads restart_executable() once the
    // exit is asked for finds the path.
    c.shell.request_exit(0);
  }
};

namespace {

// needs_window is true by default, so a new row is protected from a null target unless it opts
// out. Opting out is right only for a handler that never reads `c.target`.
struct WindowRow {
  std::string_view name;
  ShellCommands::WindowHandler handler;
  bool needs_window = true;
};

using S = ShellCommands;

// A handler can be reached only through a row here. Two names share toggle_maximize, and
// primary_monitor keeps the window check although it does not use the window.
constexpr std::array kWindowRows{
    WindowRow{"get_all_windows", &S::all_windows, false},
    WindowRow{"show", &S::show},
    WindowRow{"hide", &S::hide},
    WindowRow{"close", &S::close},
    WindowRow{"destroy", &S::destroy},
    WindowRow{"minimize", &S::minimize},
    WindowRow{"maximize", &S::maximize},
    WindowRow{"toggle_maximize", &S::toggle_maximize},
    WindowRow{"internal_toggle_maximize", &S::toggle_maximize},
    WindowRow{"is_maximized", &S::is_maximized},
    WindowRow{"is_visible", &S::is_visible},
    WindowRow{"set_focus", &S::set_focus},
    WindowRow{"set_always_on_top", &S::set_always_on_top},
    WindowRow{"set_size", &S::set_size},
    WindowRow{"set_position", &S::set_position},
    WindowRow{"outer_position", &S::outer_position},
    WindowRow{"outer_size", &S::outer_size},
    WindowRow{"current_monitor", &S::current_monitor},
    WindowRow{"primary_monitor", &S::primary_monitor},
    WindowRow{"scale_factor", &S::scale_factor},
    WindowRow{"intercept_close", &S::intercept_close},
    WindowRow{"start_dragging", &S::start_dragging},
};

// By "GROUP|COMMAND"; the window group has its own rows above.
struct ShellRow {
  // The name holds group and command joined by the bar, without the prefix, exactly as
  // run_shell_command builds its lookup key.
  std::string_view name;
  ShellCommands::Handler handler;
};

// The first row with a matching name wins, so names must be unique. `dialog|open` always chooses a
// folder, whatever else the page asks for in its arguments.
constexpr std::array kShellRows{
    ShellRow{"event|emit", &S::emit},
    ShellRow{"event|emit_to", &S::emit_to},
    ShellRow{"app|version", &S::version},
    ShellRow{"app|name", &S::product_name},
    ShellRow{"webview|create_webview_window", &S::create_webview_window},
    ShellRow{"webview|internal_toggle_devtools", &S::toggle_devtools},
    ShellRow{"store|load", &S::store_load},
    ShellRow{"store|reload", &S::store_reload},
    ShellRow{"store|get", &S::store_get},
    ShellRow{"store|set", &S::store_set},
    ShellRow{"store|delete", &S::store_delete},
    ShellRow{"store|save", &S::store_save},
    ShellRow{"opener|open_url", &S::open_url},
    ShellRow{"opener|open_path", &S::open_path},
    ShellRow{"dialog|open", &S::choose_folder},
    ShellRow{"updater|check", &S::update_check},
    ShellRow{"updater|download", &S::update_download},
    ShellRow{"updater|install", &S::update_install},
    ShellRow{"process|restart", &S::restart},
};

}  // namespace

// Finds the row and the target, runs the handler and resolves with what it returns; a handler of
// this group therefore cannot reject or answer later.
void GtkShell::window_command(Window* caller, const std::string& command, const Json& args, CommandResponder& r) {
  Window* target = caller;
  // A `label` that is not a string is ignored and the command acts on the caller; a string that
  // matches no window leaves the target null instead of falling back to the caller.
  if (auto label = str_arg(args, "label")) target = find(*label);
  const WindowRow* row = find_row(kWindowRows, command);
  // The window is checked before the command name, so an unknown command with an unknown label is
  // reported as "window not found". A row that needs no window skips both checks.
  if (row == nullptr || row->needs_window) {
    if (target == nullptr) return r.reject_text("window not found");
    if (row == nullptr) return r.reject_text("command plugin:window|" + command + " is not available");
  }
  ShellCommands::WindowCall call{*this, caller, target, args};
  r.resolve(row->handler(call));
}

// Splits the name, tries the window group, then the other rows, and last the answers for a group
// as a whole. The name must start with the prefix, since the text is cut at its length unchecked.
void GtkShell::run_shell_command(Window* w, const std::string& name, const Json& args, CommandResponder r) {
  const auto bar = name.find('|');
  // `bar` counts from the start of the whole name, so the prefix length is taken off to get the
  // group's length: in "plugin:store|get" the bar is at 12, the prefix is 7 long, and the 5
  // characters left are "store".
  const std::string group = name.substr(kShellCommandPrefix.size(), bar - kShellCommandPrefix.size());
  const std::string command = name.substr(bar + 1);
  if (group == "window") return window_command(w, command, args, r);
  ShellCommands::Call call{*this, w, name, args, r};
  if (const ShellRow* row = find_row(kShellRows, group + "|" + command)) return row->handler(call);
  if (group == "event") return r.resolve(nullptr);  // listeners live in the page's bridge object
  // Reached only by updater commands without a row. If the updater is absent or off, updater() has
  // already rejected the call and a second answer must not follow; otherwise the general rejection
  // below applies.
  if (group == "updater" && ShellCommands::updater(call) == nullptr) return;  // answered there
  r.reject_text("command " + name + " is not available");
}

}  // namespace velmar::shell::gtk
