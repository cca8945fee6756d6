// The benchmarks' private desktop: a private X server whose active and focused window belongs to
// the benchmark process itself, titled and with its pid, as a window manager would set it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/private_x_server.h"

// Last: Xlib defines macros (Status, Bool) that would rename names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace orrivel::bench {

// A private server whose active window is one of this process, titled and with its pid.
struct Desktop {
  testing::PrivateXServer server;
  Display* display = nullptr;

  Desktop() {
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    display = XOpenDisplay(server.display().c_str());
    if (!display) throw std::runtime_error("cannot open the private display");
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
    const char title[] = "Benchmark window";
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    const long active = static_cast<long>(window);
    XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    // Keys go only to a focus inside the active window: mapped and focused, as a window manager
    // leaves the window it activates.
    XMapWindow(display, window);
    XSync(display, False);
    for (int i = 0; i < 500; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) break;
      ::usleep(10'000);
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  ~Desktop() { XCloseDisplay(display); }
};

inline Desktop& desktop() {
  static Desktop d;
  return d;
}

}  // namespace orrivel::bench
