// Global shortcuts on X11: passive key grabs on the root window through Xlib loaded at run time,
// read by a GLib source on the X connection's descriptor. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/error.h"

namespace orrivel::desktop {

struct ShortcutHandlers {
  std::function<void()> summon;                      // "CmdOrCtrl+Backslash" pressed
  std::function<void(bool pressed)> push_to_talk;    // "Alt+Space" pressed, then released
};

class GlobalShortcuts {
 public:
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs every shortcut on the display named by DISPLAY. A shortcut that another program holds
  // is left out and named in refused(). Error kind "x11_unavailable": libX11 cannot be loaded or
  // the display cannot be opened.
  static Result<std::unique_ptr<GlobalShortcuts>> start(ShortcutHandlers handlers);

  const std::vector<std::string>& refused() const;

  struct Impl;
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrivel::desktop
