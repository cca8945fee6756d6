// The GTK-free parts of the desktop shell: deep links, the permission table, the page policy,
// the asset lookup, the scheme registration, the set-up list and the recovery failure path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/secure_random.h"
#include "lib/assets.h"
#include "lib/core/commands.h"
#include "lib/core/setup.h"
#include "lib/core/shell.h"
#include "lib/desktop/app_config.h"
#include "lib/desktop/assets_scheme.h"
#include "lib/desktop/deep_links.h"
#include "lib/desktop/permissions.h"
#include "lib/desktop/single_instance.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using desktop::DeepLinkAction;

// Each row gives a link, the action expected and the decoded text. Scheme and action match in any
// case, and one closing slash is allowed. The first text parameter wins, so
// "x=1&text=%E2%9C%93&text=second" gives the check mark. A plus becomes a space while %2B stays a
// plus; a byte that is not UTF-8 becomes U+FFFD, and a lone percent sign stays. An empty text is
// still a send, but a send with no text parameter is unknown, also when "text=x" stands in the
// fragment.
TEST(DeepLinks, ParsesEachActionAndRefusesEverythingElse) {
  struct Case {
    const char* url;
    DeepLinkAction action;
    // Empty for the actions that carry no text, and also for a send whose text parameter is empty.
    const char* text;
  };
  const Case cases[] = {
      {"orrivel-studio://summon", DeepLinkAction::summon, ""},
      {"orrivel-studio://summon/", DeepLinkAction::summon, ""},
      {"ORRIVEL-STUDIO://Wizard", DeepLinkAction::wizard, ""},
      {"orrivel-studio://hide", DeepLinkAction::hide, ""},
      {"orrivel-studio://send?text=hi%20there", DeepLinkAction::send, "hi there"},
      {"orrivel-studio://send/?text=a+b%2Bc", DeepLinkAction::send, "a b+c"},
      {"orrivel-studio://send?x=1&text=%E2%9C%93&text=second", DeepLinkAction::send, "\xE2\x9C\x93"},
      {"orrivel-studio://send?text=%FF", DeepLinkAction::send, "\xEF\xBF\xBD"},
      {"orrivel-studio://send?text=100%", DeepLinkAction::send, "100%"},
      {"orrivel-studio://send?text=", DeepLinkAction::send, ""},
      {"orrivel-studio://send?text=x#frag", DeepLinkAction::send, "x"},
      {"orrivel-studio://send", DeepLinkAction::unknown, ""},
      {"orrivel-studio://send#text=x", DeepLinkAction::unknown, ""},
      {"orrivel-studio://nope", DeepLinkAction::unknown, ""},
      {"orrivel-studio://summon/extra", DeepLinkAction::unknown, ""},
      {"orrivel-studio:summon", DeepLinkAction::unknown, ""},
      {"orrivel-studio://", DeepLinkAction::unknown, ""},
  };
  for (const Case& c : cases) {
    desktop::DeepLink link = desktop::parse_deep_link(c.url);
    EXPECT_EQ(link.action, c.action) << c.url;
    EXPECT_EQ(link.text, c.text) << c.url;
    EXPECT_EQ(link.url, c.url);
  }
  // One of the four arguments comes back, with its capitals kept. The link in first place is left
  // out, as are the flag and the scheme that has one letter more.
  EXPECT_EQ(desktop::deep_links_in({"orrivel-studio://summon", "--demo", "Orrivel-Studio://hide", "orrivel-studiox://a"}),
            std::vector<std::string>{"Orrivel-Studio://hide"});
}

