// A window for the foreground-surface tests:
//   surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [--override-redirect] [--lower]
//                  [--reparent ID] [--grab | --grab-keyboard | --grab-pointer] [--popup TYPE [--untitled-popup]]
//                  [WORD...] TITLE
// opens one window on DISPLAY with TITLE (the last word) as _NET_WM_NAME and WM_NAME and its own
// pid as _NET_WM_PID, at X,Y with size W×H (10,10,200,100 unless given), mapped unless
// --unmapped, holding one child window of its own (unnamed, mapped, at 0,0 and half its size),
// as a toolkit's focus window is; with --proctitle, then writes TEXT over its whole argument area
// and NULs after it, as a process setting its title does (Python's setproctitle, Node's
// process.title); prints the window id, the child's and the popup's, 0x0 without one ("0x..." and
// a line feed each), once the server has the properties (and the framed window, the grabs and the
// popup, when asked) and the title is set, and stays, holding them, until its standard input closes.
// --override-redirect creates the window with override_redirect set, as a screen locker's
// full-screen window no window manager manages is. --lower puts it, once mapped, at the bottom of
// the root's stacking order, as a prompt the window manager left below the active window.
// --reparent ID then makes the window a frame of window ID, another client's, as a window
// manager's frame is (i3 and awesome create every frame override-redirect, so it goes with
// --override-redirect): ID joins this client's save-set, so that it goes back to the root rather
// than being destroyed when this client ends, and is reparented into the window at 2,20 (a border
// and a title bar) and mapped; failing when the server refuses either.
// --grab then takes the keyboard and the pointer on it (owner_events False, both asynchronous,
// buttons and motion), as a locker or a password prompt does, trying again for up to 5 s while
// the server refuses (a window not yet viewable cannot be grabbed) and failing with the refusal's
// name when it still does; --grab-keyboard and --grab-pointer take only that one the same way.
// --popup TYPE then maps an override-redirect top-level window at the window's X+20,Y+20, 80×60,
// raised over every other, its _NET_WM_WINDOW_TYPE the one atom named _NET_WM_WINDOW_TYPE_ and
// TYPE (such as POPUP_MENU, DROPDOWN_MENU, COMBO or TOOLTIP; any text is taken), its title the
// window's and its _NET_WM_PID the client's, as a toolkit's open menu is (with --untitled-popup
// neither a title nor _NET_WM_PID, as a toolkit's suggestion list may carry neither); failing
// when it is not viewable within 5 s.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

Window create_top_level(Display* display, int screen, int x, int y, int width, int height, bool override_redirect) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.border_pixel = BlackPixel(display, screen);
  attributes.override_redirect = override_redirect ? True : False;
  return XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWBorderPixel | CWOverrideRedirect, &attributes);
}

const char* grab_status_name(int status) {
  switch (status) {
    case GrabSuccess: return "GrabSuccess";
    case AlreadyGrabbed: return "AlreadyGrabbed";
    case GrabInvalidTime: return "GrabInvalidTime";
    case GrabNotViewable: return "GrabNotViewable";
    case GrabFrozen: return "GrabFrozen";
    default: return "an unknown grab status";
  }
}

// Calls `grab` until the server grants it or 5 s pass; a window manager may map the window a
// moment after the client asked, and until then the server answers GrabNotViewable.
template <typename Grab>
int grab_within_5s(Display* display, Grab grab) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int status = grab();
    XSync(display, False);
    if (status == GrabSuccess || std::chrono::steady_clock::now() >= deadline) return status;
    usleep(10'000);
  }
}

bool grab_keyboard(Display* display, Window window) {
  const int keyboard = grab_within_5s(
      display, [&] { return XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime); });
  if (keyboard != GrabSuccess) {
    std::fprintf(stderr, "surface_window: the server refused the keyboard grab: %s\n", grab_status_name(keyboard));
    return false;
  }
  return true;
}

bool grab_pointer(Display* display, Window window) {
  const int pointer = grab_within_5s(display, [&] {
    return XGrabPointer(display, window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  });
  if (pointer != GrabSuccess) {
    std::fprintf(stderr, "surface_window: the server refused the pointer grab: %s\n", grab_status_name(pointer));
    return false;
  }
  return true;
}

// Frames another client's window as a window manager does: in the save-set first, so that the
// window outlives this client, then inside `frame` below its border and title bar.
bool frame_window(Display* display, Window frame, const char* id_text) {
  long id = 0;
  if (!parse_id(id_text, id)) return false;
  const auto framed = static_cast<Window>(id);
  g_x_error = Success;
  XAddToSaveSet(display, framed);
  XReparentWindow(display, framed, frame, 2, 20);
  XMapWindow(display, framed);
  XSync(display, False);
  if (g_x_error != Success) {
    std::fprintf(stderr, "surface_window: the server refused to frame %s (error %d)\n", id_text, g_x_error);
    return false;
  }
  return true;
}

void set_title(Display* display, Window window, const char* title_text) {
  const auto* title = reinterpret_cast<const unsigned char*>(title_text);
  const int length = static_cast<int>(std::strlen(title_text));
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace, title, length);
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, title, length);
}

