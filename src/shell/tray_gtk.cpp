/*
 * Puts a menu and an icon in the notification area and lets other code change them later.
 * create_tray turns the entries of tray_menu_entries() into GTK items, decodes the PNG, has
 * write_icon store it as a file and gives AppIndicator that folder and the icon's name. A click
 * travels from an item's activate signal through the shared ClickTarget to the caller's callback.
 * Changes of text go the other way, through the TrayItem wrappers installed in the handles, which
 * hold references of their own beside those of the returned AppTray.
 */
#include "shell/tray_gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace orvel::shell {

namespace {

// Holds its own reference on the widget, so the pointer stays valid even after the menu has let go
// of the item. As with other GTK calls, the setters belong on the main thread.
class GtkTrayItem : public commands::TrayItem {
public:
    explicit GtkTrayItem(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref(item))) {}
    ~GtkTrayItem() override { g_object_unref(item_); }
    Status set_text(std::string_view text) override {
        if (!GTK_IS_MENU_ITEM(item_)) return Error("menu item is gone");
        // GTK wants a null-terminated string, which a string_view does not promise, hence the
        // copy.
        gtk_menu_item_set_label(GTK_MENU_ITEM(item_), std::string(text).c_str());
        return {};
    }
    Status set_enabled(bool enabled) override {
        if (!GTK_IS_WIDGET(item_)) return Error("menu item is gone");
        gtk_widget_set_sensitive(item_, enabled);
        return {};
    }

private:
    GtkWidget* item_;
};

// The icon's tooltip: the indicator's title, which notification areas show on hover.
class IndicatorTitle : public commands::TrayItem {
public:
    explicit IndicatorTitle(AppIndicator* indicator) : indicator_(APP_INDICATOR(g_object_ref(indicator))) {}
    ~IndicatorTitle() override { g_object_unref(indicator_); }
    Status set_text(std::string_view text) override {
        app_indicator_set_title(indicator_, std::string(text).c_str());
        return {};
    }
    // A title has no disabled state, so the call succeeds and changes nothing.
    Status set_enabled(bool) override { return {}; }

private:
    AppIndicator* indicator_;
};

// Lives on the heap because the menu items keep its address as their signal data; create_tray
// makes it and AppTray takes it over.
struct ClickTarget {
    TrayClick on_click;
};

class AppTray : public Tray {
public:
    AppTray(GtkWidget* menu, AppIndicator* indicator, ClickTarget* target)
        : menu_(menu), indicator_(indicator), target_(target) {}
    ~AppTray() override {
        g_object_unref(indicator_);
        g_object_unref(menu_);
        delete target_;
    }
    void* gtk_menu() const override { return menu_; }
    std::string tooltip() const override {
        // The string belongs to the indicator and may be null, so the caller gets a copy.
        const char* title = app_indicator_get_title(indicator_);
        return title ? title : "";
    }

private:
    GtkWidget* menu_;
    AppIndicator* indicator_;
    ClickTarget* target_;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvel-item-id"));
    log::debug(log::target::shell, "tray menu item {} clicked", id ? id : "(none)");
    // Calling an empty std::function would throw, so it is tested first. The id handed on points
    // into the item's own data: a callback that needs it later must copy it.
    if (target->on_click && id) target->on_click(id);
}

// AppIndicator takes icons by name from a theme folder; the decoded image is written there once
// per start (atomically, so two running instances never see half a file).
Result<std::string> write_icon(GdkPixbuf* pixbuf) {
    std::string dir = std::string(g_get_user_runtime_dir()) + "/orvelstream";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return Error("tray icon folder: " + Error::last_os().full_text());
    const std::string name(commands::kTrayIconId);
    // The process id keeps two instances from writing the same temporary file. It lies in the same
    // folder as the final one because a rename is atomic only within one file system.
    const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + ".png";
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &err, nullptr)) {
        Error e(std::string("tray icon: ") + err->message);
        g_error_free(err);
        return e;
    }
    const std::string final_path = dir + "/" + name + ".png";
    if (g_rename(tmp.c_str(), final_path.c_str()) != 0) {
        g_unlink(tmp.c_str());
        return Error("tray icon: " + Error::last_os().full_text());
    }
    // The folder is returned, not the file: AppIndicator finds the image by its name without
    // ".png".
    return dir;
}

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(commands::TrayHandles& handles, std::span<const uint8_t> png,
                                          TrayClick on_click) {
    auto* target = new ClickTarget{std::move(on_click)};

    // 1. The items, 2. the menu in table order.
    GtkWidget* menu = gtk_menu_new();
    // A new GTK widget has a floating reference; sinking it makes the menu ours, so that each
    // error return and ~AppTray can release it.
    g_object_ref_sink(menu);
    GtkWidget* status = nullptr;
    GtkWidget* start = nullptr;
    GtkWidget* stop = nullptr;
    for (const auto& entry : commands::tray_menu_entries()) {
        GtkWidget* item;
        if (entry.separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            // The item owns this copy of the id and releases it with g_free. Separators get
            // neither an id nor a click handler.
            g_object_set_data_full(G_OBJECT(item), "orvel-item-id", g_strdup(std::string(entry.id).c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), target);
            // The table must hold these three ids, since the handles are built from the widgets
            // noted here.
            if (entry.id == commands::kTrayStatusId) status = item;
            if (entry.id == commands::kTrayStartId) start = item;
            if (entry.id == commands::kTrayStopId) stop = item;
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }

    // 3. The image.
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Empty data skips the write and leaves err null, which gives the text "no image in the data"
    // below. A loader must be closed before it is released, even after a failure; that close gets
    // no error pointer, so err keeps the reason of the failed write.
    bool decoded = !png.empty() && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err);
    if (decoded)
        decoded = gdk_pixbuf_loader_close(loader, &err);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf is borrowed from the loader, which therefore is released only after write_icon
    // has used it.
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
        Error e(std::string(commands::kTrayImageName) + ": " + (err ? err->message : "no image in the data"));
        g_clear_error(&err);
        g_object_unref(loader);
        g_object_unref(menu);
        delete target;
        return e;
    }
    auto icon_dir = write_icon(pixbuf);
    g_object_unref(loader);
    if (!icon_dir) {
        g_object_unref(menu);
        delete target;
        return icon_dir.error();
    }

    // 4. The icon with its menu; AppIndicator opens the menu on a left click as on a right one.
    const std::string id(commands::kTrayIconId);
    AppIndicator* indicator = app_indicator_new_with_path(id.c_str(), id.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
    // The last step that can return an error. The handles are installed after it, so a failed call
    // leaves them as they were.
    if (!indicator) {
        g_object_unref(menu);
        delete target;
        return Error("tray icon could not be created");
    }
    app_indicator_set_title(indicator, commands::tray_tooltip("").c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // An indicator starts out passive, which means hidden; it is shown only now that its title and
    // menu are set.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    // 5. The handles.
    handles.install({std::make_shared<GtkTrayItem>(status), std::make_shared<GtkTrayItem>(start),
                     std::make_shared<GtkTrayItem>(stop), std::make_shared<IndicatorTitle>(indicator)});
    return std::unique_ptr<Tray>(new AppTray(menu, indicator, target));
}

}  // namespace orvel::shell
