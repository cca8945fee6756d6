// The desktop-surface guard as a desktop input executor meets it: the dispatcher's preflight vets
// the surface on a private X server and hands the record to a stand-in executor, which runs the
// guard and, before its first write, the re-check.
#include <functional>
#include <thread>

#include "bridge/desktop_surface_policy.h"
#include "bridge/process.h"
#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/surface_desktop.h"

namespace orrivel::dispatch_testing {
namespace {

using desktop_surface_policy::guard_desktop_input;

// Each test drives one pointer call through the dispatcher and steers what happens inside it.
// `before_guard` runs after the preflight has vetted the surface but before the guard looks again,
// and `before_write` runs between the guard and the re-check. A change made in a hook is therefore
// seen only by the checks that follow it.
class SurfaceGuard : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    process::set_trusted_program_for_testing("xprop", std::nullopt);
    // No seat manager, whatever runs on the machine.
    std::filesystem::create_directories(seats);
    desktop_surface_policy::set_seats_dir_for_testing(seats);
    // A stand-in for a pointer operation: the guard on the call's record, then, holding the
    // device, the re-check and the write.
    routing->executor = [this](const ExecutorCall& call) -> Result<nlohmann::json> {
      // Copied before the hooks and the guard, so a test can look at the record even when the call
      // is then refused.
      received = call.prepared;
      if (before_guard) before_guard();
      // `get_if` gives the guard a null pointer when the record holds another alternative, where
      // `std::get` would throw. On an error TRY returns at once, so `before_write` and the
      // re-check do not run.
      auto guarded = TRY(guard_desktop_input(std::get_if<ExpectedSurface>(&call.prepared)));
      if (before_write) before_write();
      TRY(guarded.recheck());
      return nlohmann::json{{"x", 1}, {"y", 2}};
    };
  }
  // The latch and the seats directory are set through free functions and would outlast the
  // fixture. One test ends with the latch still open, so it is closed here.
  void TearDown() override {
    close_approval_input_latch();
    desktop_surface_policy::set_seats_dir_for_testing(std::nullopt);
    DispatchTest::TearDown();
  }
  DispatchOutcome move() { return DispatchProducer::run(prepare("cursor.move", {{"x", 1}, {"y", 2}})); }

  const std::filesystem::path seats = home.path() / "seats";
  testing::SurfaceDesktop desktop;
  // An empty hook is skipped. One that is set stays for every later `move()` in the same test
  // until it is replaced.
  std::function<void()> before_guard, before_write;
  PreparedRecord received;
};

TEST_F(SurfaceGuard, TheVettedSurfaceReachesTheGuardOfItsCall) {
  auto notes = desktop.open("notes-editor", "Draft");
  desktop.activate(notes->id());
  auto outcome = move();
  ASSERT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  ASSERT_TRUE(std::holds_alternative<ExpectedSurface>(received));
  // The name comes from the program, with its hyphen turned into a space: `notes-editor` is
  // recorded as "notes editor". The title "Draft" is not part of the record.
  EXPECT_EQ(std::get<ExpectedSurface>(received),
            (ExpectedSurface{static_cast<std::uint32_t>(notes->pid()), "notes editor", "notes editor"}));
}

TEST_F(SurfaceGuard, AChangedForegroundApplicationIsStale) {
  auto firefox = desktop.open("firefox", "News");
  auto notes = desktop.open("notes-editor", "Draft");
  desktop.activate(firefox->id());
  // The preflight sees firefox and the guard sees the notes window, so the message names the
  // vetted application first and the current one second.
  before_guard = [&] { desktop.activate(notes->id()); };
  auto outcome = move();
  EXPECT_EQ(kind_of(outcome), "surface_stale");
  EXPECT_EQ(message_of(outcome),
            "the active application changed from firefox to notes editor between preflight and input; the effect was "
            "not posted");

  // The same application in a new process: the names are the same, the process is not.
  before_guard = [&] {
    // The new window is opened before the assignment gives up the old handle. The capture is by
    // reference, so `notes` means the new window from here on.
    notes = desktop.open("notes-editor", "Draft");
    desktop.activate(notes->id());
  };
  desktop.activate(notes->id());
  outcome = move();
  EXPECT_EQ(kind_of(outcome), "surface_stale");
  EXPECT_EQ(message_of(outcome),
            "the active application changed from notes editor to notes editor between preflight and input; the effect was "
            "not posted");

  // A protected surface is refused as such before the comparison.
  auto keepass = desktop.open("KeePassXC", "Vault");
  // The previous hook left a notes window in front, so the preflight admits the call and the
  // refusal comes from the guard.
  before_guard = [&] { desktop.activate(keepass->id()); };
  outcome = move();
  EXPECT_EQ(kind_of(outcome), "surface_blocked");
  EXPECT_EQ(message_of(outcome),
            "real-host desktop control is blocked while the active surface is a password, keychain, or credential "
            "manager");
}

