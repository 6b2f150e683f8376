// A small X11 tool for the window tests, since no window manager runs under Xvfb:
//   x_window find NAME      prints "WIDTH HEIGHT" of the top-level window with that title
//   x_window count          prints the number of mapped top-level windows
//   x_window close NAME     asks the window to close, as a window manager's close button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<Window> top_levels(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found.push_back(children[i]);
        }
        XFree(children);
    }
    return found;
}

std::string title_of(Display* display, Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    const std::string command = argv[1];
    int status = 1;
    if (command == "count") {
        std::printf("%zu\n", top_levels(display).size());
        status = 0;
    }
    for (Window window : top_levels(display)) {
        if (command == "count" || argc < 3 || title_of(display, window) != argv[2]) continue;
        if (command == "find") {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            std::printf("%d %d\n", attributes.width, attributes.height);
            status = 0;
        } else if (command == "close") {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
            status = 0;
        }
        break;
    }
    XCloseDisplay(display);
    return status;
}
