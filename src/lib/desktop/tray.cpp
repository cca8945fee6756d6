/*
 * Puts an icon with a small menu into the desktop's tray, through an indicator library loaded at
 * run time. create() checks first that a host for such icons is on the session bus, then loads the
 * library, writes the icon file, and builds the menu whose entries call the owner's TrayActions.
 * Each step can end the creation with an error, and Impl's destructor releases whatever exists by
 * then. The icon is made active last, when its menu is complete.
 */
#include "lib/desktop/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "bridge/fsutil.h"

namespace orrivel::desktop {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// These two numbers are passed as the library's enum values; its headers are not included, so the
// function types below use plain int.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  using New = GObject* (*)(const gchar*, const gchar*, int, const gchar*);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetTarget = void (*)(GObject*, GtkWidget*);
  using SetTitle = void (*)(GObject*, const gchar*);
  New new_with_path = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTarget set_secondary_activate_target = nullptr;
  SetTitle set_title = nullptr;
};

// Tries the Ayatana library first and the older one second; both export the same function names.
// The message gathers the loader's error for each name. The handle is not closed, because the
// function pointers and the indicator object's code live in the library.
Result<Indicator> load_indicator() {
  void* lib = nullptr;
  std::string why;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    why += std::string(why.empty() ? "" : "; ") + dlerror();
  }
  if (!lib) return fail("indicator_unavailable", "no application indicator library: " + why);
  Indicator ind;
  ind.new_with_path = reinterpret_cast<Indicator::New>(dlsym(lib, "app_indicator_new_with_path"));
  ind.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(lib, "app_indicator_set_status"));
  ind.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(lib, "app_indicator_set_menu"));
  ind.set_secondary_activate_target =
      reinterpret_cast<Indicator::SetTarget>(dlsym(lib, "app_indicator_set_secondary_activate_target"));
  ind.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(lib, "app_indicator_set_title"));
  // set_title is left out of this test on purpose: create() checks it before use and goes without
  // a title if it is absent.
  if (!ind.new_with_path || !ind.set_status || !ind.set_menu || !ind.set_secondary_activate_target)
    return fail("indicator_unavailable", "the application indicator library lacks a needed function");
  return ind;
}

// Asks the bus whether the watcher's name has an owner, which does not start a watcher. An error
// or no answer within two seconds counts as no host. The call blocks its thread for that long at
// most.
bool indicator_host_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The indicator host loads the icon by name from a theme directory of ours.
Result<stdfs::path> write_icon(const std::string& identifier, std::string_view png) {
  // The returned directory and the file's base name have to match what create() passes to the
  // library: the directory as the theme path, `identifier` as the icon name.
  stdfs::path base = g_get_user_runtime_dir();
  stdfs::path relative = stdfs::path("orrivel-studio") / "icons";
  if (std::error_code ec = fs::ensure_private_dirs(base, relative))
    return fail(io_failed_error("tray icon directory " + (base / relative).string() + ": " + ec.message()));
  stdfs::path dir = base / relative;
  TRY(fs::write_file_atomic(dir / (identifier + ".png"), png));
  return dir;
}

}  // namespace

// Owns one reference to each object. The indicator is released before the menu it shows, and the
// bus connection last. `actions` is destroyed only after this destructor's body, so it outlives
// our references to the menu, whose entries point into it.
struct TrayIcon::Impl {
  GDBusConnection* bus = nullptr;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayActions actions;
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    if (bus) g_object_unref(bus);
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
TrayIcon::~TrayIcon() = default;

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& identifier, const std::string& title,
                                                   std::string_view icon_png, TrayActions actions) {
  // The session bus is shared by everything in the process, and the indicator library fetches it
  // again on its own. Held from here until the icon is gone, it is never finalised on a worker
  // thread while that fetch is under way, which could hand the library a dying connection.
  auto impl = std::make_unique<Impl>();
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("no_indicator_host", "no session bus (" + why + "); running without a tray icon");
  }
  // Checked before the library is loaded or a file written, so a desktop without a tray is left
  // untouched.
  if (!indicator_host_present(impl->bus))
    return fail("no_indicator_host", "no StatusNotifierWatcher on the session bus; running without a tray icon");
  Indicator ind = TRY(load_indicator());
  stdfs::path icon_dir = TRY(write_icon(identifier, icon_png));

  // Must be in place before the entries are added, since they keep addresses inside it.
  impl->actions = std::move(actions);
  impl->indicator = ind.new_with_path(identifier.c_str(), identifier.c_str(), kCategoryApplicationStatus,
                                      icon_dir.c_str());
  if (!impl->indicator) return fail("indicator_unavailable", "the application indicator could not be created");
  if (ind.set_title) ind.set_title(impl->indicator, title.c_str());

  // An indicator acts only through a menu: its first entry shows the overlay, and the same entry
  // answers the host's secondary activation (a middle click) directly. Closing a window only hides
  // it, so the menu is also where the application is ended or started afresh.
  impl->menu = gtk_menu_new();
  // A new widget has only a floating reference. Sinking it makes the reference ours, which is the
  // one Impl's destructor drops.
  g_object_ref_sink(impl->menu);
  Impl* raw = impl.get();
  // The signal gets the address of one function inside `raw->actions`, not a copy, so Impl must
  // not move while the menu exists. An action left empty gives an entry that does nothing.
  auto add = [&](const std::string& label, std::function<void()> TrayActions::*action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* fn = static_cast<std::function<void()>*>(data);
                       if (*fn) (*fn)();
                     }),
                     &(raw->actions.*action));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    return item;
  };
  GtkWidget* show = add("Show " + title, &TrayActions::show);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  add("Relaunch", &TrayActions::relaunch);
  add("Quit", &TrayActions::quit);
  // GTK widgets start hidden; without this the menu would open with no entries.
  gtk_widget_show_all(impl->menu);
  ind.set_menu(impl->indicator, GTK_MENU(impl->menu));
  ind.set_secondary_activate_target(impl->indicator, show);
  // A new indicator starts out passive, which hosts do not show; this call makes the icon appear.
  ind.set_status(impl->indicator, kStatusActive);
  return std::make_unique<TrayIcon>(std::move(impl));
}

}  // namespace orrivel::desktop
