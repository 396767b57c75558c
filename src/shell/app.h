// The desktop program: the shell, its components, the commands, the tray and window `main`.
#pragma once

#include "commands/stream_commands.h"

namespace orvel::shell {

// Besides the nine commands, the page reaches the shell's components through the same bridge:
//   plugin:opener|open_url {url}   open an http, https, mailto or tel address in the system's handler
//   plugin:process|exit {code}     end the program with this exit code
//   plugin:process|restart {}      start the program afresh (the newly installed version after an update)
//   plugin:app|version {}, plugin:app|name {}
//   plugin:updater|check {}, plugin:updater|download_and_install {}   (see updater/)
//
// Builds everything in start-up order and runs the GTK main loop. `--automation` among the
// arguments lets WebKitWebDriver drive the window. Returns non-zero when start-up fails; once the
// main loop has run, the process ends here with the exit code that closed it (a running stream is
// not stopped first, and nothing waits for its threads).
int run_app(int argc, char** argv, commands::Publisher& publisher);

}  // namespace orvel::shell
