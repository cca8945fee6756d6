// The emergency stop engaged while an authored tool runs, in process with the application's
// routing: the call is started, the test waits until the script says it runs, then engages it.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "bridge/input_halt.h"
#include "dispatcher/dispatcher_support.h"

namespace orrivel::dispatch_testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Dead: no such process, or a zombie left to an init that reaps late (a container's).
bool authored_child_gone(pid_t pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

using AuthoredToolHalt = DispatchTest;

TEST_F(AuthoredToolHalt, TheEmergencyStopEndsARunningToolAndItsGroup) {
  const fsys::path pid_file = home.path() / "sleeper.pid";
  const fsys::path ready = home.path() / "sleeper.ready";
  testing::write_file(home.state_dir() / "tools" / "sleeper.sh",
                      "sleep 30 & echo $! > '" + pid_file.string() + "'; mv '" + pid_file.string() + "' '" +
                          ready.string() + "'; wait\n");
  auto prepared = host_call("tools.authored.run", {{"name", "sleeper.sh"}});
  auto running = std::async(std::launch::async, [&] { return DispatchProducer::run(prepared); });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fsys::exists(ready) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fsys::exists(ready));

  const auto engaged = std::chrono::steady_clock::now();
  engage_halt("test", false);
  auto outcome = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 1s);
  EXPECT_EQ(kind_of(outcome), "effect_outcome_indeterminate") << message_of(outcome);
  EXPECT_EQ(rows(prepared).back(), (Row{"indeterminate", "effect_lease_cancelled_after_dispatch", "input_halted"}));
  // The script's background job went with its group.
  EXPECT_TRUE(authored_child_gone(std::stoi(testing::read_file(ready))));
}

}  // namespace
}  // namespace orrivel::dispatch_testing
