// The notification-area icon (AppIndicator / StatusNotifierItem, with the GTK status icon as the
// fallback the library picks) and its GTK menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/tray.h"
#include "core/error.h"

namespace orvel::shell {

class Tray {
public:
    virtual ~Tray() = default;
    // The menu as built, for tests that click its items.
    virtual void* gtk_menu() const = 0;
    // The icon's tooltip as the notification area gets it.
    virtual std::string tooltip() const = 0;
};

using TrayClick = std::function<void(std::string_view item_id)>;

// Builds the items, the menu, decodes `png` (errors read "tray.png: " and the decoder's message),
// builds the icon, and installs the status, Start and Stop items into `handles`. Main thread.
Result<std::unique_ptr<Tray>> create_tray(commands::TrayHandles& handles, std::span<const uint8_t> png,
                                          TrayClick on_click);

}  // namespace orvel::shell
