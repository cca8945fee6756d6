// The benchmarks' private desktop: a private X server whose active and focused window belongs to
// the benchmark process itself, titled and with its pid, as a window manager would set it, and no
// seat manager, whatever runs on the machine.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bridge/desktop_surface_policy.h"
#include "support/private_x_server.h"

// Last: Xlib defines macros (Status, Bool) that would rename names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace orrivel::bench {

// A private server whose active window is one of this process, titled and with its pid; the
// guard's seats folder is an empty one of its own, so that the login session is never read.
struct Desktop {
  testing::PrivateXServer server;
  Display* display = nullptr;
  std::filesystem::path seats;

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
    std::string folder = (std::filesystem::temp_directory_path() / "bench-seats-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make the benchmarks' seats folder");
    seats = folder;
    desktop_surface_policy::set_seats_dir_for_testing(seats);
  }
  ~Desktop() {
    desktop_surface_policy::set_seats_dir_for_testing(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(seats, ec);
    XCloseDisplay(display);
  }
};

inline Desktop& desktop() {
  static Desktop d;
  return d;
}

}  // namespace orrivel::bench
