// The notification-area host as a program of its own, for tests written in other languages:
//   orvel_tray_host DISPLAY X Y
// docks the display's tray icons at (X, Y) and prints one JSON line whenever what is docked
// changes: {"docked": N, "x": centre x, "y": centre y, "popups": open menus}. It ends when its
// standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/tray_host.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvel_tray_host DISPLAY X Y\n");
        return 2;
    }
    auto host = orvel::testing::TrayHost::start(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
    if (!host.ok()) {
        std::fprintf(stderr, "orvel_tray_host: %s\n", host.error().full_text().c_str());
        return 1;
    }
    std::string last;
    for (;;) {
        const int popups = orvel::testing::visible_popup_windows(argv[1]);
        const std::string line = "{\"docked\":" + std::to_string(host.value()->docked()) +
                                 ",\"x\":" + std::to_string(host.value()->centre_x()) +
                                 ",\"y\":" + std::to_string(host.value()->centre_y()) +
                                 ",\"popups\":" + std::to_string(popups) + "}";
        if (line != last) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            last = line;
        }
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 50) > 0) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) return 0;
        }
    }
}