// Four links go through one recorder, which keeps events and window calls in separate lists. Send
// adds to both, the unknown link adds an event and no window call, and hide and wizard add a
// window call and no event: two events and three calls in all.
TEST(DeepLinks, SendShowsTheOverlayAndMarksTheTextAsUnauthenticated) {
  shell::RecordingShell recorder;
  desktop::handle_deep_link(recorder, desktop::parse_deep_link("orrivel-studio://send?text=hi%20there"));
  desktop::handle_deep_link(recorder, desktop::parse_deep_link("orrivel-studio://nope"));
  desktop::handle_deep_link(recorder, desktop::parse_deep_link("orrivel-studio://hide"));
  desktop::handle_deep_link(recorder, desktop::parse_deep_link("orrivel-studio://wizard"));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "orrivel:deep-link-send");
  // The payload is compared whole, so a page can count on the source and on ownerAuthenticated
  // being false for text that came from a link.
  EXPECT_EQ(events[0].payload,
            (nlohmann::json{{"text", "hi there"}, {"source", "deep-link"}, {"ownerAuthenticated", false}}));
  EXPECT_EQ(events[1].name, "orrivel:deep-link-unknown");
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"url", "orrivel-studio://nope"}}));
  EXPECT_EQ(recorder.calls(),
            (std::vector<std::string>{"show_overlay_window", "hide_overlay_window", "show_wizard_window"}));
}

// Gives the embedded bytes of a path that matches exactly. A path that is not embedded gives an
// empty view, so the callers can't tell it from an empty asset.
std::string_view asset_text(std::string_view path) {
  // An entry without a path is passed over before the comparison is made.
  for (const assets::Asset& a : assets::all())
    if (a.path && a.path == path) return a.bytes;
  return {};
}

