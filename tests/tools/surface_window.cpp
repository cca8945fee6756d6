// A window for the foreground-surface tests:
//   surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [WORD...] TITLE
// opens one window on DISPLAY with TITLE (the last word) as _NET_WM_NAME and WM_NAME and its own
// pid as _NET_WM_PID, at X,Y with size W×H (10,10,200,100 unless given), mapped unless
// --unmapped; with --proctitle, then writes TEXT over its whole argument area and NULs after it,
// as a process setting its title does (Python's setproctitle, Node's process.title); prints the
// window id ("0x..." and a line feed) once the server has the properties and the title is set,
// and stays until its standard input closes. The WORDs are ignored: a copy named as an
// interpreter shows them as the program and options it runs. The tests copy it under the names
// of the applications they play.
//   surface_window --activate ID
// sets the root window's _NET_ACTIVE_WINDOW to ID (type WINDOW, as a window manager sets it;
// xprop -set can only write CARDINAL) and exits once the server has it.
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

int usage() {
  std::fprintf(stderr,
               "usage: surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [WORD...] TITLE | surface_window --activate ID | "
               "surface_window --stacking ID...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const bool activating = std::strcmp(argv[1], "--activate") == 0;
  const bool stacking = std::strcmp(argv[1], "--stacking") == 0;
  if (activating && argc != 3) return usage();
  int x = 10, y = 10, width = 200, height = 100;
  bool mapped = true;
  std::string proctitle;
  int at = 1;
  if (!activating && !stacking) {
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
  if (activating) return set_root_windows(display, "_NET_ACTIVE_WINDOW", 1, argv + 2);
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
  std::printf("0x%lx\n", static_cast<unsigned long>(window));
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
