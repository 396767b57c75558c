/*
 * Maps stream phases to tray menu rows and menu clicks to events or shell calls. A fixed table
 * describes the menu; once install() has handed over the live items, set_streaming() pushes a
 * phase's row into them under the lock. Clicks run the other way: handle_tray_menu() touches no
 * item, so a click alone leaves the rows as they are until a phase is reported through
 * set_streaming().
 */
#include "commands/tray.h"

#include <array>
#include <utility>

namespace orvel::commands {

namespace {

// The enabled flags match the idle row below (Start on, Stop off), so the menu is right before any
// phase arrives.
constexpr std::array<TrayMenuEntry, 7> kMenu{{
    {false, kTrayStatusId, "Idle", false},
    {true, {}, {}, true},
    {false, kTrayShowId, "Show Window", true},
    {false, kTrayStartId, "Start streaming", true},
    {false, kTrayStopId, "Stop streaming", false},
    {true, {}, {}, true},
    {false, kTrayQuitId, "Quit OrvelStream", true},
}};

}  // namespace

std::span<const TrayMenuEntry> tray_menu_entries() { return kMenu; }

TrayRow tray_row_for_state(std::string_view state) {
    // U+25CF BLACK CIRCLE, a space, the word; U+2026 is the one-character ellipsis.
    if (state == "live") return {"\u25CF Live", false, true};
    if (state == "starting") return {"\u25CF Starting\u2026", false, true};
    // While stopping, both items are off: neither a second stop nor a new start can be clicked.
    if (state == "stopping") return {"\u25CF Stopping\u2026", false, false};
    if (state == "error") return {"\u25CF Error", true, false};
    return {"Idle", true, false};
}

std::string tray_tooltip(std::string_view host) {
    std::string text(kTrayTooltip);
    if (!host.empty()) text += ": streaming to " + std::string(host);
    return text;
}

void TrayHandles::install(TrayItems items) {
    auto guard = mutex_.lock();
    if (!guard) return;
    items_ = std::move(items);
}

Result<nlohmann::json> TrayHandles::set_streaming(std::string_view state) {
    auto guard = mutex_.lock();
    if (!guard) return Error(kPoisonedLockText);
    if (!items_) return Error("tray not initialized");
    const TrayRow row = tray_row_for_state(state);
    // Each update is independent: one that fails must not keep the others from running.
    if (items_->status) (void)items_->status->set_text(row.status);
    if (items_->start) (void)items_->start->set_enabled(row.start_enabled);
    if (items_->stop) (void)items_->stop->set_enabled(row.stop_enabled);
    // Null means the tray exists and was updated as far as possible, not that each item accepted
    // its change.
    return nlohmann::json(nullptr);
}

void TrayHandles::set_stream_host(std::string_view host) {
    auto guard = mutex_.lock();
    // A host named before install() is dropped, not remembered for later.
    if (!guard || !items_ || !items_->tooltip) return;
    (void)items_->tooltip->set_text(tray_tooltip(host));
}

void handle_tray_menu(std::string_view item_id, EventSink& events, TrayActions& actions) {
    if (item_id == kTrayStartId) {
        (void)events.emit(kTrayStartEvent, nullptr);  // best effort
        actions.show_main_window();
    } else if (item_id == kTrayStopId) {
        (void)events.emit(kTrayStopEvent, nullptr);
    } else if (item_id == kTrayShowId) {
        actions.show_main_window();
    } else if (item_id == kTrayQuitId) {
        actions.exit_app(0);
    }
}

void register_tray_commands(Dispatcher& dispatcher, TrayHandles& handles) {
    dispatcher.add("set_tray_streaming", Runs::MainThread, {{"state", Schema::string()}}, [&handles](const Json& args) {
        return handles.set_streaming(args.at("state").get_ref<const std::string&>());
    });
}

}  // namespace orvel::commands