// The commands a page's scripts name: every quoted text in them that is a command of the
// application, whether handed to invoke or to a helper that calls it.
std::set<std::string> commands_called_by(std::string_view page) {
  // Matches a script tag whose first attribute is src in double quotes. A page that writes its
  // tags in another way adds nothing to the set, so this pattern has to follow the pages' markup.
  static const std::regex script(R"re(<script src="([^"]+)")re");
  // Takes lower-case names of letters, digits and underscores in double quotes. A command name in
  // single quotes or backticks is not seen.
  static const std::regex quoted(R"re("([a-z][a-z0-9_]*)")re");
  std::set<std::string> called;
  // The page is copied into a string because sregex_iterator walks string iterators, and its
  // matches point into that string; it must outlive the loop. The same holds for the code of each
  // script below.
  const std::string html(asset_text(page));
  for (std::sregex_iterator s(html.begin(), html.end(), script), end; s != end; ++s) {
    const std::string code(asset_text((*s)[1].str()));
    // Without this check a script that is named but not embedded would quietly shrink the set, and
    // the permissions test would ask for less than the page needs.
    EXPECT_FALSE(code.empty()) << page << " loads " << (*s)[1].str() << ", which is not embedded";
    // The registry sorts commands from other quoted words. A word that equals a command's name
    // counts even where the script uses it for something else, so the set may be too large for
    // that reason, and the window must then be allowed that command too.
    for (std::sregex_iterator q(code.begin(), code.end(), quoted); q != end; ++q)
      if (commands::registry().find((*q)[1].str())) called.insert((*q)[1].str());
  }
  return called;
}

// Each window may call every command its page's scripts name.
TEST(WindowPermissions, EachPageMayCallWhatItsScriptsCall) {
  auto config = desktop::generate_app_config();
  ASSERT_TRUE(config);
  // Binds the application's own permission table, so the checks below differ just in window label
  // and command.
  auto allowed = [](std::string_view window, std::string_view command) {
    return desktop::command_allowed(desktop::window_command_permissions(), window, command);
  };
  for (const auto& window : config->windows) {
    const std::set<std::string> called = commands_called_by(window.page);
    // A page that calls nothing would make this test pass on any table.
    EXPECT_GT(called.size(), 5u) << window.page;
    for (const std::string& command : called) EXPECT_TRUE(allowed(window.label, command)) << window.label << ": " << command;
  }
  // Two known commands show that the scan finds real calls on each page, beyond the bare count
  // above.
  EXPECT_TRUE(commands_called_by("/wizard.html").contains("profile_save"));
  EXPECT_TRUE(commands_called_by("/overlay.html").contains("chats_list"));
  // What only the wizard's steps need stays out of the overlay.
  for (const char* command : {"wizard_status", "wizard_check_permissions", "wizard_summon_overlay"})
    EXPECT_FALSE(allowed("overlay", command)) << command;
  // The same split in the other direction: these belong to the overlay and are refused to the
  // wizard.
  for (const char* command : {"chats_list", "chats_delete", "submit_feedback", "material_approval_execute"})
    EXPECT_FALSE(allowed("wizard", command)) << command;
  // Skill sharing: both pages read and change the settings; minting and forgetting are one page's.
  for (const char* command : {"skills_settings_get", "skills_settings_set"})
    EXPECT_TRUE(allowed("wizard", command) && allowed("overlay", command)) << command;
  EXPECT_TRUE(allowed("wizard", "skills_ensure_source_id"));
  EXPECT_FALSE(allowed("overlay", "skills_ensure_source_id"));
  EXPECT_TRUE(allowed("overlay", "skills_reset_adaptation"));
  EXPECT_FALSE(allowed("wizard", "skills_reset_adaptation"));
  // Every command of the application is reachable from some page; no other window reaches any.
  for (const std::string& command : commands::registry().names()) {
    // A newly registered command fails here until the table grants it to at least one of the two
    // windows.
    EXPECT_TRUE(allowed("overlay", command) || allowed("wizard", command)) << command;
    // An unknown label and an empty one are refused for each registered command, so the table may
    // hold no entry that matches whatever window asks.
    EXPECT_FALSE(allowed("other", command)) << command;
    EXPECT_FALSE(allowed("", command)) << command;
  }
  EXPECT_FALSE(allowed("wizard", "profile_loader"));
}

// The origin has to end where the host ends. A plain prefix comparison would also accept
// "localhost.evil", a port, and "localhost@evil", where localhost is the user part and evil is the
// host.
TEST(AppOrigin, OnlyTheExactOriginCounts) {
  EXPECT_EQ(desktop::app_url("/overlay.html"), "orrivel-app://localhost/overlay.html");
  // After the host may come a path, a query or nothing at all.
  for (const char* uri : {"orrivel-app://localhost/overlay.html", "orrivel-app://localhost", "orrivel-app://localhost?x"})
    EXPECT_TRUE(desktop::is_app_origin(uri)) << uri;
  for (const char* uri : {"orrivel-app://localhost.evil/x", "orrivel-app://localhost:8080/x", "orrivel-app://other/",
                          "orrivel-app://localhost@evil/", "http://localhost/overlay.html", "about:blank", ""})
    EXPECT_FALSE(desktop::is_app_origin(uri)) << uri;
}

// Builds a hash source as a content security policy writes it: the base64 of the SHA-256 digest
// after "sha256-", in single quotes. The hash covers the exact bytes of the block, so one changed
// space gives another source.
std::string hash_source(std::string_view body) {
  Sha256 d = sha256(body);
  return "'sha256-" + base64_encode(std::span<const uint8_t>(d)) + "'";
}

// The page mixes blocks that need a hash with look-alikes that must not get one: a script with a
// src, and a "scripts" element whose name merely begins like the real one. The upper-case SCRIPT
// with an attribute still counts as a script.
TEST(PagePolicy, AdmitsExactlyThePagesOwnInlineBlocks) {
  const std::string html =
      "<html><head><style>b{}</style><script src=\"/a.js\"></script>"
      "<SCRIPT type=module>one()</SCRIPT><scripts>x</scripts></head>"
      "<body><script>\ntwo();\n</script></body></html>";
  std::string policy = desktop::page_content_security_policy(desktop::base_content_security_policy(), html);
  // The hashes stand in page order, and the second covers the line breaks around "two();". As the
  // text runs from 'self' to the semicolon, an extra hash for one of the look-alikes would break
  // the match.
  EXPECT_NE(policy.find("script-src 'self' " + hash_source("one()") + " " + hash_source("\ntwo();\n") + ";"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'self' " + hash_source("b{}") + ";"), std::string::npos) << policy;
  // Rules out both 'unsafe-inline' and 'unsafe-eval', wherever they might stand in the policy.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
}

TEST(EmbeddedAssets, PagesAndImagesAreServedWithTheirTypes) {
  const std::string base = desktop::base_content_security_policy();
  // Query and fragment are dropped before the lookup, so this finds "/overlay.html".
  auto page = desktop::find_asset(assets::all(), "/overlay.html?x=1#y", base);
  ASSERT_TRUE(page.found);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The pages load their scripts and styles from the origin: no inline block, no hash, nothing unsafe.
  EXPECT_NE(page.content_security_policy.find("script-src 'self';"), std::string::npos) << page.content_security_policy;
  EXPECT_EQ(page.content_security_policy.find("unsafe"), std::string::npos);
  EXPECT_EQ(desktop::find_asset(assets::all(), "/assets/overlay.js", base).content_type, "text/javascript; charset=utf-8");
  auto image = desktop::find_asset(assets::all(), "/assets/office/icon-64.png", base);
  ASSERT_TRUE(image.found);
  EXPECT_EQ(image.content_type, "image/png");
  // An image is served without a policy; the HTML page above carries one.
  EXPECT_TRUE(image.content_security_policy.empty());
  EXPECT_EQ(desktop::find_asset(assets::all(), "/assets/office/desk.svg", base).content_type, "image/svg+xml");
  // The path must match in full: the leading slash is required, "/../" is not resolved to the
  // page, and a file name in the wrong directory is not found.
  for (const char* missing : {"/nope.html", "/../overlay.html", "overlay.html", "/assets/overlay.html", ""})
    EXPECT_FALSE(desktop::find_asset(assets::all(), missing, base).found) << missing;

  // Every page and icon the configuration names is embedded.
  auto config = desktop::generate_app_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identifier, "ai.orrivel.studio");
  ASSERT_EQ(config->windows.size(), 2u);
  for (const auto& w : config->windows) EXPECT_TRUE(desktop::find_asset(assets::all(), w.page, base).found) << w.page;
  for (const auto& icon : config->icons) EXPECT_TRUE(desktop::find_asset(assets::all(), icon, base).found) << icon;
  // The placeholders in double braces stay unfilled in the generated configuration.
  EXPECT_EQ(config->updater.endpoints,
            std::vector<std::string>{"/api/orrivel/updates/{{target}}-{{arch}}/{{current_version}}"});
}

// A bus name may contain dots but a D-Bus object path may not, so in the path the dots of the
// identifier become slashes.
TEST(SingleInstanceNames, FollowTheIdentifier) {
  EXPECT_EQ(desktop::single_instance_bus_name("ai.orrivel.studio"), "ai.orrivel.studio.SingleInstance");
  EXPECT_EQ(desktop::single_instance_object_path("ai.orrivel.studio"), "/ai/orrivel/studio/SingleInstance");
}

// The program's path is quoted just when it holds a character that needs it, and %u, the field
// code for the opened URL, stays outside the quotes.
TEST(SchemeRegistration, ExecLinesQuoteReservedCharacters) {
  auto plain = desktop::desktop_entry_text("/usr/bin/orrivel-studio");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("\nExec=/usr/bin/orrivel-studio %u\n"), std::string::npos);
  EXPECT_NE(plain->find("\nMimeType=x-scheme-handler/orrivel-studio;\n"), std::string::npos);
  auto spaced = desktop::desktop_entry_text("/opt/Orrivel Studio/bin/orrivel-studio");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->find("\nExec=\"/opt/Orrivel Studio/bin/orrivel-studio\" %u\n"), std::string::npos);
  // Two layers of escaping meet here. Quoting in Exec turns the dollar sign into \$, and the
  // string rules of the desktop entry double that backslash, so the file holds two backslashes
  // before the dollar sign. The percent sign is doubled so that it isn't read as a field code.
  auto odd = desktop::desktop_entry_text("/opt/a$b%c/bin/orrivel-studio");
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find("\nExec=\"/opt/a\\\\$b%%c/bin/orrivel-studio\" %u\n"), std::string::npos) << *odd;
  // A line break in the path would end the Exec line and start another line of the entry, so no
  // text is made at all.
  EXPECT_FALSE(desktop::desktop_entry_text("/opt/a\nb/orrivel-studio"));
}

