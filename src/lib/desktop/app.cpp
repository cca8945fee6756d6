#include "lib/app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "lib/assets.h"
#include "lib/core/setup.h"
#include "lib/core/shell.h"
#include "lib/desktop/app_config.h"
#include "lib/desktop/deep_links.h"
#include "lib/desktop/desktop_app.h"
#include "lib/desktop/single_instance.h"

namespace orrivel {
namespace {

void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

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

}  // namespace

int run_app(const std::vector<std::string>& args) {
  const bool demo = demo_mode(args);

  auto config = desktop::generate_app_config();
  if (!config) {
    log_line("[app] " + config.error().message);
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
      log_line("[single-instance] " + acquired.error().message);
      return 1;
    }
    log_line("[single-instance] " + acquired.error().message + "; starting without the single-instance guard");
  } else if (std::holds_alternative<desktop::HandedOff>(*acquired)) {
    return 0;
  } else {
    guard = std::move(std::get<std::unique_ptr<desktop::SingleInstance>>(*acquired));
  }

  g_set_prgname("orrivel-studio");
  g_set_application_name(config->product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    log_line(std::string("[app] cannot open a display (DISPLAY=") + (display ? display : "") + ")");
    return 1;
  }

  desktop::DesktopApp app({std::move(*config), assets::all(), &commands::registry()});
  shell::set_app(&app);
  app.set_startup_deep_links(desktop::deep_links_in(args));
  hand_offs->attach(&app);

  setup::app_setup(app, {demo});
  gtk_main();

  hand_offs->attach(nullptr);
  shell::set_app(nullptr);
  return 0;
}

}  // namespace orrivel
