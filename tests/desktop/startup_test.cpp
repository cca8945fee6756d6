// The application binary started under the test display with the temporary HOME.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/chats.h"
#include "bridge/clock.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "desktop/desktop_support.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_DISPLAY(); }
};

TEST_F(StartupTest, ShowsTheWizardOrInDemoModeTheOverlay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* shown;
    const char* hidden;
  };
  const Case cases[] = {
      {{}, {"ORRIVEL_DEMO=0"}, "^Orrivel Studio Setup$", "^Orrivel Studio$"},
      {{"--demo"}, {}, "^Orrivel Studio$", "^Orrivel Studio Setup$"},
      {{}, {"ORRIVEL_DEMO=1"}, "^Orrivel Studio$", "^Orrivel Studio Setup$"},
  };
  for (const Case& c : cases) {
    DesktopResourceLock lock;
    RunningApp app(c.args, c.env);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(wait_for_window(app, c.shown)) << c.shown << "\n" << app.err();
    EXPECT_TRUE(visible_windows(app.pid(), c.hidden).empty()) << c.hidden;
    // Without an indicator host the tray says so in one line and start-up goes on.
    std::string err = app.err();
    EXPECT_NE(err.find("[tray] no StatusNotifierWatcher on the session bus"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(std::getenv("HOME")) / ".orrivel-studio/workspace"));
  }
}

// The WebKit processes the application started, once its page has loaded.
std::vector<int> web_processes(RunningApp& app) {
  std::vector<int> found;
  for (int i = 0; i < 300 && found.empty(); ++i) {
    for (int pid : descendants(app.pid()))
      if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) found.push_back(pid);
    if (found.empty()) std::this_thread::sleep_for(100ms);
  }
  return found;
}

// Ended with status 0 within the time, and every process it started ended with it.
void expect_ended_with_its_web_processes(RunningApp& app, const std::vector<int>& children) {
  for (int i = 0; i < 300 && !app.exited(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(app.exited()) << app.err();
  EXPECT_TRUE(WIFEXITED(app.status()) && WEXITSTATUS(app.status()) == 0) << app.status() << "\n" << app.err();
  for (int child : children) {
    for (int i = 0; i < 300 && !process_gone(child); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process_gone(child)) << child;
  }
}

// Without a tray icon nothing but the windows reaches the application: closing the wizard, its
// only window, ends it, and so does the overlay's Quit.
TEST_F(StartupTest, WithoutATrayClosingTheLastWindowOrQuitEndsTheProcessAndItsWebProcesses) {
  DesktopResourceLock lock;
  {
    RunningApp app({}, {"ORRIVEL_DEMO=0"});
    ASSERT_TRUE(wait_for_window(app, "^Orrivel Studio Setup$")) << app.err();
    const std::vector<int> children = web_processes(app);
    ASSERT_FALSE(children.empty()) << app.err();
    close_like_window_manager(visible_windows(app.pid(), "^Orrivel Studio Setup$").front());
    expect_ended_with_its_web_processes(app, children);
    EXPECT_NE(app.err().find("[app] the last window was closed and there is no tray icon; quitting"), std::string::npos)
        << app.err();
  }

  // Where the header shows Quit at the overlay's default size, found in a window of this test.
  std::vector<int> where;
  {
    desktop::DesktopApp here(app_options());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(here.install_tray());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(wait_for_pages(here));
    here.show_overlay_window();
    JsOutcome box = run_js(here.view("overlay"), R"JS(
      for (let i = 0; i < 400 && document.getElementById('quit').hidden; i++) await new Promise((r) => setTimeout(r, 25));
      const r = document.getElementById('quit').getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), window.innerWidth];)JS");
    ASSERT_TRUE(box.ok) << box.error;
    ASSERT_EQ(box.value[2], 960);
    where = {box.value[0].get<int>(), box.value[1].get<int>()};
  }
  RunningApp app({"--demo"}, {});
  ASSERT_TRUE(wait_for_window(app, "^Orrivel Studio$")) << app.err();
  const std::vector<int> children = web_processes(app);
  ASSERT_FALSE(children.empty()) << app.err();
  const std::string xid = visible_windows(app.pid(), "^Orrivel Studio$").front();
  // Pressed again until it ends: the page may still be loading when the window shows.
  for (int attempt = 0; attempt < 30 && !app.exited(); ++attempt) {
    run_program({"xdotool", "windowraise", xid});
    run_program({"xdotool", "mousemove", "--window", xid, std::to_string(where[0]), std::to_string(where[1]), "click", "1"});
    for (int i = 0; i < 20 && !app.exited(); ++i) std::this_thread::sleep_for(100ms);
  }
  expect_ended_with_its_web_processes(app, children);
}

