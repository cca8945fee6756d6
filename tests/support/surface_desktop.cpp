/*
 * Builds a desktop out of a private X server, environment overrides and a folder of renamed client
 * copies. Opening a window installs the copy if needed and spawns it, and the ids come back over
 * its stdout while its stdin stays open as the leash that ends it. Focus, stacking and activation
 * are set by short runs of the same client, and the pointer by xdotool; a non-zero exit becomes an
 * exception.
 */
#include "support/surface_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "bridge/desktop_surface_policy.h"
#include "support/fake_program.h"
#include "support/private_x_server.h"

extern char** environ;

namespace orrivel::testing {

SurfaceWindow::SurfaceWindow(const std::filesystem::path& program, const std::string& title,
                             const std::vector<std::string>& words) {
  // Close-on-exec leaves the child just the two ends duplicated below. If another client inherited
  // in[1], closing it here would not end this one's input.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  shell_like_spawn_attributes(attr, true);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), words.begin(), words.end());
  args.push_back(title);
  std::vector<char*> argv;
  // These pointers borrow from args, which must not grow or change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& path = args.front();
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  // posix_spawn returns its error instead of setting errno. No child exists on this path, so there
  // is nothing to reap.
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    throw std::runtime_error("could not start " + path);
  }
  // The parent has closed its copy of out[1], so a client that dies early ends this read at once
  // rather than after 20 s.
  const auto ids = read_lines(out[0], 3, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ::close(out[0]);
  // The third is the popup's (0x0 without one), which no test needs by its id.
  if (ids.size() == 3 && ids[2].starts_with("0x")) {
    // With fewer than three lines both ids stay empty, and the check below treats that like a
    // malformed id.
    id_ = ids[0];
    child_id_ = ids[1];
  }
  // A constructor that throws gets no destructor call, so the child is killed and reaped here.
  if (!id_.starts_with("0x") || !child_id_.starts_with("0x")) {
    ::kill(pid_, SIGKILL);
    ::close(stdin_fd_);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the surface window gave no window id");
  }
}

SurfaceWindow::~SurfaceWindow() {
  ::close(stdin_fd_);
  // Up to 500 polls 10 ms apart give the client about 5 s before SIGKILL; the waitpid after it
  // leaves no zombie.
  int status = 0;
  // The client leaves when its input closes; a stuck one is not waited for long.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(10'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// The server is the first member, so it is up before DISPLAY is pointed at it. Members are
// destroyed in reverse, so the old environment is back before the server stops.
SurfaceDesktop::SurfaceDesktop(int screens) : server_(PrivateXServer::Size{.screens = screens}) {
  env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", server_.display()));
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("XAUTHORITY", std::nullopt));
  // Outside TMPDIR and HOME, whose paths name this system: an executable's whole path is
  // classified, and those words are protected.
  std::string tmpl = "/var/tmp/surfXXXXXX";
  // mkdtemp writes the chosen name over the X's in place, which is why tmpl is a mutable string
  // and is assigned afresh for the second try.
  if (!::mkdtemp(tmpl.data())) {
    tmpl = "/dev/shm/surfXXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no folder for the surface windows");
  }
  apps_ = std::filesystem::canonical(tmpl);
  // Every refusal a test sees must be its own case's: the folder's words must match no term.
  const desktop_surface_policy::ActiveSurface plain{1, "plain", (apps_ / "plain").string(), "Plain",
                                                    std::string("0x1"), std::nullopt};
  // An empty result means the plain path was classified as protected. The folder is removed before
  // the throw, as the destructor will not run.
  if (auto classified = desktop_surface_policy::protected_surface_reason(plain); !classified) {
    std::filesystem::remove_all(apps_);
    throw std::runtime_error(apps_.string() + " names a protected surface: " + classified.error().message);
  }
}

SurfaceDesktop::~SurfaceDesktop() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(apps_, ec);
}

std::filesystem::path SurfaceDesktop::install(const std::string& relative) const {
  const std::filesystem::path target = apps_ / relative;
  // For "chase/viewer" this makes the "chase" folder first; copy_file does not create parents.
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(ORRIVEL_SURFACE_WINDOW_PATH, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

std::unique_ptr<SurfaceWindow> SurfaceDesktop::open(const std::string& relative, const std::string& title,
                                                    const std::vector<std::string>& words) const {
  const std::filesystem::path program = apps_ / relative;
  // A file already there is started as it stands, so several windows can come from one installed
  // copy.
  if (!std::filesystem::exists(program)) install(relative);
  return std::make_unique<SurfaceWindow>(program, title, words);
}

std::unique_ptr<SurfaceWindow> SurfaceDesktop::open_on_screen(int screen, const std::string& relative,
                                                              const std::string& title,
                                                              const std::vector<std::string>& words) const {
  // The client opens DISPLAY's default screen: ":N.S" makes that screen S.
  ScopedEnv on_screen("DISPLAY", display() + "." + std::to_string(screen));
  // The spawn hands over the environment before open returns, so the override can end here while
  // the client keeps its screen. With display ":5", screen 1 is ":5.1".
  return open(relative, title, words);
}

void SurfaceDesktop::activate(const std::string& window_id) const {
  auto r = run_program({ORRIVEL_SURFACE_WINDOW_PATH, "--activate", window_id}, {}, std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("setting _NET_ACTIVE_WINDOW failed: " + r.err);
}

void SurfaceDesktop::place_pointer(int x, int y, int screen) const {
  // DISPLAY is set back to the bare server name for this call, whatever a test has put there; the
  // screen travels as an argument instead.
  ScopedEnv own("DISPLAY", display());
  auto r = run_program({"xdotool", "mousemove", "--screen", std::to_string(screen), std::to_string(x), std::to_string(y)},
                       {}, std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("placing the pointer failed: " + r.err);
}

void SurfaceDesktop::focus(const std::string& target) const {
  auto r = run_program({ORRIVEL_SURFACE_WINDOW_PATH, "--focus", target}, {}, std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("setting the input focus failed: " + r.err);
}

}  // namespace orrivel::testing

namespace orrivel::testing {

void SurfaceDesktop::stack(const std::vector<std::string>& window_ids) const {
  std::vector<std::string> argv{ORRIVEL_SURFACE_WINDOW_PATH, "--stacking"};
  // The ids follow the option in the caller's order, bottom window first.
  argv.insert(argv.end(), window_ids.begin(), window_ids.end());
  auto r = run_program(argv, {}, std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("setting _NET_CLIENT_LIST_STACKING failed: " + r.err);
}

std::string no_seat_manager() {
  const char* home = std::getenv("HOME");
  // Without HOME the path lies under /nonexistent, where create_directories throws unless the
  // process may create it.
  const auto dir = std::filesystem::path(home ? home : "/nonexistent") / "seats";
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace orrivel::testing
