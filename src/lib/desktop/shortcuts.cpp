/*
 * Turns fixed key combinations into calls of the owner's handlers, whichever program has the
 * focus. start() opens a display connection of its own, finds the keyboard's Num Lock bit, grabs
 * each combination and has the GLib main loop call drain() when the connection has data; drain()
 * hands key events to on_key(), which picks the handler. The Num Lock bit must be known before the
 * first grab, because grabbing, ungrabbing and matching all depend on it. The error trap is
 * process-wide state, so it is in place only for the length of one grab.
 */
#include "lib/desktop/shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <glib-unix.h>

#include <fmt/core.h>

namespace orrivel::desktop {
namespace {

// Only the types come from the Xlib headers; the functions are looked up in the library loaded
// at run time.
struct Xlib {
  decltype(&::XOpenDisplay) OpenDisplay;
  decltype(&::XCloseDisplay) CloseDisplay;
  decltype(&::XDefaultRootWindow) default_root_window;
  decltype(&::XConnectionNumber) connection_number;
  decltype(&::XKeysymToKeycode) KeysymToKeycode;
  decltype(&::XGrabKey) GrabKey;
  decltype(&::XUngrabKey) UngrabKey;
  decltype(&::XSync) Sync;
  decltype(&::XFlush) Flush;
  decltype(&::XPending) Pending;
  decltype(&::XNextEvent) NextEvent;
  decltype(&::XSetErrorHandler) SetErrorHandler;
  decltype(&::XGetModifierMapping) GetModifierMapping;
  decltype(&::XFreeModifiermap) FreeModifiermap;
  decltype(&::XkbSetDetectableAutoRepeat) SetDetectableAutoRepeat;
};

// One absent function fails the whole load, because the rest of the code calls through the table
// without testing its pointers.
Result<Xlib> load_xlib() {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail("x11_unavailable", std::string("cannot load libX11.so.6: ") + dlerror());
  Xlib x{};
  bool missing = false;
  // The cast takes its type from the slot, so a name paired with the wrong slot still compiles:
  // each pair has to be checked by eye.
  auto get = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
    if (!slot) missing = true;
  };
  get(x.OpenDisplay, "XOpenDisplay");
  get(x.CloseDisplay, "XCloseDisplay");
  get(x.default_root_window, "XDefaultRootWindow");
  get(x.connection_number, "XConnectionNumber");
  get(x.KeysymToKeycode, "XKeysymToKeycode");
  get(x.GrabKey, "XGrabKey");
  get(x.UngrabKey, "XUngrabKey");
  get(x.Sync, "XSync");
  get(x.Flush, "XFlush");
  get(x.Pending, "XPending");
  get(x.NextEvent, "XNextEvent");
  get(x.SetErrorHandler, "XSetErrorHandler");
  get(x.GetModifierMapping, "XGetModifierMapping");
  get(x.FreeModifiermap, "XFreeModifiermap");
  get(x.SetDetectableAutoRepeat, "XkbSetDetectableAutoRepeat");
  // The library stays loaded: GDK uses the same one.
  if (missing) return fail("x11_unavailable", "libX11.so.6 lacks a needed function");
  return x;
}

enum class ShortcutAction { summon, push_to_talk };

struct ShortcutSpec {
  const char* name;
  KeySym keysym;
  unsigned modifiers;
  ShortcutAction action;
};

// "CmdOrCtrl" is Control on Linux.
constexpr ShortcutSpec kShortcuts[] = {
    {"CmdOrCtrl+Backslash", XK_backslash, ControlMask, ShortcutAction::summon},
    {"Alt+Space", XK_space, Mod1Mask, ShortcutAction::push_to_talk},
};

// Errors of our own connection during the grabs are collected here instead of ending the
// process (Xlib's default handler exits); errors of other connections go to the previous handler.
Display* g_trap_display = nullptr;
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

// Xlib passes no user data to an error handler, hence the globals. Only the first error is kept,
// and a nonzero value is all that grab() looks at.
int trap_errors(Display* display, XErrorEvent* event) {
  if (display == g_trap_display) {
    if (!g_trap_error) g_trap_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

}  // namespace

struct GlobalShortcuts::Impl {
  Xlib x{};
  Display* display = nullptr;
  Window root = 0;
  ShortcutHandlers handlers;
  unsigned num_lock = 0;
  // `spec` points into the static kShortcuts, so it outlives the grab. `held` is true from the
  // press that was acted on until its release.
  struct Grabbed {
    const ShortcutSpec* spec;
    KeyCode keycode;
    bool held = false;
  };
  std::vector<Grabbed> grabbed;
  std::vector<std::string> refused;
  guint source = 0;

  // The grab must hold whatever the lock keys' state: one grab per combination of Caps Lock and
  // Num Lock.
  std::vector<unsigned> lock_variants() const {
    // With Num Lock on bit 16 the variants are 0, 2, 16 and 18, so a Control shortcut (4) is
    // grabbed as 4, 6, 20 and 22.
    std::vector<unsigned> out = {0, LockMask};
    if (num_lock) {
      out.push_back(num_lock);
      out.push_back(num_lock | LockMask);
    }
    return out;
  }

  // The modifier map has eight rows of max_keypermod key codes, one row for each modifier bit. Num
  // Lock found in row 4 gives 1 << 4 = 16. The result is 0 when the keyboard has no Num Lock key
  // or no modifier holds it, and lock_variants() then covers Caps Lock alone.
  unsigned find_num_lock_mask() {
    XModifierKeymap* map = x.GetModifierMapping(display);
    if (!map) return 0;
    KeyCode num = x.KeysymToKeycode(display, XK_Num_Lock);
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && num; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == num) mask = 1u << mod;
    x.FreeModifiermap(map);
    return mask;
  }

  // Takes all lock variants of one shortcut or none. XGrabKey only queues a request, so a refusal
  // shows up as an error event no earlier than XSync; reading g_trap_error before that would
  // report success too soon.
  bool grab(const ShortcutSpec& spec, KeyCode code) {
    g_trap_display = display;
    g_trap_error = 0;
    g_previous_handler = x.SetErrorHandler(trap_errors);
    for (unsigned extra : lock_variants())
      x.GrabKey(display, code, spec.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    x.Sync(display, False);
    bool ok = g_trap_error == 0;
    if (!ok) {
      // Some variants may have been granted before one was refused. The second sync makes any
      // error from the ungrabs arrive while the trap is still installed.
      for (unsigned extra : lock_variants()) x.UngrabKey(display, code, spec.modifiers | extra, root);
      x.Sync(display, False);
    }
    x.SetErrorHandler(g_previous_handler);
    g_trap_display = nullptr;
    g_previous_handler = nullptr;
    return ok;
  }

  void on_key(const XKeyEvent& key, bool press) {
    // Lock bits are dropped before comparing: Control with both locks on arrives as 22 and becomes
    // 4, which matches. With Shift also down it becomes 5 and does not.
    unsigned state = key.state & ~(LockMask | num_lock);
    for (Grabbed& g : grabbed) {
      if (g.keycode != key.keycode) continue;
      if (press) {
        if (state != g.spec->modifiers || g.held) continue;  // held: the key repeats
        g.held = true;
        if (g.spec->action == ShortcutAction::summon) {
          if (handlers.summon) handlers.summon();
        } else if (handlers.push_to_talk) {
          handlers.push_to_talk(true);
        }
      } else {
        // The release ends the grab whatever modifiers are still down.
        if (!g.held) continue;
        g.held = false;
        if (g.spec->action == ShortcutAction::push_to_talk && handlers.push_to_talk) handlers.push_to_talk(false);
      }
    }
  }

  void drain() {
    // One wake-up may stand for several events, and those already in Xlib's queue no longer make
    // the descriptor readable, so the queue is emptied each time.
    while (x.Pending(display) > 0) {
      XEvent event;
      x.NextEvent(display, &event);
      if (event.type == KeyPress) on_key(event.xkey, true);
      else if (event.type == KeyRelease) on_key(event.xkey, false);
    }
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalShortcuts::~GlobalShortcuts() {
  // The source goes first because its callback uses Impl and the display. The ungrabs need the
  // same num_lock value as the grabs, or some variants would not be matched.
  if (impl_->source) g_source_remove(impl_->source);
  for (const auto& g : impl_->grabbed)
    for (unsigned extra : impl_->lock_variants())
      impl_->x.UngrabKey(impl_->display, g.keycode, g.spec->modifiers | extra, impl_->root);
  impl_->x.CloseDisplay(impl_->display);
}

const std::vector<std::string>& GlobalShortcuts::refused() const { return impl_->refused; }

// A refused shortcut does not make the start fail. The handlers must be ready before the call,
// since the last drain() can already run them.
Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::start(ShortcutHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->x = TRY(load_xlib());
  impl->display = impl->x.OpenDisplay(nullptr);
  if (!impl->display) return fail("x11_unavailable", "cannot open the X display");
  impl->root = impl->x.default_root_window(impl->display);
  impl->handlers = std::move(handlers);
  impl->num_lock = impl->find_num_lock_mask();
  // Holding a shortcut then gives repeated presses and one release, not press-release pairs.
  Bool supported = False;
  impl->x.SetDetectableAutoRepeat(impl->display, True, &supported);

  for (const ShortcutSpec& spec : kShortcuts) {
    KeyCode code = impl->x.KeysymToKeycode(impl->display, spec.keysym);
    // Key code 0 means the keyboard has no such key. It must not reach XGrabKey, where 0 is AnyKey
    // and would ask for every key.
    if (code == 0 || !impl->grab(spec, code)) {
      impl->refused.push_back(spec.name);
      continue;
    }
    impl->grabbed.push_back({&spec, code});
  }
  impl->x.Flush(impl->display);
  // The source keeps this plain pointer. It stays valid when the unique_ptr is moved into
  // GlobalShortcuts, as the Impl itself does not move.
  Impl* raw = impl.get();
  impl->source = g_unix_fd_add(
      impl->x.connection_number(impl->display), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<Impl*>(data)->drain();
        return G_SOURCE_CONTINUE;
      },
      raw);
  // Events read while waiting for the grabs' replies sit in Xlib's queue, not on the socket.
  raw->drain();
  return std::make_unique<GlobalShortcuts>(std::move(impl));
}

}  // namespace orrivel::desktop
