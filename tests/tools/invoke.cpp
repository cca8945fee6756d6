// invoke NAME ['JSON']: runs one app command in-process against the current HOME and prints its
// JSON answer. Exit status 0 on a value, 1 on an error record, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include <chrono>

#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "lib/core/commands.h"

namespace orrivel::testing {
void register_test_commands(commands::CommandRegistry& registry);
}

int main(int argc, char** argv) {
  using namespace orrivel;
  if (argc < 2 || argc > 3) {
    std::fputs("usage: invoke NAME ['JSON arguments']\n", stderr);
    return 2;
  }
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  if (const char* t = std::getenv("ORRIVEL_INVOKE_TEST_COMMANDS"); t && std::strcmp(t, "1") == 0)
    testing::register_test_commands(registry);
  auto answer = registry.invoke_text(argv[1], argc == 3 ? argv[2] : "{}");
  if (!answer) std::printf("%s\n", commands::error_json_text(answer.error()).c_str());
  else std::printf("%s\n", json::dump_compact(*answer).c_str());
  std::fflush(stdout);
  // What the command left running (an audit line) finishes before the process ends, as it would
  // in the running application.
  if (!runtime::wait_detached_tasks(std::chrono::seconds(10)))
    std::fputs("[invoke] detached tasks still running at exit\n", stderr);
  return answer ? 0 : 1;
}
