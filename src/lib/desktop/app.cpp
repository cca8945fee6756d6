#include "lib/app.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bridge/browser_automation.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/updater.h"
#include "lib/assets.h"
#include "lib/core/setup.h"
#include "lib/core/shell.h"
#include "lib/core/shell_updater.h"
#include "lib/desktop/app_config.h"
#include "lib/desktop/deep_links.h"
#include "lib/desktop/desktop_app.h"
#include "lib/desktop/single_instance.h"

namespace orrivel {
namespace {


bool demo_mode(const std::vector<std::string>& args) {
  const char* env = std::getenv("ORRIVEL_DEMO");
  if (env && std::string_view(env) == "1") return true;
  for (const std::string& a : args)
    if (a == "--demo") return true;
  return false;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

enum class HomeInstance { held, taken, unguarded };

// The bus name keeps one instance per D-Bus session; two sessions on one home folder (or one
// without a bus) would still run two, each writing the same files as if alone. A flock on
// `instance.lock`, held until the process ends (and dropped by an exec, so a relaunch takes it
// again), keeps one per home folder.
HomeInstance hold_home_instance_lock(fs::UniqueFd& held) {
  auto unguarded = [](const std::string& why) {
    diagnostic_line("[single-instance] " + why + "; starting without the home folder guard");
    return HomeInstance::unguarded;
  };
  auto dir = ensure_state_dir();
  if (!dir) return unguarded(dir.error().message);
  const std::filesystem::path path = *dir / "instance.lock";
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return unguarded("open " + path.string() + ": " + errno_text(errno));
  int taken = 0;
  do taken = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    if (errno == EWOULDBLOCK) return HomeInstance::taken;
    return unguarded("lock " + path.string() + ": " + errno_text(errno));
  }
  held = std::move(fd);
  return HomeInstance::held;
}

// Hand-offs can arrive on the guard's thread before the windows exist: they wait here and are
// passed on once the application is up.
struct HandOffs {
  std::mutex mutex;
  desktop::DesktopApp* app = nullptr;
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting;

  void arrive(std::vector<std::string> argv, std::string cwd) {
    std::lock_guard lock(mutex);
    if (app) app->handle_second_instance(argv, cwd);
    else waiting.emplace_back(std::move(argv), std::move(cwd));
  }
  void attach(desktop::DesktopApp* to) {
    std::lock_guard lock(mutex);
    app = to;
    if (!app) return;
    for (auto& [argv, cwd] : waiting) app->handle_second_instance(argv, cwd);
    waiting.clear();
  }
};

// The application the updater's restart asks, while it runs: an install that finishes after the
// main loop ended has nothing left to restart.
struct RelaunchTarget {
  std::mutex mutex;
  desktop::DesktopApp* app = nullptr;

  void attach(desktop::DesktopApp* to) {
    std::lock_guard lock(mutex);
    app = to;
  }
  void relaunch() {
    std::lock_guard lock(mutex);
    if (app) app->request_exit(true);
  }
};

// The shell's updater, built afresh for each check or install from the configuration's updater
// section, and the relaunch the tray's Relaunch also uses.
void install_updater(const desktop::UpdaterConfig& config, std::shared_ptr<RelaunchTarget> target) {
  updater::set_updater_host(
      {[config]() -> std::expected<std::unique_ptr<updater::ShellUpdater>, std::string> {
         auto settings = shell_updater::settings_for_this_install(config.endpoints, config.pubkey);
         if (!settings) return std::unexpected(settings.error());
         return shell_updater::make_updater(std::move(*settings));
       },
       [target] { target->relaunch(); }});
}

// Replaces this process with a fresh start of the same program and arguments, less the deep
// links of the first start (they were acted on once). Returns only when that fails.
void relaunch_self(const std::vector<std::string>& args) {
  std::string program = "/proc/self/exe";
  // An APPIMAGE inherited from another application's AppImage is that application, not this one.
  if (auto appimage = shell_updater::running_appimage(); appimage && appimage->is_absolute()) {
    program = appimage->string();
  } else {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // An update may have replaced the file: start what is at its path now.
    constexpr std::string_view kDeleted = " (deleted)";
    if (!ec && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (!ec && !exe.empty()) program = exe;
  }
  const std::vector<std::string> links = desktop::deep_links_in(args);
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || std::find(links.begin(), links.end(), args[i]) == links.end()) argv.push_back(args[i]);
  if (argv.empty()) argv.push_back(program);
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), cargv.data());
  diagnostic_line(std::string("[app] relaunch failed: ") + std::strerror(errno));
}

}  // namespace

int run_app(const std::vector<std::string>& args) {
  const bool demo = demo_mode(args);

  auto config = desktop::generate_app_config();
  if (!config) {
    diagnostic_line("[app] " + config.error().message);
    return 1;
  }

  // The guard comes first: a later start hands over its arguments and ends without opening a
  // display or touching any state.
  auto hand_offs = std::make_shared<HandOffs>();
  std::unique_ptr<desktop::SingleInstance> guard;
  auto acquired = desktop::acquire_single_instance(
      config->identifier, args, current_dir(),
      [hand_offs](std::vector<std::string> argv, std::string cwd) { hand_offs->arrive(std::move(argv), std::move(cwd)); });
  if (!acquired) {
    if (acquired.error().kind != "dbus_unavailable") {
      diagnostic_line("[single-instance] " + acquired.error().message);
      return 1;
    }
    diagnostic_line("[single-instance] " + acquired.error().message + "; starting without the single-instance guard");
  } else if (std::holds_alternative<desktop::HandedOff>(*acquired)) {
    return 0;
  } else {
    guard = std::move(std::get<std::unique_ptr<desktop::SingleInstance>>(*acquired));
  }
  fs::UniqueFd home_lock;
  if (hold_home_instance_lock(home_lock) == HomeInstance::taken) {
    diagnostic_line("[single-instance] Orrivel Studio already runs for this home folder in another session; quitting");
    return 1;
  }

  g_set_prgname("orrivel-studio");
  g_set_application_name(config->product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    diagnostic_line(std::string("[app] cannot open a display (DISPLAY=") + (display ? display : "") + ")");
    return 1;
  }

  auto relaunch_target = std::make_shared<RelaunchTarget>();
  install_updater(config->updater, relaunch_target);
  bool relaunch = false;
  {
    desktop::DesktopApp app({std::move(*config), assets::all(), &commands::registry(), [&relaunch](bool again) {
                               relaunch = again;
                               gtk_main_quit();
                             }});
    shell::set_app(&app);
    app.set_startup_deep_links(desktop::deep_links_in(args));
    hand_offs->attach(&app);
    relaunch_target->attach(&app);

    setup::app_setup(app, {demo});
    gtk_main();

    relaunch_target->attach(nullptr);
    hand_offs->attach(nullptr);
    shell::set_app(nullptr);
  }
  // The name is released first, so that a new image becomes the first instance again.
  guard.reset();
  home_lock.reset();
  // A browser in its own process group survives both the exec and the exit, and would hold the
  // profile that the next launch needs.
  browser_automation::end_browser_session_at_exit();
  if (relaunch) relaunch_self(args);
  // The background tasks' threads run until the process ends and cannot be joined: a return
  // through exit() would run the static destructors while they still use what those destroy.
  std::fflush(nullptr);
  std::_Exit(relaunch ? 1 : 0);
}

}  // namespace orrivel
