/*
 * Runs the GTK side of the application: one WebKit window per configured page, the page bridge,
 * and the tray icon, global shortcuts and deep links that act on them. The constructor builds the
 * web context, the bridge and then the windows; the install and register methods add the rest.
 * Shell calls such as emit or show_overlay_window pass through on_main, which takes them to the
 * GTK thread and drops them once the app is gone. Methods that touch GTK directly, such as
 * show_window and toggle_overlay, have to be called on that thread.
 */
#include "lib/desktop/desktop_app.h"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; here it is orrivel::Status.
#undef Status

#include <cstdio>

#include <fmt/core.h>

#include "bridge/runtime.h"
#include "lib/desktop/assets_scheme.h"
#include "lib/desktop/deep_links.h"
#include "lib/desktop/main_thread.h"
#include "lib/desktop/shortcuts.h"
#include "lib/desktop/tray.h"

namespace orrivel::desktop {
namespace {


std::string_view asset_bytes(std::span<const assets::Asset> assets, std::string_view path) {
  for (const assets::Asset& a : assets)
    if (a.path && a.path == path) return a.bytes;
  return {};
}

GdkPixbuf* pixbuf_from(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so a reference is taken before the loader is released; the
    // caller has to drop it.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Links meant for the outside: handed to the default browser or mail program, never loaded in
// the app's views. Other schemes (file:, custom handlers) are not passed on.
bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

void open_external(const std::string& uri) {
  // The browser that xdg-open starts must outlive it, so this is a plain detached spawn rather
  // than a run of the process runner, which ends its child's whole process group.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // The child watch below needs G_SPAWN_DO_NOT_REAP_CHILD to collect the exit status. The address
  // is one argument with no shell in between, so characters such as "&" in it need no quoting.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL),
                     nullptr, nullptr, &pid, &error)) {
    diagnostic_line(fmt::format("[opener] could not start xdg-open: {}", error->message));
    g_error_free(error);
    return;
  }
  g_child_watch_add(pid, [](GPid child, gint status, gpointer) {
    GError* failure = nullptr;
    if (!g_spawn_check_wait_status(status, &failure)) {
      diagnostic_line(fmt::format("[opener] xdg-open failed: {}", failure->message));
      g_error_free(failure);
    }
    g_spawn_close_pid(child);
  }, nullptr);
}

// Returning TRUE tells WebKit the decision was made here; FALSE leaves it to the default handling,
// as for responses. Only navigation within the app's origin loads in the view. A clicked https
// link opens in the default browser instead, while a script that sets the location to the same
// address only leaves a log line.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool clicked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && is_external_link(uri)) open_external(uri);
  else diagnostic_line(fmt::format("[window] refused navigation to {}", uri));
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  diagnostic_line(fmt::format("[window] the page's web process ended ({}); reloading",
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
  webkit_web_view_reload(view);
}

}  // namespace

// Work queued from other threads may run after the app is gone (tests build and drop apps): it
// runs only while the app lives, and both happen on the GTK thread.
void DesktopApp::on_main(std::function<void()> fn) {
  // Only a weak reference is captured, so queued work does not keep alive_ going and finds it
  // expired once the app is destroyed.
  run_on_main([alive = std::weak_ptr<char>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// Order matters: the scheme must be registered before a window loads a page through it, and the
// bridge must exist before create_window attaches a view to it. options_ is filled first because
// both are given parts of it.
DesktopApp::DesktopApp(DesktopOptions options) : options_(std::move(options)) {
  mark_main_thread();
  if (!options_.registry) options_.registry = &commands::registry();
  context_ = webkit_web_context_new();
  // The pages are local and small: keep no web caches for them.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context_, options_.assets, options_.config.content_security_policy);
  bridge_ = std::make_unique<PageBridge>(*options_.registry, options_.config.permissions);
  for (const WindowConfig& wc : options_.config.windows) create_window(wc);
}

DesktopApp::~DesktopApp() {
  // Shortcuts and tray go first because their callbacks hold this and reach the windows and the
  // bridge.
  shortcuts_.reset();
  tray_.reset();
  for (Window& w : windows_) {
    // Destroying ends GTK's own hold on the window and takes the view inside with it; the unref
    // then gives back the reference taken in create_window.
    gtk_widget_destroy(w.window);
    g_object_unref(w.window);
  }
  windows_.clear();
  bridge_.reset();
  g_object_unref(context_);
}

void DesktopApp::create_window(const WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
  // Both pages come from the app's own origin: the later views share the first one's web
  // process instead of starting one each.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.front().view;
  // A related view takes its web context from the view it is related to, so only the first window
  // names context_.
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                      "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  bridge_->attach(view, config.label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns top-level windows; this extra reference keeps the pointer in windows_ valid until the
  // destructor releases it.
  g_object_ref(window);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  for (const std::string& icon : options_.config.icons) {
    if (GdkPixbuf* pixbuf = pixbuf_from(asset_bytes(options_.assets, icon))) {
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
      break;
    }
  }
  // The windows live as long as the process: closing one hides it, and every summon finds it.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     // Hidden before on_window_closed runs, since that looks for windows still
                     // visible. The TRUE below stops GTK from destroying the window, its default
                     // for this event.
                     gtk_widget_hide(widget);
                     static_cast<DesktopApp*>(self)->on_window_closed();
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  windows_.push_back({config.label, window, view});
  webkit_web_view_load_uri(view, app_url(config.page).c_str());
}

GtkWindow* DesktopApp::window(std::string_view label) const {
  for (const Window& w : windows_)
    if (w.label == label) return GTK_WINDOW(w.window);
  return nullptr;
}

// The window list is built before any page can call a command and never changes afterwards, so
// workers may read it.
bool DesktopApp::window_exists(std::string_view label) const { return window(label) != nullptr; }

WebKitWebView* DesktopApp::view(std::string_view label) const {
  for (const Window& w : windows_)
    if (w.label == label) return w.view;
  return nullptr;
}

void DesktopApp::show_window(std::string_view label) {
  GtkWindow* w = window(label);
  if (!w) {
    diagnostic_line(fmt::format("[window] no window labelled {}", label));
    return;
  }
  // Showing does not bring back a minimised window, hence the deiconify. The native window is
  // asked for only after the show, because GTK creates it when the widget is realised.
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gdk) {
    diagnostic_line(fmt::format("[window] set_focus: the {} window has no native window", label));
    return;
  }
  // The window manager only lets a window take the focus with a current timestamp.
  if (GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(w, gdk_x11_get_server_time(gdk));
  else gtk_window_present(w);
}

void DesktopApp::emit(std::string_view event, const nlohmann::json& payload) {
  on_main([this, event = std::string(event), payload] { bridge_->emit(event, payload); });
}

void DesktopApp::show_overlay_window() {
  on_main([this] { show_window("overlay"); });
}

void DesktopApp::hide_overlay_window() {
  on_main([this] {
    if (GtkWindow* w = window("overlay")) gtk_widget_hide(GTK_WIDGET(w));
  });
}

void DesktopApp::show_wizard_window() {
  on_main([this] { show_window("wizard"); });
}

void DesktopApp::close_wizard_window() {
  on_main([this] {
    if (GtkWindow* w = window("wizard")) gtk_widget_hide(GTK_WIDGET(w));
  });
}

// GTK still reports a minimised window as visible, so visibility alone would hide a window the
// user cannot see. A visible one is hidden; a hidden or minimised one is shown and given the
// focus.
void DesktopApp::toggle_overlay() {
  GtkWindow* w = window("overlay");
  if (!w) return show_window("overlay");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  if (gtk_widget_get_visible(GTK_WIDGET(w)) && !iconified) gtk_widget_hide(GTK_WIDGET(w));
  else show_window("overlay");
}

// With a tray icon the application goes on in the tray when its windows are closed. Without one
// nothing would be left to reach it by, so closing the last window ends it.
void DesktopApp::on_window_closed() {
  if (!tray_missing_) return;
  for (const Window& w : windows_)
    if (gtk_widget_get_visible(w.window)) return;
  diagnostic_line("[app] the last window was closed and there is no tray icon; quitting");
  request_exit(false);
}

void DesktopApp::request_exit(bool relaunch) {
  on_main([this, relaunch] {
    if (options_.on_exit_request) options_.on_exit_request(relaunch);
    else diagnostic_line(relaunch ? "[app] relaunch asked; nothing owns the main loop" : "[app] quit asked; nothing owns the main loop");
  });
}

// Returns success even without a tray, so the caller can go on; tray_missing_ then makes
// on_window_closed quit with the last window.
Status DesktopApp::install_tray() {
  std::string_view icon = asset_bytes(options_.assets, options_.config.icons.empty() ? "" : options_.config.icons[0]);
  auto tray = TrayIcon::create(options_.config.identifier, options_.config.product_name, icon,
                               {.show = [this] { show_overlay_window(); },
                                .relaunch = [this] { request_exit(true); },
                                .quit = [this] { request_exit(false); }});
  if (!tray) {
    diagnostic_line("[tray] " + tray.error().message);
    // The overlay then offers the tray's Quit itself.
    tray_missing_ = true;
    // Registered before the event below goes out, so a page that answers it with a quit is heard.
    // Only the overlay's request is followed.
    bridge_->listen("orrivel:quit", [this](std::string_view window, const nlohmann::json&) {
      if (window == "overlay") request_exit(false);
    });
    bridge_->emit("orrivel:tray-unavailable", nullptr);
    return {};
  }
  tray_ = std::move(*tray);
  return {};
}

Status DesktopApp::register_global_shortcuts() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    diagnostic_line("[shortcut] global shortcuts need an X11 session; none are registered");
    return {};
  }
  ShortcutHandlers handlers;
  // These handlers use GTK and the bridge without on_main, so they have to be called on the main
  // thread.
  handlers.summon = [this] {
    toggle_overlay();
    bridge_->emit("orrivel:hotkey-summon", nullptr);
  };
  handlers.push_to_talk = [this](bool pressed) { bridge_->emit("orrivel:voice-pth", {{"pressed", pressed}}); };
  auto shortcuts = GlobalShortcuts::start(std::move(handlers));
  if (!shortcuts) {
    diagnostic_line("[shortcut] " + shortcuts.error().message + "; no shortcuts are registered");
    return {};
  }
  // A refused shortcut is only reported and the object is still kept. The list is read before the
  // move below empties the pointer.
  for (const std::string& name : (*shortcuts)->refused())
    diagnostic_line("[shortcut] " + name + " is held by another program; it is not registered");
  shortcuts_ = std::move(*shortcuts);
  return {};
}

Status DesktopApp::install_deep_link_handler() {
  // Set before the replay, otherwise open_deep_link would put each link back on the waiting list.
  deep_links_ready_ = true;
  std::vector<std::string> pending = std::move(pending_deep_links_);
  pending_deep_links_.clear();
  for (std::string& url : pending) open_deep_link(std::move(url));
  if (auto exe = installed_program_path()) {
    // Registration starts other programs and may wait up to 20 seconds for xdg-mime, so it runs on
    // the pool rather than the GTK thread. The task captures only the path, not this, and may
    // therefore outlast the app.
    runtime::default_pool().post([exe = *exe] {
      if (auto done = register_url_scheme_handler(exe); !done)
        diagnostic_line("[deep-link] could not register the orrivel-studio:// handler: " + done.error().message);
    });
  }
  return {};
}

Status DesktopApp::listen_reopen_wizard() {
  bridge_->listen("orrivel:reopen-wizard", [this](std::string_view window, const nlohmann::json& payload) {
    if (window != "overlay") return;
    show_window("wizard");
    // The route is optional: without a string there the wizard just opens. The key is tested first
    // because operator[] on a const json must not be given a missing key.
    if (payload.is_object() && payload.contains("route") && payload["route"].is_string())
      bridge_->emit("orrivel:wizard-route", {{"route", payload["route"]}});
  });
  return {};
}

// The flag and the waiting list are used inside on_main, so they need no lock as long as
// install_deep_link_handler also runs on the GTK thread. Links that arrive before it are kept in
// order and replayed by it.
void DesktopApp::open_deep_link(std::string url) {
  on_main([this, url = std::move(url)]() mutable {
    if (!deep_links_ready_) {
      pending_deep_links_.push_back(std::move(url));
      return;
    }
    handle_deep_link(*this, parse_deep_link(url));
  });
}

void DesktopApp::set_startup_deep_links(std::vector<std::string> urls) {
  for (std::string& url : urls) open_deep_link(std::move(url));
}

void DesktopApp::handle_second_instance(const std::vector<std::string>& argv, const std::string&) {
  on_main([this, argv] {
    show_window("overlay");
    for (std::string& url : deep_links_in(argv)) open_deep_link(std::move(url));
  });
}

}  // namespace orrivel::desktop
