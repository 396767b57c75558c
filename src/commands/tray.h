// The notification-area menu as the program sees it: its entries, the status rows it shows for
// each stream phase, the live item handles behind their lock, and what a menu click does. The
// platform's icon and menu widgets live in the shell, behind TrayItem and TrayActions.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/error.h"
#include "core/events.h"
#include "core/poisonable_mutex.h"

namespace orvel::commands {

inline constexpr std::string_view kTrayIconId = "orvelstream-tray";
inline constexpr std::string_view kTrayTooltip = "OrvelStream";
inline constexpr std::string_view kTrayImageName = "tray.png";

inline constexpr std::string_view kTrayStatusId = "tray_status";
inline constexpr std::string_view kTrayShowId = "tray_show";
inline constexpr std::string_view kTrayStartId = "tray_start";
inline constexpr std::string_view kTrayStopId = "tray_stop";
inline constexpr std::string_view kTrayQuitId = "tray_quit";

inline constexpr std::string_view kTrayStartEvent = "tray://start";
inline constexpr std::string_view kTrayStopEvent = "tray://stop";

struct TrayMenuEntry {
    bool separator;
    std::string_view id;
    std::string_view text;
    bool enabled;
};

// The menu top to bottom.
std::span<const TrayMenuEntry> tray_menu_entries();

// What the status line and the two stream items show in one stream phase.
struct TrayRow {
    std::string_view status;
    bool start_enabled;
    bool stop_enabled;
    friend bool operator==(const TrayRow&, const TrayRow&) = default;
};

// Exact, case-sensitive match of the page's phase names; anything else is the idle row.
TrayRow tray_row_for_state(std::string_view state);

// The icon's tooltip: the product's name, and while a stream runs the host it goes to
// ("OrvelStream: streaming to whip.example.org"). `host` is empty when none runs.
std::string tray_tooltip(std::string_view host);

// One live menu item. Updates are best effort: a failing one is ignored by the caller.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual Status set_text(std::string_view text) = 0;
    virtual Status set_enabled(bool enabled) = 0;
};

struct TrayItems {
    std::shared_ptr<TrayItem> status;
    std::shared_ptr<TrayItem> start;
    std::shared_ptr<TrayItem> stop;
    std::shared_ptr<TrayItem> tooltip;  // the icon itself: only its text is set
};

// The status, Start and Stop items behind one lock; empty until the tray has been created.
class TrayHandles {
public:
    void install(TrayItems items);

    // The `set_tray_streaming` command: null, or "tray not initialized" / the poisoned-lock text.
    Result<nlohmann::json> set_streaming(std::string_view state);
    // Names the host a stream goes to in the tooltip ("" once none runs). Best effort, main thread.
    void set_stream_host(std::string_view host);

    // Runs `fn` with the lock held; lets tests reproduce a holder that fails inside.
    template <class Fn>
    void with_lock_for_test(Fn&& fn) {
        auto guard = mutex_.lock();
        fn();
    }

private:
    PoisonableMutex mutex_;
    std::optional<TrayItems> items_;
};

// What a menu click may ask of the shell.
class TrayActions {
public:
    virtual ~TrayActions() = default;
    // Look up window `main`; if present make it visible, restore it and focus it, each failure ignored.
    virtual void show_main_window() = 0;
    // End the program with this exit code.
    virtual void exit_app(int code) = 0;
};

// Runs for every menu click with the clicked item's id.
void handle_tray_menu(std::string_view item_id, EventSink& events, TrayActions& actions);

// Adds `set_tray_streaming` (main thread). `handles` must outlive the dispatcher's use.
void register_tray_commands(Dispatcher& dispatcher, TrayHandles& handles);

}  // namespace orvel::commands