// `title` none: the popup carries neither a title nor _NET_WM_PID.
Window open_popup(Display* display, int screen, int x, int y, const std::string& type, const char* title) {
  const Window popup = create_top_level(display, screen, x, y, 80, 60, true);
  const Atom atom = XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
  XChangeProperty(display, popup, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&atom), 1);
  if (title) {
    set_title(display, popup, title);
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, popup, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XMapWindow(display, popup);
  XRaiseWindow(display, popup);
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!is_viewable(display, popup)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "surface_window: the popup did not become viewable within 5 s\n");
      return None;
    }
    usleep(10'000);
  }
  return popup;
}

int usage() {
  std::fprintf(stderr,
               "usage: surface_window [--at X,Y,W,H] [--unmapped] [--proctitle TEXT] [--override-redirect] [--lower] "
               "[--reparent ID] [--grab | --grab-keyboard | --grab-pointer] [--popup TYPE [--untitled-popup]] "
               "[WORD...] TITLE | surface_window --activate ID | "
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
  bool override_redirect = false;
  bool lower = false;
  bool grab_keys = false, grab_buttons = false;
  bool untitled_popup = false;
  const char* reparent = nullptr;
  std::string proctitle;
  std::optional<std::string> popup_type;
  int at = 1;
  if (!activating && !focusing && !stacking) {
    for (; at < argc - 1; ++at) {
      if (std::strcmp(argv[at], "--at") == 0 && at + 1 < argc - 1) {
        if (std::sscanf(argv[++at], "%d,%d,%d,%d", &x, &y, &width, &height) != 4) return usage();
      } else if (std::strcmp(argv[at], "--unmapped") == 0) {
        mapped = false;
      } else if (std::strcmp(argv[at], "--proctitle") == 0 && at + 1 < argc - 1) {
        proctitle = argv[++at];
      } else if (std::strcmp(argv[at], "--override-redirect") == 0) {
        override_redirect = true;
      } else if (std::strcmp(argv[at], "--lower") == 0) {
        lower = true;
      } else if (std::strcmp(argv[at], "--reparent") == 0 && at + 1 < argc - 1) {
        reparent = argv[++at];
      } else if (std::strcmp(argv[at], "--grab") == 0) {
        grab_keys = grab_buttons = true;
      } else if (std::strcmp(argv[at], "--grab-keyboard") == 0) {
        grab_keys = true;
      } else if (std::strcmp(argv[at], "--grab-pointer") == 0) {
        grab_buttons = true;
      } else if (std::strcmp(argv[at], "--popup") == 0 && at + 1 < argc - 1) {
        popup_type = argv[++at];
      } else if (std::strcmp(argv[at], "--untitled-popup") == 0) {
        untitled_popup = true;
      } else {
        break;
      }
    }
    if (untitled_popup && !popup_type) return usage();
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
  const Window window = create_top_level(display, screen, x, y, width, height, override_redirect);
  const char* title = argv[argc - 1];
  set_title(display, window, title);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Window child = XCreateSimpleWindow(display, window, 0, 0, static_cast<unsigned>(std::max(width / 2, 1)),
                                           static_cast<unsigned>(std::max(height / 2, 1)), 0,
                                           BlackPixel(display, screen), WhitePixel(display, screen));
  XMapWindow(display, child);
  if (mapped) XMapWindow(display, window);
  XSync(display, False);
  if (lower) {
    XLowerWindow(display, window);
    XSync(display, False);
  }
  if ((reparent && !frame_window(display, window, reparent)) || (grab_keys && !grab_keyboard(display, window)) ||
      (grab_buttons && !grab_pointer(display, window))) {
    XCloseDisplay(display);
    return 1;
  }
  Window popup = None;
  if (popup_type) {
    popup = open_popup(display, screen, x + 20, y + 20, *popup_type, untitled_popup ? nullptr : title);
    if (popup == None) {
      XCloseDisplay(display);
      return 1;
    }
  }
  if (!proctitle.empty()) {
    // The words lie back to back from argv[0] to the last one's NUL.
    char* const begin = argv[0];
    char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    const std::size_t area = static_cast<std::size_t>(end - begin);
    std::memset(begin, 0, area);
    std::memcpy(begin, proctitle.data(), std::min(proctitle.size(), area - 1));
  }
  std::printf("0x%lx\n0x%lx\n0x%lx\n", static_cast<unsigned long>(window), static_cast<unsigned long>(child),
              static_cast<unsigned long>(popup));
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
