// Measures how long a program takes from its start to the first screen a person sees drawn: covers
// the screen with a plain grey window of its own (so that whatever else the desktop shows cannot
// be taken for the program's picture), starts PROGRAM on the X display in DISPLAY and reads its
// top-level window's pixels every 5 ms until they are no longer a few flat colours (a window not
// drawn yet shows the grey or a background fill; anything the page draws, a spinner or text,
// brings anti-aliased edges and so many colours). Writes that first picture to the screenshot
// file when one is asked for. Then
// ends the program (SIGTERM, then SIGKILL) and prints one JSON line:
//   {"mapped_ms": …, "first_paint_ms": …, "colours": …}
// (times from just before the program is started; -1 for what never happened within the limit).
//
//   orvel_first_paint_probe [--limit-ms 20000] [--screenshot FILE.ppm] PROGRAM [ARGS...]
//
// For the window footprint benchmark; reads the screen the way a person's eyes would, so it works
// on any build of the program without anything in the program to help it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An undrawn window has one or two flat colours; anything drawn on it, with its anti-aliased edges,
// many.
constexpr size_t kDrawnColours = 6;

// Windows come and go while they are looked at (the program's own short-lived ones): a request
// about one that has just gone fails, and that is no reason to end.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

long window_pid(Display* dpy, Window w, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
}

// The viewable top-level window of `pid`, or None.
Window find_window(Display* dpy, pid_t pid, Atom pid_atom) {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = None;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return None;
    for (unsigned int i = 0; i < n && found == None; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
        if (window_pid(dpy, children[i], pid_atom) == pid) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Distinct colours of the window's picture (every fourth pixel of every fourth row: enough to tell
// a drawn screen from a flat fill, and cheap enough not to slow the program being measured); the picture itself when
// `keep` is given.
size_t colours(Display* dpy, Window w, XImage** keep) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.width <= 0 || a.height <= 0) return 0;
    XImage* img =
        XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    std::unordered_set<uint32_t> seen;
    for (int y = 0; y < img->height; y += 4) {
        const auto* row = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
        for (int x = 0; x < img->width; x += 4) {
            uint32_t px = 0;
            std::memcpy(&px, row + static_cast<size_t>(x) * (img->bits_per_pixel / 8), 4);
            seen.insert(px & 0xffffffu);
        }
    }
    if (keep && *keep) XDestroyImage(*keep);
    if (keep) {
        *keep = img;
    } else {
        XDestroyImage(img);
    }
    return seen.size();
}

void write_ppm(XImage* img, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img->width << " " << img->height << "\n255\n";
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            const unsigned long px = XGetPixel(img, x, y);
            const char rgb[3] = {static_cast<char>((px >> 16) & 0xff), static_cast<char>((px >> 8) & 0xff),
                                 static_cast<char>(px & 0xff)};
            out.write(rgb, 3);
        }
    }
}

void end_program(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    long limit_ms = 20000;
    std::string screenshot;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--limit-ms") == 0) limit_ms = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--screenshot") == 0) screenshot = argv[i + 1];
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: orvel_first_paint_probe [--limit-ms N] [--screenshot FILE.ppm] PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "orvel_first_paint_probe: cannot open the display in DISPLAY\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);

    // The plain backdrop, above whatever the desktop shows and below the program's window to come.
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes backdrop_attrs{};
    backdrop_attrs.override_redirect = True;
    backdrop_attrs.background_pixel = 0x808080;
    const Window backdrop =
        XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, screen)),
                      static_cast<unsigned>(DisplayHeight(dpy, screen)), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &backdrop_attrs);
    XMapRaised(dpy, backdrop);
    XSync(dpy, False);

    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[i], argv + i);
        std::perror("orvel_first_paint_probe: exec");
        _exit(127);
    }
    const auto ms_since_start = [t0] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    long mapped_ms = -1, painted_ms = -1;
    size_t seen_colours = 0;
    Window w = None;
    XImage* picture = nullptr;
    while (ms_since_start() < limit_ms && painted_ms < 0) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "orvel_first_paint_probe: the program ended before its window was drawn\n");
            return 1;
        }
        if (w == None) {
            w = find_window(dpy, pid, pid_atom);
            if (w != None) mapped_ms = ms_since_start();
        }
        if (w != None) {
            seen_colours = colours(dpy, w, &picture);
            if (seen_colours >= kDrawnColours) painted_ms = ms_since_start();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!screenshot.empty() && picture) write_ppm(picture, screenshot);
    if (picture) XDestroyImage(picture);
    end_program(pid);
    XDestroyWindow(dpy, backdrop);
    std::printf("{\"mapped_ms\": %ld, \"first_paint_ms\": %ld, \"colours\": %zu}\n", mapped_ms, painted_ms,
                seen_colours);
    XCloseDisplay(dpy);
    return painted_ms < 0 ? 1 : 0;
}