// What killed writers left: each of this program's temporary names, in the directories it writes
// them to, goes at the next start; files that only look alike, links and others' names stay.
TEST_F(StartupTest, RemovesTheStaleTemporariesOfItsOwnWritersAtStart) {
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path data = home / ".orrivel-studio";
  const std::filesystem::path images = home / "Applications";
  const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const std::vector<std::filesystem::path> stale = {
      data / "active-tenant.tmp-0123456789abcdef",
      data / ("." + std::string("device-identity.json.4242.") + uuid + ".tmp"),
      data / "state" / (".operator-autonomy-grant.json.77." + uuid + ".tmp"),
      data / "security-rotation" / (".rotation-journal.json." + uuid + ".tmp"),
      data / "agent-runtime" / ".openclaw.json.0123456789ab.tmp",
      data / "skills" / "plan" / "SKILL.md.tmp-0123456789abcdef",
      data / "tools" / "t.py.tmp-0123456789abcdef",
      data / "agents" / "critic" / "manifest.json.tmp-0123456789abcdef",
      images / ".Orrivel.AppImage.update-0123456789abcdef",
      data / "jobs" / "job_0123456789ab" / "state.tmp-0123456789abcdef",
      data / "jobs" / "job_0123456789ab" / "state.tmp",
      data / "jobs" / "job_0123456789ab" / "plan.tmp",
      data / "jobs" / "job_0123456789ab" / "goal.tmp",
      data / "scheduled-tasks" / "st_aaaaaaaaaaaa.tmp",
      data / "scheduled-tasks" / "st_aaaaaaaaaaaa.tmp-0123456789abcdef",
      data / "scheduled-tasks" / "sleep-cycle-system.tmp",
      data / "channel-history" / "telegram-42.4242.7.tmp",
      data / "channel-adapters" / "at-x.json.tmp-0123456789abcdef",
      data / "email-in" / "config.tmp",
      data / "teams" / "config.tmp-0123456789abcdef",
      data / "microsoft" / "account.tmp",
      data / "microsoft" / "client-id.tmp",
      data / "skills" / "plan" / "state.tmp",
  };
  const std::vector<std::filesystem::path> kept = {
      data / "notes.tmp-draft",
      data / ".openclaw.json.tmp",
      data / "agent-runtime" / "openclaw.json.0123456789ab.tmp",
      data / "workspace-notes.tmp",
      data / "skills" / "plan" / "SKILL.md",
      images / ".Other.AppImage.update-0123456789abcdef",
      images / "download.tmp-0123456789abcdef",
      data / "jobs" / "job_0123456789ab" / "notes.tmp",
      data / "jobs" / "state.tmp",
      data / "scheduled-tasks" / "st_aaaaaaaaaaaa.tmp.bak",
      data / "scheduled-tasks" / "notes.tmp",
      data / "scheduled-tasks" / "backup.json.tmp",
      data / "scheduled-tasks" / "st_AAAAAAAAAAAA.tmp",
      data / "channel-history" / "telegram-42.4242.tmp",
      data / "channel-history" / "telegram-42.x1.7.tmp",
      data / "microsoft" / "config.tmp",
      data / "skills" / "plan" / "plan.tmp",
  };
  // Written after the application started: another writer's, still in use.
  const std::filesystem::path newer = data / "slack" / "config.tmp";
  for (const auto& dir : {data, data / "state", data / "security-rotation", data / "agent-runtime", data / "skills",
                          data / "skills" / "plan", data / "tools", data / "agents", data / "agents" / "critic", images,
                          data / "jobs", data / "jobs" / "job_0123456789ab", data / "scheduled-tasks",
                          data / "channel-history", data / "channel-adapters", data / "email-in", data / "teams",
                          data / "slack", data / "microsoft"}) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - 1h;
  for (const auto& p : stale) write_file(p, "left by a killed writer");
  for (const auto& p : kept) write_file(p, "not a temporary of this program");
  write_file(newer, "being written");
  std::filesystem::last_write_time(newer, std::filesystem::file_time_type::clock::now() + 1h);
  write_file(images / "Orrivel.AppImage", "the image");
  const auto link = data / (".linked.json." + uuid + ".tmp");
  std::filesystem::create_symlink(data / "notes.tmp-draft", link);
  for (const auto& p : stale) std::filesystem::last_write_time(p, an_hour_ago);
  for (const auto& p : kept) std::filesystem::last_write_time(p, an_hour_ago);

  // The application counts as running from that image when its own binary lies under APPDIR.
  const auto app_dir = std::filesystem::canonical(ORRIVEL_APP_PATH).parent_path();
  DesktopResourceLock lock;
  RunningApp app({}, {"APPIMAGE=" + (images / "Orrivel.AppImage").string(), "APPDIR=" + app_dir.string()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_for_window(app, "^Orrivel Studio Setup$")) << app.err();
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::exists(newer));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A second application on the same home folder from another D-Bus session (here none) finds the
// first one's lock and ends before it starts anything.
TEST_F(StartupTest, ASecondApplicationOnTheHomeFolderFromAnotherSessionQuits) {
  DesktopResourceLock lock;
  RunningApp first({}, {});
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(wait_for_window(first, "^Orrivel Studio Setup$")) << first.err();
  RunningApp second({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  ASSERT_GT(second.pid(), 0);
  for (int i = 0; i < 300 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(WIFEXITED(second.status())) << second.err();
  EXPECT_EQ(WEXITSTATUS(second.status()), 1) << second.err();
  const std::string err = second.err();
  EXPECT_NE(err.find("[single-instance] Orrivel Studio already runs for this home folder in another session; quitting\n"),
            std::string::npos)
      << err;
  // Nothing of the start-up ran: no display was opened, no step logged.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_FALSE(first.exited()) << first.err();
}

// The orchestrator, the start-up's last background task: its first tick 15 s after start posts a
// done job's notice into the job's chat and starts a worker for a pending job with a planned step,
// which fails at the account's credential on this platform. Four newer pending jobs without a
// plan, listed first, take no place in the window of four.
TEST_F(StartupTest, TheOrchestratorPostsNoticesAndDrivesReadyJobs) {
  TempHome temp_home;
  // Taken before the heartbeat is written: waiting for another application test here would age
  // the pending job past the start-up recovery's limit.
  DesktopResourceLock lock;
  const auto store = jobs::open_default();
  ASSERT_TRUE(store);
  const auto make = [&](std::string goal) {
    auto made = jobs::create_job_dir(*store, jobs::new_job(std::move(goal), jobs::JobClass::multi_step_job,
                                                           jobs::JobOrigin::user_chat));
    EXPECT_TRUE(made);
    return made ? *made : jobs::Job{};
  };
  jobs::Job done = make("Sort the downloads folder");
  done.status = jobs::JobStatus::done;
  done.chatId = "c1";
  done.summary = "Sorted 12 files";
  write_file(store->root / done.id / "state.json", jobs::write_job(done));
  const std::filesystem::path chat = temp_home.state_dir() / "chats" / "c1.json";
  write_file(chat, chats::encode_chat_pretty({.id = "c1", .title = "Chat", .projectId = std::nullopt,
                                              .createdAt = "2026-12-01T10:00:00Z",
                                              .updatedAt = "2026-12-01T10:00:00Z", .messages = {}}));
  jobs::Job pending = make("Draft the weekly note");
  // Old enough for a worker, young enough for the start-up recovery to leave it running.
  pending.updatedAt = pending.lastHeartbeat = now_secs() - 40;
  write_file(store->root / pending.id / "state.json", jobs::write_job(pending));
  jobs::Plan plan;
  plan.steps.push_back(jobs::PlanStep{.id = "s1", .title = "Draft", .detail = "Draft it", .toolAffinity = {}});
  ASSERT_TRUE(jobs::save_plan(*store, pending.id, plan));
  for (int i = 0; i < 4; ++i) {
    jobs::Job unplanned = make("Unplanned " + std::to_string(i));
    unplanned.updatedAt = unplanned.lastHeartbeat = pending.updatedAt + 1 + static_cast<std::uint64_t>(i);
    write_file(store->root / unplanned.id / "state.json", jobs::write_job(unplanned));
  }

  RunningApp app({}, {"ORRIVEL_DEMO=1", "LUMIVANE_ORCHESTRATOR_TICK_SECS=1"});
  ASSERT_GT(app.pid(), 0);
  const auto messages = [&] {
    auto parsed = chats::parse_chat_json(read_file(chat));
    return parsed ? parsed->messages : std::vector<chats::ChatMessage>{};
  };
  const std::string failure = "[orchestrator] worker " + pending.id + " failed: auth: credential lookup: ";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (messages().empty() || app.err().find(failure) == std::string::npos))
    std::this_thread::sleep_for(200ms);
  const auto posted = messages();
  ASSERT_EQ(posted.size(), 1u) << app.err();
  EXPECT_EQ(posted[0].role, "assistant");
  EXPECT_EQ(posted[0].text, "\u2713 Background task \u201cSort the downloads folder\u201d finished. Sorted 12 files");
  const std::string err = app.err();
  const auto line = err.find(failure);
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find(" (upstream)\n", line), std::string::npos) << err;
  // The notice is posted before the pass writes the job's queue back.
  auto queued = jobs::load_job(*store, done.id);
  const auto written_by = std::chrono::steady_clock::now() + 10s;
  while (queued && queued->handoffQueue.empty() && std::chrono::steady_clock::now() < written_by) {
    std::this_thread::sleep_for(50ms);
    queued = jobs::load_job(*store, done.id);
  }
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->handoffQueue.size(), 1u);
  EXPECT_TRUE(queued->handoffQueue[0].delivered);
  // Later ticks (one a second here) post nothing more.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(messages().size(), 1u);
}

// The PDF copies of index runs killed inside pdftotext: an old one goes at the next start; a link
// by that name, one written after the start and a name without a UUID stay.
TEST_F(StartupTest, RemovesTheLibrariansStalePdfCopiesFromTheTemporaryDirectory) {
  const std::filesystem::path tmp = std::filesystem::path(std::getenv("HOME")) / "tmp";
  std::filesystem::create_directories(tmp);
  const std::string name = "lumivane-librarian-0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.pdf";
  const auto stale = tmp / name;
  const auto newer = tmp / "lumivane-librarian-1f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.pdf";
  const auto no_uuid = tmp / "lumivane-librarian-x.pdf";
  const auto link = tmp / "lumivane-librarian-2f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.pdf";
  const auto target = tmp / "target.pdf";
  for (const auto& p : {stale, newer, no_uuid, target}) write_file(p, "%PDF-1.4 copy");
  std::filesystem::create_symlink(target, link);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& p : {stale, no_uuid, target}) std::filesystem::last_write_time(p, now - 1h);
  std::filesystem::last_write_time(newer, now + 1h);

  DesktopResourceLock lock;
  RunningApp app({}, {"TMPDIR=" + tmp.string()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_for_window(app, "^Orrivel Studio Setup$")) << app.err();
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& p : {newer, no_uuid, target}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace orrivel::testing
