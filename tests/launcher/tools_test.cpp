// The launcher executors in process: the captured identity re-inspected and compared, the lease
// that only the halt ends, the host pin first, and where the worker runs.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/launcher.h"
#include "bridge/runtime.h"
#include "support/temp_home.h"

namespace orrivel::launcher {
namespace {

namespace fs = std::filesystem;

std::string answer(const Result<nlohmann::json>& r) {
  return r ? r->dump() : r.error().kind + ": " + r.error().message;
}

const std::string kUnsupported = "platform_unsupported: launching is macOS + Windows only";

class LauncherTools : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    exe = home.path() / ".host-copy";
    fs::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin = *made;
    target = home.path() / "apps" / "notes";
    testing::write_file(target, "#!/bin/sh\necho notes\n");
    auto inspected = inspect_launch_target("Notes", target);
    ASSERT_TRUE(inspected) << inspected.error().message;
    captured = *inspected;
  }
  fs::path exe;
  local_tool_host::HostPin pin;
  fs::path target;
  LaunchFacts captured;
};

TEST_F(LauncherTools, AnUnchangedTargetReachesTheMissingEffectEvenDuringAReview) {
  EXPECT_EQ(answer(apps_launch_tool(pin, captured)), kUnsupported);
  // The approval latch holds desktop effects back, not this lease.
  open_approval_input_latch();
  auto reviewing = apps_launch_tool(pin, captured);
  close_approval_input_latch();
  EXPECT_EQ(answer(reviewing), kUnsupported);
}

TEST_F(LauncherTools, ADriftedOrMissingTargetIsRefused) {
  // Any field of the captured record that the fresh inspection does not reproduce.
  LaunchFacts other_digest = captured;
  other_digest.sha256 = std::string(64, '0');
  LaunchFacts claimed_system = captured;
  claimed_system.trust = LaunchTrust::protected_signed;
  LaunchFacts claimed_publisher = captured;
  claimed_publisher.publisher = "root_owned_system_package";
  LaunchFacts other_identity = captured;
  other_identity.identityPath += ".plist";
  for (const LaunchFacts& drifted : {other_digest, claimed_system, claimed_publisher, other_identity})
    EXPECT_EQ(answer(apps_launch_tool(pin, drifted)),
              "refused: application identity changed after executable preflight");

  testing::write_file(target, "#!/bin/sh\necho changed\n");
  EXPECT_EQ(answer(apps_launch_tool(pin, captured)),
            "refused: application identity changed after executable preflight");

  fs::remove(target);
  EXPECT_EQ(answer(apps_launch_tool(pin, captured)),
            "refused: inspect application path ancestor: No such file or directory");
}

TEST_F(LauncherTools, TheHaltEndsTheLaunchAfterTheComparison) {
  engage_halt("test halt", false);
  auto halted = apps_launch_tool(pin, captured);
  testing::write_file(target, "changed");
  auto drifted = apps_launch_tool(pin, captured);
  release_halt();
  EXPECT_EQ(answer(halted), "input_cancelled: launcher operation terminated by global halt");
  EXPECT_EQ(answer(drifted), "refused: application identity changed after executable preflight");
  EXPECT_EQ(launcher_cancelled_error(false).message, "launcher operation cancelled because its execution lease expired");
}

TEST_F(LauncherTools, BrowserOpenAsksTheGateBeforeItReadsTheUrl) {
  EXPECT_EQ(answer(browser_open_tool(pin, "https://example.com/")), kUnsupported);
  // Whatever the URL, a refusing gate answers invalid arguments with the gate's own text.
  engage_halt("test halt", false);
  auto halted = browser_open_tool(pin, "http://127.0.0.1/");
  const auto halt = effect_gate();
  release_halt();
  ASSERT_FALSE(halt);
  EXPECT_EQ(halt.error().kind, "input_halted");
  EXPECT_EQ(answer(halted), "invalid_args: " + halt.error().message);
  open_approval_input_latch();
  auto reviewing = browser_open_tool(pin, "http://127.0.0.1/");
  const auto gate = effect_gate();
  close_approval_input_latch();
  ASSERT_FALSE(gate);
  EXPECT_EQ(answer(reviewing), "invalid_args: " + gate.error().message);
}

TEST_F(LauncherTools, ASpoiledPinStopsEveryToolBeforeItsWorker) {
  testing::write_file(exe, "changed");
  fs::remove(target);
  bool ran = false;
  for (const auto& r : {apps_list_tool(pin), apps_launch_tool(pin, captured), browser_open_tool(pin, "https://a.test/"),
                        run_launcher_work(pin, "apps.list", [&]() -> Result<nlohmann::json> {
                          ran = true;
                          return nlohmann::json();
                        })}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "host_integrity_failed") << r.error().message;
  }
  EXPECT_FALSE(ran);
}

TEST_F(LauncherTools, TheWorkerRunsOnANamedThreadUnlessOnAPoolWorker) {
  EXPECT_EQ(answer(apps_list_tool(pin)), R"({"apps":[],"count":0})");
  auto name = [](const local_tool_host::HostPin& p) {
    return run_launcher_work(p, "apps.launch.approved",
                             []() -> Result<nlohmann::json> { return runtime::current_thread_name(); });
  };
  EXPECT_EQ(answer(name(pin)), R"("launcher-apps.launch.approved")");

  auto pooled = runtime::default_pool().submit([&] { return std::pair(runtime::current_thread_name(), name(pin)); });
  ASSERT_TRUE(pooled);
  auto [worker, seen] = pooled->get();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, worker) << "in place on the pool's worker";
}

}  // namespace
}  // namespace orrivel::launcher
