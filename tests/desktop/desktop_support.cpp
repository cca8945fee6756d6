#include "desktop/desktop_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "support/fake_program.h"
#include "support/temp_home.h"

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

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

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
        call->done = true;
        if (!value) {
          call->outcome.error = error ? error->message : "no result";
          if (error) g_error_free(error);
          return;
        }
        call->outcome.ok = true;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          call->outcome.value = nlohmann::json::parse(text ? text : "null", nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
      },
      &call);
  if (!pump_until([&] { return call.done; }, timeout)) {
    // The callback still holds &call: keep the loop going until it has run.
    pump_until([&] { return call.done; }, std::chrono::seconds(60));
    return {false, {}, "timed out"};
  }
  return call.outcome;
}

desktop::DesktopOptions app_options(std::span<const assets::Asset> pages, const commands::CommandRegistry* registry) {
  auto config = desktop::generate_app_config();
  EXPECT_TRUE(config.has_value());
  return {config ? std::move(*config) : desktop::AppConfig{}, pages, registry};
}

bool wait_for_pages(desktop::DesktopApp& app) {
  return pump_until([&] { return app.bridge().page_ready("overlay") && app.bridge().page_ready("wizard"); });
}

DesktopResourceLock::DesktopResourceLock() {
  auto path = std::filesystem::temp_directory_path() / "orrivel-desktop-tests.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DesktopResourceLock::~DesktopResourceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> visible_windows(int pid, const std::string& name) {
  ProgramResult r = run_program({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name},
                                {}, std::chrono::seconds(20));
  std::vector<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

}  // namespace orrivel::testing
