/*
 * Sets the variables that are missing, remembers their names, and unsets just those on
 * destruction.
 */
#include "shell/start_switches.h"

#include <glib.h>

namespace orvel::shell {

StartSwitches::StartSwitches(std::initializer_list<std::pair<const char*, const char*>> switches) {
    for (const auto& [name, value] : switches) {
        // A variable set to an empty text still counts as set.
        if (g_getenv(name) != nullptr) continue;
        g_setenv(name, value, TRUE);
        set_here_.emplace_back(name);
    }
}

StartSwitches::~StartSwitches() {
    for (const auto& name : set_here_) g_unsetenv(name.c_str());
}

}  // namespace orvel::shell