TEST(SchemeRegistration, RegistersForTheUserOnceAndRewritesForAnotherProgram) {
  TempHome home;
  const auto entry = home.path() / ".local/share/applications/orrivel-studio.desktop";
  const auto mimeapps = home.path() / ".config/mimeapps.list";
  ASSERT_TRUE(desktop::register_url_scheme_handler("/usr/bin/orrivel-studio"));
  EXPECT_NE(read_file(entry).find("Exec=/usr/bin/orrivel-studio %u"), std::string::npos);
  EXPECT_NE(read_file(mimeapps).find("x-scheme-handler/orrivel-studio=orrivel-studio.desktop"), std::string::npos)
      << read_file(mimeapps);

  // An entry that already names the program is left alone, and so is the person's choice of
  // default handler.
  std::filesystem::remove(mimeapps);
  // With the list removed beforehand, its absence afterwards shows that this second call did not
  // set the default handler again.
  ASSERT_TRUE(desktop::register_url_scheme_handler("/usr/bin/orrivel-studio"));
  EXPECT_FALSE(std::filesystem::exists(mimeapps));

  // Another program path rewrites the entry and also sets the default handler again, which brings
  // the list back.
  ASSERT_TRUE(desktop::register_url_scheme_handler("/opt/orrivel/bin/orrivel-studio"));
  EXPECT_NE(read_file(entry).find("Exec=/opt/orrivel/bin/orrivel-studio %u"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(mimeapps));
}

TEST(SchemeRegistration, AFailingXdgMimeIsReported) {
  TempHome home;
  FakeProgram xdg_mime("xdg-mime", {.stderr_text = "no desktop\n", .exit_code = 3});
  auto done = desktop::register_url_scheme_handler("/usr/bin/orrivel-studio");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, "io_failed");
  EXPECT_EQ(done.error().message, "xdg-mime default: exit status 3: no desktop");
  ASSERT_EQ(xdg_mime.call_count(), 1u);
  EXPECT_EQ(xdg_mime.calls()[0].args,
            (std::vector<std::string>{"default", "orrivel-studio.desktop", "x-scheme-handler/orrivel-studio"}));
}

