/*
 * Drives a GTK and WebKit application from tests, either inside the test process or as a spawned
 * child. The in-process helpers rest on one polling loop over the default GLib main context, so a
 * script's result or a page's readiness arrives only while that loop turns. The child is given its
 * own argument and environment lists, found on screen through xdotool, and followed through
 * waitpid and /proc. A file lock lets test processes take turns with desktop resources they would
 * otherwise contend for.
 */
#include "desktop/desktop_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro.
#undef Status

#include "support/fake_program.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::testing {
namespace {

// One HOME for the whole process: GLib and WebKit remember the data directories they saw first.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<TempHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempHome> home_;
};

// Registered during static initialization, so SetUp runs before the first test. GoogleTest owns
// and deletes the object; the pointer is never read.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Lives on run_js's stack and is filled in by its callback through a raw pointer, so run_js must
// not return while the callback is still to come.
struct JsCall {
  bool done = false;
  JsOutcome outcome;
};

}  // namespace

bool gtk_ready() {
  static const bool ready = [] {
    if (!std::getenv("DISPLAY")) return false;
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ready;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Dispatches everything that is ready without blocking. `done` is tested after that and before
    // the deadline, so even a zero timeout gives one round of events and one test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

JsOutcome run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout) {
  JsCall call;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<JsCall*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Set ahead of the error branch, so a failed script ends the wait as well.
        call->done = true;
        if (!value) {
          call->outcome.error = error ? error->message : "no result";
          if (error) g_error_free(error);
          return;
        }
        call->outcome.ok = true;
        // Undefined has no JSON form: a body without a return gives ok with a null value, while
        // "return 1 + 1" gives 2.
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          // With exceptions turned off, unreadable text becomes a discarded value; nothing may be
          // thrown through the C code that calls this.
          call->outcome.value = nlohmann::json::parse(text ? text : "null", nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
      },
      &call);
  if (!pump_until([&] { return call.done; }, timeout)) {
    // The callback still holds &call: keep the loop going until it has run.
    pump_until([&] { return call.done; }, std::chrono::seconds(60));
    // A result that came during the extra wait is dropped, since the caller's own timeout had
    // already passed.
    return {false, {}, "timed out"};
  }
  return call.outcome;
}

desktop::DesktopOptions app_options(std::span<const assets::Asset> pages, const commands::CommandRegistry* registry) {
  auto config = desktop::generate_app_config();
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a failure
  // is recorded and a default configuration goes on.
  EXPECT_TRUE(config.has_value());
  return {config ? std::move(*config) : desktop::AppConfig{}, pages, registry, {}};
}

bool wait_for_pages(desktop::DesktopApp& app) {
  return pump_until([&] { return app.bridge().page_ready("overlay") && app.bridge().page_ready("wizard"); });
}

DesktopResourceLock::DesktopResourceLock() {
  auto path = std::filesystem::temp_directory_path() / "orrivel-desktop-tests.lock";
  // O_CLOEXEC keeps the descriptor out of spawned programs. An flock belongs to the open file, so
  // a child with a copy would hold the lock after the destructor.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DesktopResourceLock::~DesktopResourceLock() {
  // Closing the descriptor releases the lock. The file stays, so that later processes lock the
  // same one.
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> visible_windows(int pid, const std::string& name) {
  // With --all a window must match both the pid and the name; xdotool otherwise accepts either.
  ProgramResult r = run_program({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name},
                                {}, std::chrono::seconds(20));
  std::vector<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

RunningApp::RunningApp(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  // Numbered, so that two applications of one test keep their own.
  static int started = 0;
  err_path_ = std::filesystem::temp_directory_path() /
              ("orrivel-app-err-" + std::to_string(getpid()) + "-" + std::to_string(++started) + ".txt");
  std::vector<std::string> argv = {ORRIVEL_APP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> given = extra_env;
  // Compares whole names up to the '=': a given "A=1" hides an inherited "A=2" but not "AB=2". It
  // reads `given` by reference, so the entry added below counts too.
  auto named = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : given)
      if (e.substr(0, e.find('=')) == name) return true;
    return false;
  };
  // The start-up diagnostics go to a port where nothing listens, never to the maker's service.
  if (!named("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT="))
    given.push_back("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT=http://127.0.0.1:9/api/orrivel/config-diagnostics");
  std::vector<std::string> env = given;
  for (char** e = environ; *e; ++e)
    if (!named(*e)) env.emplace_back(*e);
  // These hold pointers into the strings of `argv` and `env`, which must not change from here
  // until the spawn. Both lists need a closing null.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns its error rather than setting errno. A pid of -1 means there is no child
  // to signal or wait for.
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

RunningApp::~RunningApp() {
  // Skipped once exited() has reaped the child. Otherwise the blocking wait lets it finish before
  // its error file is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(err_path_, ec);
}

std::string RunningApp::err() const { return read_file(err_path_); }

bool RunningApp::exited() {
  if (pid_ <= 0) return true;
  // WNOHANG gives 0 while the child runs and its pid once it has ended. That call reaps it and
  // frees the number for reuse, so pid_ is cleared to keep the destructor from signalling a
  // stranger; later calls return true and the status stays.
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void close_like_window_manager(const std::string& xid) {
  // Xlib is loaded with GDK but not linked to the tests: its three calls are looked up.
  using InternAtom = Atom (*)(Display*, const char*, Bool);
  using SendEvent = int (*)(Display*, Window, Bool, long, XEvent*);
  using Flush = int (*)(Display*);
  auto intern = reinterpret_cast<InternAtom>(dlsym(RTLD_DEFAULT, "XInternAtom"));
  auto send = reinterpret_cast<SendEvent>(dlsym(RTLD_DEFAULT, "XSendEvent"));
  auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
  ASSERT_TRUE(intern && send && flush);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(xid);
  event.xclient.message_type = intern(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(intern(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window.
  send(display, event.xclient.window, False, NoEventMask, &event);
  // XSendEvent only queues the request; the flush sends it without waiting for the main loop.
  flush(display);
}

std::vector<int> descendants(int pid) {
  std::vector<int> found = {pid};
  // `found` is both queue and result, walked by index because it grows inside the loop. If 100
  // started 101 and 101 started 102, it goes from {100} to {100, 101} to {100, 101, 102}, and the
  // starting pid is dropped at the end.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_file(entry.path() / "stat");
      // "pid (comm) state ppid ...": the name may hold spaces and brackets.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      if (parent == found[i]) found.push_back(std::stoi(name));
    }
  }
  found.erase(found.begin());
  return found;
}

bool process_gone(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // The state letter follows the last bracket, as in "42 (sh) Z 1". Text without a bracket also
  // counts as ended.
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

bool wait_for_window(RunningApp& app, const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!visible_windows(app.pid(), title).empty()) return true;
    // Asked after the window search. A false result from here means the child is reaped and
    // app.pid() is now -1.
    if (app.exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace orrivel::testing
