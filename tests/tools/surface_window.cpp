// A window for the foreground-surface tests:
//   surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [WORD...] TITLE
// opens one window on DISPLAY with TITLE (the last word) as _NET_WM_NAME and WM_NAME and its own
// pid as _NET_WM_PID, at X,Y with size W×H (10,10,200,100 unless given), mapped unless
// --unmapped, holding one child window of its own (unnamed, mapped, at 0,0 and half its size),
// as a toolkit's focus window is; with --proctitle, then writes TEXT over its whole argument area
// and NULs after it, as a process setting its title does (Python's setproctitle, Node's
// process.title); prints the window id and then the child's ("0x..." and a line feed each) once
// the server has the properties and the title is set, and stays until its standard input closes.
// The WORDs are ignored: a copy named as an interpreter shows them as the program and options it
// runs. The tests copy it under the names of the applications they play.
//   surface_window --activate ID
// sets the root window's _NET_ACTIVE_WINDOW to ID (type WINDOW, as a window manager sets it;
// xprop -set can only write CARDINAL) and, when ID names a viewable window, gives it the input
// focus (reverting to its parent), as a window manager does; exits once the server has both.
//   surface_window --focus ID|pointerroot|none
// gives the input focus to window ID, to PointerRoot (keys follow the pointer) or to None, and
// nothing else; exits once the server has it, failing when the server refuses it.
//   surface_window --stacking ID...
// sets the root's _NET_CLIENT_LIST_STACKING to the IDs, bottom to top, the same way.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first error the server reported since the last reset: a window the test names may be
// unmapped (BadMatch) or gone (BadWindow), which must not end the client.
int g_x_error = Success;

int record_x_error(Display*, XErrorEvent* event) {
  if (g_x_error == Success) g_x_error = event->error_code;
  return 0;
}

bool parse_id(const char* text, long& out) {
  char* end = nullptr;
  out = static_cast<long>(std::strtoul(text, &end, 16));
  if (!end || *end != '\0') {
    std::fprintf(stderr, "surface_window: not a window id: %s\n", text);
    return false;
  }
  return true;
}

int set_root_windows(Display* display, const char* property, int count, char** ids) {
  std::vector<long> values;
  for (int i = 0; i < count; ++i) {
    long id = 0;
    if (!parse_id(ids[i], id)) return 2;
    values.push_back(id);
  }
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

bool is_viewable(Display* display, Window window) {
  if (window == None) return false;
  g_x_error = Success;
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(display, window, &attributes);
  XSync(display, False);
  return got != 0 && g_x_error == Success && attributes.map_state == IsViewable;
}

int activate(Display* display, char* id_text) {
  long id = 0;
  if (!parse_id(id_text, id)) return 2;
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
  const auto window = static_cast<Window>(id);
  if (is_viewable(display, window)) XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

int focus(Display* display, const char* target) {
  Window window = None;
  if (std::strcmp(target, "pointerroot") == 0) {
    window = PointerRoot;
  } else if (std::strcmp(target, "none") != 0) {
    long id = 0;
    if (!parse_id(target, id)) return 2;
    window = static_cast<Window>(id);
  }
  g_x_error = Success;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  const int error = g_x_error;
  XCloseDisplay(display);
  if (error != Success) {
    std::fprintf(stderr, "surface_window: the server refused the focus on %s (error %d)\n", target, error);
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [WORD...] TITLE | surface_window --activate ID | "
               "surface_window --focus ID|pointerroot|none | surface_window --stacking ID...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const bool activating = std::strcmp(argv[1], "--activate") == 0;
  const bool focusing = std::strcmp(argv[1], "--focus") == 0;
  const bool stacking = std::strcmp(argv[1], "--stacking") == 0;
  if ((activating || focusing) && argc != 3) return usage();
  int x = 10, y = 10, width = 200, height = 100;
  bool mapped = true;
  std::string proctitle;
  int at = 1;
  if (!activating && !focusing && !stacking) {
    for (; at < argc - 1; ++at) {
      if (std::strcmp(argv[at], "--at") == 0 && at + 1 < argc - 1) {
        if (std::sscanf(argv[++at], "%d,%d,%d,%d", &x, &y, &width, &height) != 4) return usage();
      } else if (std::strcmp(argv[at], "--unmapped") == 0) {
        mapped = false;
      } else if (std::strcmp(argv[at], "--proctitle") == 0 && at + 1 < argc - 1) {
        proctitle = argv[++at];
      } else {
        break;
      }
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "surface_window: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(record_x_error);
  if (activating) return activate(display, argv[2]);
  if (focusing) return focus(display, argv[2]);
  if (stacking) return set_root_windows(display, "_NET_CLIENT_LIST_STACKING", argc - 2, argv + 2);
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, BlackPixel(display, screen),
                                      WhitePixel(display, screen));
  const char* title_text = argv[argc - 1];
  const auto* title = reinterpret_cast<const unsigned char*>(title_text);
  const int length = static_cast<int>(std::strlen(title_text));
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace, title, length);
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, title, length);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Window child = XCreateSimpleWindow(display, window, 0, 0, static_cast<unsigned>(std::max(width / 2, 1)),
                                           static_cast<unsigned>(std::max(height / 2, 1)), 0,
                                           BlackPixel(display, screen), WhitePixel(display, screen));
  XMapWindow(display, child);
  if (mapped) XMapWindow(display, window);
  XSync(display, False);
  if (!proctitle.empty()) {
    // The words lie back to back from argv[0] to the last one's NUL.
    char* const begin = argv[0];
    char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    const std::size_t area = static_cast<std::size_t>(end - begin);
    std::memset(begin, 0, area);
    std::memcpy(begin, proctitle.data(), std::min(proctitle.size(), area - 1));
  }
  std::printf("0x%lx\n0x%lx\n", static_cast<unsigned long>(window), static_cast<unsigned long>(child));
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
