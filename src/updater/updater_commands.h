// The updater as the page reaches it:
//   plugin:updater|check {}                 -> null, or {"available", "version", "currentVersion",
//                                              "date", "body", "rawJson"}
//   plugin:updater|download_and_install {}  -> null once the update found by the check is installed
// Both run on the worker pool: they wait on the network.
#pragma once

#include <filesystem>

#include "commands/dispatcher.h"
#include "updater/updater.h"

namespace orvel::updater {

void register_updater_commands(commands::Dispatcher& dispatcher, Updater& updater);

// The program's one updater, made on first use from the settings of this build: the endpoint and
// key it was configured with, its version, the running program.
Updater& built_in_updater();

}  // namespace orvel::updater
