// invoke [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO] [--uinput-halt-after N[:WAITERS]]
//        [--uinput-pause-after N:FILE] [--pdftotext PROGRAM] [--seats-dir DIR] [--loginctl PROGRAM] NAME ['JSON']:
// runs one app command in-process against the current HOME and prints its JSON answer; the options
// are the test seams of support/driver_options.h. Exit status 0 on a value, 1 on an error record,
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/browser_automation.h"
#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "lib/core/commands.h"
#include "support/driver_options.h"

namespace orrivel::testing {
void register_test_commands(commands::CommandRegistry& registry);
}

int main(int argc, char** argv) {
  using namespace orrivel;
  auto options = testing::parse_driver_options(testing::Driver::invoke, argc, argv);
  if (!options) {
    std::fprintf(stderr, "[invoke] %s\n%s", options.error().c_str(), testing::driver_usage(testing::Driver::invoke).c_str());
    return 2;
  }
  if (auto seams = testing::apply_test_seams(*options); !seams) {
    std::fprintf(stderr, "[invoke] %s\n", seams.error().message.c_str());
    return 2;
  }
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  if (const char* t = std::getenv("ORRIVEL_INVOKE_TEST_COMMANDS"); t && std::strcmp(t, "1") == 0)
    testing::register_test_commands(registry);
  const auto& operands = options->operands;
  auto answer = registry.invoke_text(operands[0], operands.size() == 2 ? operands[1] : "{}");
  if (!answer) std::printf("%s\n", commands::error_json_text(answer.error()).c_str());
  else std::printf("%s\n", orrivel::json::dump_compact(*answer).c_str());
  std::fflush(stdout);
  browser_automation::end_browser_session_at_exit();
  // What the command left running (an audit line) finishes before the process ends, as it would
  // in the running application.
  if (!runtime::wait_detached_tasks(std::chrono::seconds(10)))
    std::fputs("[invoke] detached tasks still running at exit\n", stderr);
  return answer ? 0 : 1;
}