TEST_F(SurfaceGuard, TheReCheckRefusesAFocusMovedAfterTheGuard) {
  auto notes = desktop.open("notes-editor", "Draft");
  // Both windows belong to the same program, so the application name alone could not show that the
  // focus moved.
  auto other = desktop.open("notes-editor", "Second draft");
  desktop.activate(notes->id());
  before_write = [&] { desktop.activate(other->id()); };
  auto outcome = move();
  EXPECT_EQ(kind_of(outcome), "surface_probe_unavailable");
  EXPECT_EQ(message_of(outcome), "the active X11 window changed during the surface check");
}

TEST_F(SurfaceGuard, AHaltOrAnApprovalAfterTheGuardRefusesAtTheReCheck) {
  auto notes = desktop.open("notes-editor", "Draft");
  auto other = desktop.open("notes-editor", "Second draft");
  desktop.activate(notes->id());
  // The gate's answer wins over the window's.
  before_write = [&] {
    desktop.activate(other->id());
    engage_halt(HaltCause::stop_all);
  };
  auto outcome = move();
  EXPECT_EQ(kind_of(outcome), "input_halted") << message_of(outcome);
  // Compared while the halt is still engaged, since `effect_gate()` must hold an error for
  // `error()` to be read. The halt is released only afterwards, so that the second half meets the
  // latch alone.
  EXPECT_EQ(message_of(outcome), effect_gate().error().message);
  release_halt();

  desktop.activate(notes->id());
  before_write = [&] { open_approval_input_latch(); };
  outcome = move();
  EXPECT_EQ(kind_of(outcome), "approval_pending") << message_of(outcome);
}

TEST_F(SurfaceGuard, AnOpenApprovalLatchRefusesBeforeAnyProbe) {
  auto notes = desktop.open("notes-editor", "Draft");
  desktop.activate(notes->id());
  ExpectedSurface expected;
  // This executor only keeps the record, so the test can call the guard directly with it
  // afterwards.
  routing->executor = [&](const ExecutorCall& call) -> Result<nlohmann::json> {
    expected = std::get<ExpectedSurface>(call.prepared);
    return nlohmann::json{{"x", 1}, {"y", 2}};
  };
  ASSERT_EQ(kind_of(move()), "completed");

  testing::FakeProgram xprop("xprop");
  process::set_trusted_program_for_testing("xprop", xprop.path());
  open_approval_input_latch();
  auto refused = guard_desktop_input(&expected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), effect_gate().error());
  EXPECT_EQ(refused.error().kind, "approval_pending");
  // A count of zero shows that the gate answered before the window was looked up.
  EXPECT_EQ(xprop.call_count(), 0u);

  // The call's record is unchanged by the refusal: once the latch closes the same input passes.
  close_approval_input_latch();
  // The fake is taken out first, because with the latch closed this call goes on to probe the
  // active window.
  process::set_trusted_program_for_testing("xprop", std::nullopt);
  EXPECT_TRUE(guard_desktop_input(&expected));
}

TEST_F(SurfaceGuard, CallsAtOnceAreEachComparedWithTheirOwnRecord) {
  auto notes = desktop.open("notes-editor", "Draft");
  desktop.activate(notes->id());
  ExpectedSurface current;
  routing->executor = [&](const ExecutorCall& call) -> Result<nlohmann::json> {
    current = std::get<ExpectedSurface>(call.prepared);
    return nlohmann::json{{"x", 1}, {"y", 2}};
  };
  ASSERT_EQ(kind_of(move()), "completed");
  // Only the name differs and the process stays the same, so a single changed field is enough to
  // make the record stale.
  ExpectedSurface elsewhere = current;
  elsewhere.app_name = "firefox";
  // Repeated to give the two calls more chances to overlap. If they shared a record, one could
  // receive the other's verdict.
  for (int round = 0; round < 4; ++round) {
    // Each thread fills its own optional, and both are read only after the joins. A failing
    // assertion then cannot leave the test while a thread is still running.
    std::optional<Result<desktop_surface_policy::GuardedSurface>> same, changed;
    std::thread a([&] { same.emplace(guard_desktop_input(&current)); });
    std::thread b([&] { changed.emplace(guard_desktop_input(&elsewhere)); });
    a.join();
    b.join();
    EXPECT_TRUE(*same) << same->error().message;
    ASSERT_FALSE(*changed);
    EXPECT_EQ(changed->error().kind, "surface_stale");
    EXPECT_EQ(changed->error().message,
              "the active application changed from firefox to notes editor between preflight and input; the effect was "
              "not posted");
  }
}

}  // namespace
}  // namespace orrivel::dispatch_testing
