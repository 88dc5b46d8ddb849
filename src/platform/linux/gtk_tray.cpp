// The tray through ayatana-appindicator (StatusNotifier on the session bus); its menu is a GTK
// menu exported over D-Bus. The icon file is written to a private folder, as the indicator
// names icons by path.

#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmar::platform {
namespace {

// Owns the indicator, the icon folder and the spec. The spec has to stay here as long as the menu
// can fire, because the activate handlers reach on_menu_event through a pointer to this object.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(TraySpec spec, std::filesystem::path icon_dir) : spec_(std::move(spec)), icon_dir_(std::move(icon_dir)) {}
  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
  std::vector<std::string> menu_ids() const override {
    std::vector<std::string> out;
    for (const auto& item : spec_.items) out.push_back(item.id);
    return out;
  }

  TraySpec spec_;
  std::filesystem::path icon_dir_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySpec spec) {
  // The decoded picture is dropped again: this only proves that the bytes are a PNG GdkPixbuf can
  // read, before anything is written to disk.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool decoded = loader != nullptr &&
                       gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec.image_png.data()),
                                               spec.image_png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (loader != nullptr) {
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!decoded) return std::unexpected(std::string("托盘图标无法解码"));

  // mkdtemp replaces the XXXXXX in place, so dir holds the real folder name afterwards; the folder
  // is made with mode 0700.
  std::string dir = (std::filesystem::temp_directory_path() / "velmar-tray-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(std::string("托盘图标无法保存"));
  const auto icon_path = std::filesystem::path(dir) / "velmar-tray.png";
  {
    // The inner block closes the stream, so the bytes have left its buffer before the indicator is
    // given the path.
    std::ofstream out(icon_path, std::ios::binary);
    out.write(spec.image_png.data(), static_cast<std::streamsize>(spec.image_png.size()));
    if (!out) return std::unexpected(std::string("托盘图标无法保存"));
  }
  // From here the tray owns the folder, so the failure return below removes it through the
  // destructor. spec is moed from; later code reads tray->spec_.
  auto tray = std::make_unique<IndicatorTray>(std::move(spec), dir);
  tray->indicator_ = app_indicator_new(tray->spec_.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return std::unexpected(std::string("系统托盘创建失败"));
  app_indicator_set_title(tray->indicator_, tray->spec_.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray->spec_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "velmar-id", g_strdup(item.id.c_str()), g_free);
    // The handler keeps the raw tray pointer. It stays good after the return, since converting the
    // unique_ptr does not move the object.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<IndicatorTray*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velmar-id"));
                       if (self->spec_.on_menu_event && id != nullptr) self->spec_.on_menu_event(id);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
  // A new indicator is passive, which hides it; it is made active only once its menu is set.
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace velmar::platform
