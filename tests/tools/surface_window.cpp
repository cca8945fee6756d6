// A window for the foreground-surface tests: `surface_window TITLE` opens one window on DISPLAY
// with TITLE as _NET_WM_NAME and WM_NAME and its own pid as _NET_WM_PID, prints the window id
// ("0x..." and a line feed) once the server has the properties, and stays until its standard
// input closes. The tests copy it under the names of the applications they play.
// `surface_window --activate ID` sets the root window's _NET_ACTIVE_WINDOW to ID (type WINDOW, as
// a window manager sets it; xprop -set can only write CARDINAL) and exits once the server has it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int activate(Display* display, const char* id_text) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(id_text, &end, 16);
  if (!end || *end != '\0') {
    std::fprintf(stderr, "surface_window: not a window id: %s\n", id_text);
    return 2;
  }
  const long value = static_cast<long>(id);
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[1], "--activate") == 0)) {
    std::fprintf(stderr, "usage: surface_window TITLE | surface_window --activate ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "surface_window: cannot open the display\n");
    return 1;
  }
  if (argc == 3) return activate(display, argv[2]);
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 200, 100, 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  const auto* title = reinterpret_cast<const unsigned char*>(argv[1]);
  const int length = static_cast<int>(std::strlen(argv[1]));
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace, title, length);
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, title, length);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);
  std::printf("0x%lx\n", static_cast<unsigned long>(window));
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
