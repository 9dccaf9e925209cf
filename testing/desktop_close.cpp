// Closing a window as a window manager does when its close button is clicked: the
// WM_DELETE_WINDOW message of the window's protocols. In a file of its own, since Xlib's macros
// (Status, None, Bool...) would change the meaning of the names of any file compiled after it.
#include "testing/desktop_session.hpp"

#include <X11/Xlib.h>

namespace orv::testing {

bool DesktopSession::close_window(const std::string& window_id) const {
    if (window_id.empty()) return false;
    Display* x = XOpenDisplay(display_.c_str());
    if (x == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window_id));
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}  // namespace orv::testing
