// The desktop application: the two windows with their web views, the page bridge, and the
// platform parts the set-up installs (tray icon, global shortcuts, deep links). It is the
// process's shell::AppShell once installed with shell::set_app.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets.h"
#include "lib/core/commands.h"
#include "lib/core/setup.h"
#include "lib/core/shell.h"
#include "lib/desktop/app_config.h"
#include "lib/desktop/bridge.h"

namespace orrivel::desktop {

class GlobalShortcuts;
class TrayIcon;

struct DesktopOptions {
  AppConfig config;
  std::span<const assets::Asset> assets;
  const commands::CommandRegistry* registry = nullptr;  // none: commands::registry()
  // The tray's Quit (false) and Relaunch (true): the owner of the main loop ends it. None: the
  // request is only logged.
  std::function<void(bool relaunch)> on_exit_request;
};

// Created on the GTK thread after gtk_init; its window operations and emit may be called from
// any thread (they run on the GTK thread).
class DesktopApp final : public shell::AppShell, public setup::SetupHost {
 public:
  explicit DesktopApp(DesktopOptions options);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // shell::AppShell
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_overlay_window() override;
  void hide_overlay_window() override;
  void show_wizard_window() override;
  void close_wizard_window() override;
  bool window_exists(std::string_view label) const override;

  // setup::SetupHost
  // Without an indicator host the application runs without a tray icon: the overlay is told
  // ("orrivel:tray-unavailable") and offers Quit, and closing the last window ends the program.
  Status install_tray() override;
  Status register_global_shortcuts() override;
  Status install_deep_link_handler() override;
  Status listen_reopen_wizard() override;

  // A later start handed over its arguments: show the overlay and act on its deep links.
  void handle_second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  // Acts on a deep link now if the handler is installed, else once it is.
  void open_deep_link(std::string url);
  // Ends the application (false) or starts it afresh (true): the one operation behind the tray's
  // Quit and Relaunch, the overlay's Quit when there is no tray, and the updater's restart. The owner of the main loop gets the request on
  // the GTK thread; any thread may ask.
  void request_exit(bool relaunch);
  // The global shortcut's action: hides a visible overlay, shows a hidden one.
  void toggle_overlay();
  // The deep links of this process's own start, acted on when the handler is installed.
  void set_startup_deep_links(std::vector<std::string> urls);

  GtkWindow* window(std::string_view label) const;
  WebKitWebView* view(std::string_view label) const;
  PageBridge& bridge() { return *bridge_; }
  const AppConfig& config() const { return options_.config; }

 private:
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;  // held
    WebKitWebView* view = nullptr;
  };
  void create_window(const WindowConfig& config);
  void on_main(std::function<void()> fn);
  void show_window(std::string_view label);
  void on_window_closed();

  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  DesktopOptions options_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::vector<Window> windows_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  bool tray_missing_ = false;
  bool deep_links_ready_ = false;
  std::vector<std::string> pending_deep_links_;
};

}  // namespace orrivel::desktop
