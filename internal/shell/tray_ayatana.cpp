// The tray icon over libayatana-appindicator3 (StatusNotifierItem, with GTK's status icon as
// the library's own fallback). Everything here runs on the window thread.
//
// The indicator protocol has no click of its own: a left click opens the menu on most
// desktops, and the middle click runs the first item (which the controller makes "open the
// window"). Item tooltips are kept on the menu widgets, where the desktop may or may not show
// them; the icon's tooltip is the indicator's title.
#include "internal/shell/native.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vb::shell {

namespace {

// Each icon file gets a new name: indicator hosts cache icons by name.
std::string WriteIcon(const std::string& dir, const std::vector<uint8_t>& png, int n) {
  std::string name = "vorna-tray-" + std::to_string(n);
  std::ofstream f(dir + "/" + name + ".png", std::ios::binary);
  f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return f ? name : "";
}

}  // namespace

struct NativeTray::Impl {
  AppIndicator* ind = nullptr;
  std::map<std::string, GtkWidget*> byId;  // items of the current menu
  std::string iconDir;
  core::Logger log;

  void Build(std::vector<TrayMenuItem> items) {
    byId.clear();
    // The middle-click target belongs to the old menu, which goes away below.
    app_indicator_set_secondary_activate_target(ind, nullptr);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (auto& it : items) {
      GtkWidget* w = nullptr;
      if (it.Separator) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(it.Label.c_str());
        gtk_widget_set_sensitive(w, it.Enabled ? TRUE : FALSE);
        if (!it.Tooltip.empty()) gtk_widget_set_tooltip_text(w, it.Tooltip.c_str());
        if (it.OnClick) {
          // The callback lives as long as its menu item.
          g_signal_connect_data(
              w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                (*static_cast<std::function<void()>*>(p))();
              }),
              new std::function<void()>(std::move(it.OnClick)),
              [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
              GConnectFlags(0));
        }
        if (!it.ID.empty()) byId[it.ID] = w;
        if (!first) first = w;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    if (first) app_indicator_set_secondary_activate_target(ind, first);
  }

  ~Impl() {
    if (ind) {
      app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(ind);
    }
    if (!iconDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(iconDir, ec);
    }
  }
};

core::Result<std::unique_ptr<NativeTray>> NativeTray::Open(const std::vector<uint8_t>& iconPNG,
                                                           const std::string& tooltip,
                                                           std::vector<TrayMenuItem> items,
                                                           core::Logger log) {
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);
  std::string iconName = "network-transmit-receive";  // a themed stand-in when we have none
  if (!iconPNG.empty()) {
    // The indicator takes icons by file, from a folder of our own.
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(rt && *rt == '/' ? rt : "/tmp") + "/vorna-tray-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return core::Fail(core::Errorf("значок в трее: не удалось создать папку для значка"));
    }
    impl->iconDir = tmpl;
    iconName = WriteIcon(impl->iconDir, iconPNG, 1);
    if (iconName.empty())
      return core::Fail(core::Errorf("значок в трее: не удалось записать значок"));
  }
  impl->ind =
      app_indicator_new("vorna-boost", iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->ind) return core::Fail(core::Errorf("значок в трее недоступен"));
  if (!impl->iconDir.empty()) {
    app_indicator_set_icon_theme_path(impl->ind, impl->iconDir.c_str());
    app_indicator_set_icon_full(impl->ind, iconName.c_str(), tooltip.c_str());
  }
  app_indicator_set_title(impl->ind, tooltip.c_str());
  impl->Build(std::move(items));
  app_indicator_set_status(impl->ind, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<NativeTray>(new NativeTray(std::move(impl)));
}

NativeTray::NativeTray(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
NativeTray::~NativeTray() = default;

void NativeTray::SetTooltip(const std::string& t) {
  app_indicator_set_title(impl_->ind, t.c_str());
}

void NativeTray::SetItems(std::vector<TrayMenuItem> items) { impl_->Build(std::move(items)); }

void NativeTray::UpdateItem(const std::string& id, const std::string& label, bool enabled,
                            const std::string& tooltip) {
  auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  gtk_widget_set_tooltip_text(it->second, tooltip.empty() ? nullptr : tooltip.c_str());
}

std::string NativeTray::IconFile() const {
  const char* dir = app_indicator_get_icon_theme_path(impl_->ind);
  const char* name = app_indicator_get_icon(impl_->ind);
  if (!dir || !name) return "";
  // Resolved the way a tray host resolves it: the name looked up in an icon theme that also
  // searches the indicator's folder.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_search_path(theme, &dir, 1);
  std::string file;
  if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, 64, GtkIconLookupFlags(0))) {
    if (const char* f = gtk_icon_info_get_filename(info)) file = f;
    g_object_unref(info);
  }
  g_object_unref(theme);
  return file;
}

}  // namespace vb::shell