// Records the order in which the set-up steps reach the host. Three of its methods succeed; the
// shortcuts fail, which lets a test see whether later steps still run.
class FakeHost : public setup::SetupHost {
 public:
  Status install_tray() override { return note("tray"); }
  // The call is recorded before the failure is returned, so the list shows this step in its place.
  Status register_global_shortcuts() override {
    calls.push_back("shortcuts");
    return fail("x11_unavailable", "no display");
  }
  Status install_deep_link_handler() override { return note("deep-links"); }
  Status listen_reopen_wizard() override { return note("reopen-wizard"); }
  std::vector<std::string> calls;

 private:
  Status note(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

// Sets a recorder as the application's shell for each test, so window calls and events are
// collected rather than shown.
class SetupTest : public TempHomeTest {
 protected:
  void SetUp() override { shell::set_app(&recorder); }
  // The shell holds a pointer to a member of this fixture, so it must be cleared before the
  // fixture is destroyed.
  void TearDown() override { shell::set_app(nullptr); }
  shell::RecordingShell recorder;
  // The start-up diagnostics go to a port where nothing listens, never to the maker's service.
  ScopedEnv diagnostics{"ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT", "http://127.0.0.1:9/api/orrivel/config-diagnostics"};
};

TEST_F(SetupTest, StepsRunInOrderAndAFailingStepDoesNotStopTheRest) {
  std::vector<std::string> names;
  for (const auto& step : setup::setup_steps()) names.emplace_back(step.name);
  // The order is part of what is checked: both recovery steps come before the workspace and the
  // background tasks, and the first window comes last. A new step has to be added here in its
  // place.
  EXPECT_EQ(names, (std::vector<std::string>{"device-rotation-recovery", "rollback-store", "stale-temporaries",
                                             "workspace", "tray", "global-shortcuts", "agent-runtime-config", "config-diagnostics",
                                             "background-tasks", "local-ipc",
                                             "deep-link-handler", "wizard-reopen-listener", "first-window"}));

  FakeHost host;
  ::testing::internal::CaptureStderr();
  setup::app_setup(host, {.demo = false, .background_tasks = false});
  std::string err = ::testing::internal::GetCapturedStderr();
  // "deep-links" and "reopen-wizard" after the failed "shortcuts" prove that the failure did not
  // end the set-up.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"tray", "shortcuts", "deep-links", "reopen-wizard"}));
  // A failed step is logged as its name, the message and then the error kind in brackets.
  EXPECT_NE(err.find("[setup] global-shortcuts: no display (x11_unavailable)\n"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_directory(home.state_dir() / "workspace"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home.state_dir() / "agent-runtime" / "openclaw.json"));
  EXPECT_NE(err.find("[runtime-config] seeded openclaw.json + sidecar\n"), std::string::npos) << err;
  // On a fresh home the first window is the wizard.
  EXPECT_EQ(recorder.calls(), std::vector<std::string>{"show_wizard_window"});

  FakeHost demo_host;
  setup::app_setup(demo_host, {.demo = true, .background_tasks = false});
  // The recorder still holds the wizard call of the first run, so the last call is the one to look
  // at.
  EXPECT_EQ(recorder.calls().back(), "show_overlay_window");
}

TEST_F(SetupTest, AWorkspaceThatCannotBeMadeIsReported) {
  // A regular file where the directory belongs makes its creation fail.
  write_file(home.state_dir() / "workspace", "a file in the way");
  FakeHost host;
  ::testing::internal::CaptureStderr();
  setup::app_setup(host, {.background_tasks = false});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The match stops before the rest of the message, which this test leaves open.
  EXPECT_NE(err.find("[setup] workspace: mkdir workspace: "), std::string::npos) << err;
  EXPECT_EQ(host.calls.size(), 4u);
}

// Spawning does not hand back anything to join, so the test polls a counter. The state and the
// task table are static because a task that is late could still use them after the test has
// returned.
TEST(BackgroundTasks, EachRunsOnItsOwnNamedThreadAfterItsDelay) {
  static std::atomic<int> runs{0};
  static std::string name_seen;
  static std::mutex mutex;
  static const setup::BackgroundTask tasks[] = {
      {"test-task-with-a-long-name", std::chrono::milliseconds(20),
       [] {
         // The name is written before the counter goes up, so a count of two means that the name
         // is there; the mutex guards the string itself.
         std::lock_guard lock(mutex);
         name_seen = runtime::current_thread_name();
         ++runs;
       }},
      {"test-task-two", std::chrono::milliseconds(0), [] { ++runs; }},
  };
  auto started = std::chrono::steady_clock::now();
  setup::spawn_background_tasks(tasks);
  // Ends as soon as both tasks have run, and after ten seconds at the latest, so that a task that
  // never starts fails the test rather than hanging it.
  while (runs.load() < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runs.load(), 2);
  std::lock_guard lock(mutex);
  // The name has 26 characters, while Linux keeps at most 15 for a thread, so the full name can't
  // come from the kernel's copy.
  EXPECT_EQ(name_seen, "test-task-with-a-long-name");
}

// The failure is built by hand and passed straight to the handler. Its parts go to different
// places: the error into the halt reason, the line to standard error, the event to the audit log
// and the diagnostic to the pages.
TEST_F(SetupTest, AFailedRecoveryHaltsForGoodAndTellsThePages) {
  setup::StartupRecoveryFailure failure{
      StartupRecoveryStep::rollback_store,
      {"io_error", "scan rollback store: Permission denied"},
      "[rollback-recovery] io_error: scan rollback store: Permission denied. Autonomy remains halted.",
      AuditEvent{.kind = "rollback.startup_recovery_failed",
                 .severity = "critical",
                 .summary = "Startup rollback recovery failed; autonomy latched halted",
                 .surface = "desktop_host",
                 .details = {{"errorKind", "io_error"}}},
      {{"kind", "io_error"},
       {"message", "Startup recovery could not safely reconcile pending file changes. Autonomy is halted."}}};
  ::testing::internal::CaptureStderr();
  setup::handle_startup_recovery_failure(failure);
  std::string err = ::testing::internal::GetCapturedStderr();

  HaltState state = halt_state_snapshot();
  EXPECT_TRUE(state.halted);
  // A blocked release is what sets this halt apart from a plain one.
  EXPECT_TRUE(state.releaseBlocked);
  // Kind and message of the error are joined inside the brackets.
  EXPECT_EQ(state.reason, "startup rollback recovery failed (io_error: scan rollback store: Permission denied)");
  EXPECT_NE(err.find(failure.error_line + "\n"), std::string::npos) << err;
  EXPECT_NE(read_file(home.state_dir() / "audit.log.jsonl").find("\"rollback.startup_recovery_failed\""),
            std::string::npos);
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "orrivel:startup-recovery-diagnostic");
  // The pages get the diagnostic as it was built. Its wording is general, and the "Permission
  // denied" of the error appears in the log line and the halt reason instead.
  EXPECT_EQ(events[0].payload, failure.diagnostic);
  EXPECT_EQ(events[1].name, "orrivel:input-halted");
  EXPECT_EQ(events[1].payload, true);
  EXPECT_EQ(recorder.calls(), std::vector<std::string>{"show_overlay_window"});
}

TEST_F(SetupTest, AnUnreadableRotationJournalHaltsStartUpForGood) {
  const auto dir = home.state_dir() / "security-rotation";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // This is valid JSON with nothing but a version, and it is reported as malformed. Directory and
  // file are limited to their owner, and the complaint expected below concerns the content, not
  // the modes.
  write_file(dir / "device-rotation-journal-v1.json", "{\"version\":1}");
  ::chmod((dir / "device-rotation-journal-v1.json").c_str(), 0600);
  FakeHost host;
  ::testing::internal::CaptureStderr();
  setup::app_setup(host, {.background_tasks = false});
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[security-rotation] rotation_journal_tampered: rotation journal is malformed. Autonomy remains "
                     "halted.\n"),
            std::string::npos)
      << err;
  HaltState state = halt_state_snapshot();
  EXPECT_TRUE(state.halted);
  EXPECT_TRUE(state.releaseBlocked);
  EXPECT_EQ(state.reason, "device identity rotation recovery failed (rotation_journal_tampered: rotation journal is malformed)");
  auto events = recorder.events();
  // Later steps may send events of their own, so this asks for at least two. The rotation recovery
  // is the first step, which is why its events can be expected at the front.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "orrivel:startup-recovery-diagnostic");
  // The pages are told a general kind, while the exact one, rotation_journal_tampered, stays in
  // the log line and the halt reason.
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"kind", "security_rotation_required"},
                                               {"message", "Trusted device identity recovery requires attention. Autonomy is halted."}}));
  EXPECT_EQ(events[1].name, "orrivel:input-halted");
  // Start-up goes on with autonomy halted.
  EXPECT_TRUE(std::filesystem::is_directory(home.state_dir() / "workspace"));
}

}  // namespace
}  // namespace orrivel::testing
