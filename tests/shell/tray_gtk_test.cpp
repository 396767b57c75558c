// The real GTK tray menu in a real X server: items, texts and flags as built, updates through the
// handles, clicks reaching the handler, and the decoder's error for a bad image.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/embedded.h"
#include "shell/tray_gtk.h"
#include "support/desktop.h"

namespace orvel::shell {
namespace {

// One menu item as plain data. The defaulted comparison lets a test compare a whole menu, order
// included, in one step.
struct MenuRow {
    bool separator;
    std::string text;
    bool enabled;
    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

// Reads the live widgets on each call, so a later call shows what an update through the handles
// changed.
std::vector<MenuRow> read_menu(GtkWidget* menu) {
    std::vector<MenuRow> rows;
    // The list is new but the widgets in it still belong to the menu, so only the list is freed
    // below.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) {
        GtkWidget* item = GTK_WIDGET(l->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            // Separators get fixed text and state, whatever the widget holds, so expected rows can
            // be written the same way.
            rows.push_back({true, "", true});
        } else {
            rows.push_back({false, gtk_menu_item_get_label(GTK_MENU_ITEM(item)), gtk_widget_get_sensitive(item) != 0});
        }
    }
    g_list_free(children);
    return rows;
}

class TrayGtk : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The display must be exported before GTK is
    // initialised, because GTK picks its X server from the environment at that point.
    static void SetUpTestSuite() {
        auto display = testing::VirtualDisplay::start(800, 600);
        ASSERT_TRUE(display.ok()) << display.error().full_text();
        // Released from its owner, so no destructor stops the server while GTK is still connected
        // to it.
        display_ = display.value().release();
        display_->export_env();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static testing::VirtualDisplay* display_;
};
testing::VirtualDisplay* TrayGtk::display_ = nullptr;

TEST_F(TrayGtk, BadImageFailsWithTheDecodersMessage) {
    commands::TrayHandles handles;
    const uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    auto tray = create_tray(handles, garbage, {});
    ASSERT_FALSE(tray.ok());
    const std::string text = tray.error().full_text();
    // A search from the end limited to position 0 is a starts-with test; the next check asks for
    // some text from the decoder after that prefix.
    EXPECT_EQ(text.rfind("tray.png: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("tray.png: ").size());
    // The handles still answer as if no tray had been made, so a failed create_tray leaves them
    // untouched.
    auto r = handles.set_streaming("live");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "tray not initialized") << "nothing was installed";

    auto empty = create_tray(handles, {}, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().full_text().rfind("tray.png: ", 0), 0u);
}

TEST_F(TrayGtk, MenuFollowsTheStreamPhaseAndReportsClicks) {
    commands::TrayHandles handles;
    // Declared before the tray, whose handler refers to it, and therefore destroyed after it. The
    // id arrives as a view and is copied.
    std::vector<std::string> clicks;
    auto png = find_embedded(shell_assets, "tray.png");
    ASSERT_TRUE(png.has_value());
    auto tray = create_tray(handles, *png, [&](std::string_view id) { clicks.emplace_back(id); });
    ASSERT_TRUE(tray.ok()) << tray.error().full_text();
    GtkWidget* menu = GTK_WIDGET(tray.value()->gtk_menu());

    const std::string dot = "\xE2\x97\x8F ";
    const std::string ellipsis = "\xE2\x80\xA6";
    // The status line is never clickable, and only the Start and Stop items change with the phase:
    // "live" gives start false and stop true.
    auto rows = [&](const std::string& status, bool start, bool stop) {
        return std::vector<MenuRow>{{false, status, false},           {true, "", true},
                                    {false, "Show Window", true},     {false, "Start streaming", start},
                                    {false, "Stop streaming", stop},  {true, "", true},
                                    {false, "Quit OrvelStream", true}};
    };
    EXPECT_EQ(read_menu(menu), rows("Idle", true, false)) << "right after start";

    // The rows run in order on one tray. "LIVE" comes after "error", so its Idle menu shows that
    // an unknown state falls back to idle rather than keeping the previous one.
    const struct {
        std::string state;
        std::vector<MenuRow> expected;
    } cases[] = {
        {"starting", rows(dot + "Starting" + ellipsis, false, true)},
        {"live", rows(dot + "Live", false, true)},
        {"stopping", rows(dot + "Stopping" + ellipsis, false, false)},
        {"error", rows(dot + "Error", true, false)},
        {"LIVE", rows("Idle", true, false)},
        {"idle", rows("Idle", true, false)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(handles.set_streaming(c.state).ok());
        EXPECT_EQ(read_menu(menu), c.expected) << c.state;
    }

    // Every item reports its id when activated; separators report nothing.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    // Activation emits the signal directly, so the greyed status and Stop items report as well,
    // although the menu is in its idle state here.
    for (GList* l = children; l; l = l->next) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    g_list_free(children);
    EXPECT_EQ(clicks, (std::vector<std::string>{"tray_status", "tray_show", "tray_start", "tray_stop", "tray_quit"}));

    // The tooltip names the host a stream goes to, and no more once it stops.
    EXPECT_EQ(tray.value()->tooltip(), "OrvelStream");
    handles.set_stream_host("whip.example.org");
    EXPECT_EQ(tray.value()->tooltip(), "OrvelStream: streaming to whip.example.org");
    // An empty host clears the destination from the tooltip.
    handles.set_stream_host("");
    EXPECT_EQ(tray.value()->tooltip(), "OrvelStream");
}

}  // namespace
}  // namespace orvel::shell
