/*
 * Plays the part of a desktop's tray for the window tests and lets them count, close and unfocus
 * windows on the same X server. TrayHost::start claims the tray selection, announces it and starts
 * a thread; run then docks icons and publishes the centre of the newest one through fields that
 * other threads can read. From that moment the host's connection belongs to the thread until the
 * destructor has joined it. The free helpers each open and close a connection of their own, so
 * they never touch the thread's.
 */
#include "shell/tray_host.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <string>
#include <utility>
#include <vector>

namespace orvel::testing {

namespace {

// Windows come and go under the helpers' feet (an icon replaced while docking, a menu closing
// while counted); Xlib's default handler would end the whole test process on such a BadWindow.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
// Set during static initialisation, and for the whole process, since Xlib keeps one error handler
// for all its connections.
const bool x_errors_ignored = [] {
    XSetErrorHandler(ignore_x_errors);
    return true;
}();

// Both codes are 0 but belong to different protocols: this one arrives in an icon's request, the
// next is sent back to the icon.
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
}  // namespace

void take_focus_away(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return;
    // With the focus on None the server drops key presses until some window is given the focus
    // again.
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// Returns -1 when the display cannot be opened, so 0 really means that no popup is showing.
int visible_popup_windows(const std::string& display_name) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return -1;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    int count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            // Menus and tooltips bypass the window manager through override_redirect, which tells
            // them from ordinary windows. The attributes are read only if the call succeeded; a
            // window that has just gone is skipped.
            if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.override_redirect) ++count;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(dpy);
    return count;
}

namespace {

// Calls fn(window) for every mapped top-level window titled `title`; GTK puts its toplevels
// directly under the root when no window manager runs.
template <class Fn>
int for_windows_titled(Display* dpy, const std::string& title, Fn fn) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    int count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
            char* name = nullptr;
            // A window without a title gives no name, and only a name that was returned is freed.
            if (XFetchName(dpy, children[i], &name) && name) {
                if (title == name) {
                    fn(children[i]);
                    ++count;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return count;
}

}  // namespace

int count_windows_titled(const std::string& display_name, const std::string& title) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return -1;
    const int count = for_windows_titled(dpy, title, [](Window) {});
    XCloseDisplay(dpy);
    return count;
}

// Asks each window to close, as a title bar's button would, rather than destroying it. The result
// counts the windows asked, which may still be open on return, or is -1 without a display.
int close_windows_titled(const std::string& display_name, const std::string& title) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return -1;
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    const int count = for_windows_titled(dpy, title, [&](Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(del);
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the message goes to the client that created the window.
        XSendEvent(dpy, w, False, NoEventMask, &ev);
    });
    // Waits until the server has processed the messages before the connection closes.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return count;
}

Result<std::unique_ptr<TrayHost>> TrayHost::start(const std::string& display_name, int x, int y, int size) {
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return Error("tray host: cannot open display " + display_name);
    std::unique_ptr<TrayHost> host(new TrayHost());
    host->display_ = dpy;
    host->x_ = x;
    host->y_ = y;
    host->size_ = size;
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    // Each screen has its own tray selection; screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string sel_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(dpy, sel_name.c_str(), False);
    // Never mapped; it exists only to own the selection and carry the orientation.
    host->owner_ = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
    const Atom orientation = XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    // Xlib reads format 32 property data as an array of long, so a 32-bit int would be the wrong
    // size on 64-bit systems.
    long horizontal = 0;
    XChangeProperty(dpy, host->owner_, orientation, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&horizontal), 1);
    XSetSelectionOwner(dpy, selection, host->owner_, CurrentTime);
    // Setting the owner reports no failure of its own, so success is known only by reading the
    // owner back.
    if (XGetSelectionOwner(dpy, selection) != host->owner_) {
        XCloseDisplay(dpy);
        // Cleared so that the host's destructor does not close the connection a second time.
        host->display_ = nullptr;
        return Error("tray host: another tray owns " + sel_name);
    }
    // Tell icons that are already waiting that a tray is here.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(host->owner_);
    XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
    XSync(dpy, False);
    // Started last, after the final Xlib call here, because the thread uses the same connection.
    // The plain pointer stays valid when the unique_ptr is moved, and the destructor joins the
    // thread before the object goes.
    host->thread_ = std::thread([h = host.get()] { h->run(); });
    return host;
}

// The order matters: stop, join, then close, or the thread would use a closed connection. An idle
// thread sees the flag within about 50 ms; a host whose start failed has no thread to join.
TrayHost::~TrayHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void TrayHost::run() {
    auto* dpy = static_cast<Display*>(display_);
    const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(dpy, "_XEMBED", False);
    const Window root = DefaultRootWindow(dpy);
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    // In docking order, so the last entry is the newest icon.
    std::vector<std::pair<Window, Window>> boxes;  // icon, the window it sits in
    // Turns the box's origin into root coordinates and stores its centre: a box 24 wide at x 1256
    // gives 1268.
    auto publish = [&](Window box) {
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(dpy, box, root, 0, 0, &x, &y, &child);
        centre_x_ = x + size_ / 2;
        centre_y_ = y + size_ / 2;
    };
    while (!stop_) {
        // Asks Xlib before polling, because events already read into its queue would not wake
        // poll. The timeout lets the loop look at stop_ again.
        if (XPending(dpy) == 0) {
            (void)::poll(&pfd, 1, 50);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        // Arrives through the SubstructureNotifyMask chosen on each box, so the window named in it
        // is the icon inside, not the box.
        if (ev.type == DestroyNotify) {
            // An icon that goes away frees its place; the newest live icon is the one to click.
            for (auto it = boxes.begin(); it != boxes.end(); ++it) {
                if (it->first == ev.xdestroywindow.window) {
                    XDestroyWindow(dpy, it->second);
                    boxes.erase(it);
                    break;
                }
            }
            if (!boxes.empty()) publish(boxes.back().second);
            continue;
        }
        if (ev.type != ClientMessage || ev.xclient.message_type != opcode || ev.xclient.data.l[1] != kRequestDock)
            continue;
        const auto icon = static_cast<Window>(ev.xclient.data.l[2]);
        // An icon may ask more than once; it keeps its place.
        Window box = 0;
        for (const auto& [docked_icon, its_box] : boxes) {
            if (docked_icon == icon) box = its_box;
        }
        const bool fresh = box == 0;
        if (fresh) {
            XSetWindowAttributes attrs{};
            attrs.background_pixel = 0x202020;
            // Boxes grow leftwards: the first sits at x_, the third two sizes to its left. They do
            // not set override_redirect, so visible_popup_windows leaves them out.
            box = XCreateWindow(dpy, root, x_ - static_cast<int>(boxes.size()) * size_, y_, size_, size_, 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
            // Selected before the icon moves in, so that its destruction cannot be missed.
            XSelectInput(dpy, box, SubstructureNotifyMask);
            XMapWindow(dpy, box);
            boxes.emplace_back(icon, box);
        }
        XReparentWindow(dpy, icon, box, 0, 0);
        XResizeWindow(dpy, icon, size_, size_);
        XMapRaised(dpy, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        // Tells the icon which window now embeds it.
        notify.xclient.data.l[3] = static_cast<long>(box);
        XSendEvent(dpy, icon, False, NoEventMask, &notify);
        XSync(dpy, False);
        // A repeated request goes through the embedding again but is not counted twice. The XSync
        // above means the server has handled the docking before the count rises.
        if (fresh) ++docked_;
        publish(box);
    }
}

}  // namespace orvel::testing
