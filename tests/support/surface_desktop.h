// A private desktop for the foreground-surface tests: its own X server (DISPLAY pointing at it and
// no Wayland variables while the object lives), a folder outside TMPDIR and HOME holding copies of
// the `surface_window` client under the names of the applications a test plays, and the root
// window's _NET_ACTIVE_WINDOW set the way a window manager would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/private_x_server.h"
#include "support/temp_home.h"

namespace orrivel::testing {

// One running copy of the client: its window and process, ended (stdin closed, reaped) with the
// object.
class SurfaceWindow {
 public:
  // Starts `program` with `words` (the client's options, or what an interpreter copy shows as its
  // program) and the title on the current DISPLAY and waits for its window's, its child's and its
  // popup's ids; throws when it gives none within 20 s (as when a grab it was told to take is
  // refused, or the window it was told to frame is gone).
  SurfaceWindow(const std::filesystem::path& program, const std::string& title,
                const std::vector<std::string>& words = {});
  ~SurfaceWindow();
  SurfaceWindow(const SurfaceWindow&) = delete;
  SurfaceWindow& operator=(const SurfaceWindow&) = delete;

  const std::string& id() const { return id_; }
  // The window the client holds inside its own.
  const std::string& child_id() const { return child_id_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string id_;
  std::string child_id_;
};

// An empty seats folder under the current HOME (made when missing): what the desktop tests hand
// the drivers unless a case names its own, so that none reads the login session of the machine
// it runs on.
std::string no_seat_manager();

class SurfaceDesktop {
 public:
  // A server of `screens` X screens; the copies open on DISPLAY's, the first, unless told.
  explicit SurfaceDesktop(int screens = 1);
  ~SurfaceDesktop();
  SurfaceDesktop(const SurfaceDesktop&) = delete;
  SurfaceDesktop& operator=(const SurfaceDesktop&) = delete;

  const std::string& display() const { return server_.display(); }
  // The folder of the copies, canonical; the constructor throws when its path names a protected
  // term, so no test's refusal comes from the folder.
  const std::filesystem::path& apps_dir() const { return apps_; }
  // A copy of the client at `relative` (such as "KeePassXC" or "chase/viewer") inside the folder.
  std::filesystem::path install(const std::string& relative) const;
  // A copy started with the words before the title (such as {"--at", "10,10,200,100"}).
  std::unique_ptr<SurfaceWindow> open(const std::string& relative, const std::string& title,
                                      const std::vector<std::string>& words = {}) const;
  // The same on another X screen of the server (its number from 0).
  std::unique_ptr<SurfaceWindow> open_on_screen(int screen, const std::string& relative, const std::string& title,
                                                const std::vector<std::string>& words = {}) const;
  // Sets the root's _NET_ACTIVE_WINDOW and, for a viewable window, the input focus, as a window
  // manager would; returns once the server has them.
  void activate(const std::string& window_id) const;
  // Gives the input focus alone to a window id, "pointerroot" or "none"; throws when the server
  // refuses it.
  void focus(const std::string& target) const;
  // Puts the X pointer at a point of a screen, as the person's own mouse (or the device's motion)
  // would; throws when xdotool fails.
  void place_pointer(int x, int y, int screen = 0) const;
  // Sets the root's _NET_CLIENT_LIST_STACKING (bottom to top) as a window manager would.
  void stack(const std::vector<std::string>& window_ids) const;

 private:
  PrivateXServer server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::filesystem::path apps_;
};

}  // namespace orrivel::testing
