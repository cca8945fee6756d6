// The tray icon: an application indicator (libayatana-appindicator, or libappindicator, loaded
// at run time) whose menu summons the overlay, relaunches the application or quits it; a middle
// click summons the overlay. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bridge/error.h"
#include "lib/assets.h"

namespace orrivel::desktop {

struct TrayActions {
  std::function<void()> show;
  std::function<void()> relaunch;
  std::function<void()> quit;
};

class TrayIcon {
 public:
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Error kinds: "no_indicator_host" (no session bus, or no StatusNotifierWatcher on it),
  // "indicator_unavailable" (neither library loads), "io_failed" (the icon file cannot be written).
  static Result<std::unique_ptr<TrayIcon>> create(const std::string& identifier, const std::string& title,
                                                  std::string_view icon_png, TrayActions actions);

  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrivel::desktop
