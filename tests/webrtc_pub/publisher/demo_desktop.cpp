// Something to stream on a virtual desktop: colour bars with a block moving across them on the X
// display in DISPLAY, and a sine tone played into the sound server in PULSE_SERVER, until SIGINT
// or SIGTERM. Used by `make run` and the publishing benchmark when no real desktop is there.
//
//   orvel_demo_desktop [--tone-hz 440] [--fps 60]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/desktop.h"

int main(int argc, char** argv) {
    double tone_hz = 440.0;
    int fps = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tone-hz") == 0) tone_hz = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--fps") == 0) fps = std::atoi(argv[i + 1]);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const char* display = std::getenv("DISPLAY");
    const char* pulse = std::getenv("PULSE_SERVER");
    std::unique_ptr<orvel::testing::SceneDrawer> scene;
    std::unique_ptr<orvel::testing::TonePlayer> tone;
    if (display != nullptr && *display != '\0') {
        auto s = orvel::testing::SceneDrawer::open(display);
        if (!s.ok()) {
            std::fprintf(stderr, "demo desktop: %s\n", s.error().full_text().c_str());
            return 1;
        }
        scene = std::move(s).value();
        scene->show_colour_bars();
        scene->start_animation(fps);
    }
    if (pulse != nullptr && *pulse != '\0') {
        auto t = orvel::testing::TonePlayer::start(pulse, tone_hz, 0.5f);
        if (!t.ok()) {
            std::fprintf(stderr, "demo desktop: %s\n", t.error().full_text().c_str());
            return 1;
        }
        tone = std::move(t).value();
    }
    std::fprintf(stderr, "demo desktop: scene %s, tone %s\n", scene ? "on" : "off", tone ? "on" : "off");
    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
}
