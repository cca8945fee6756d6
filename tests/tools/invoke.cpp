// invoke NAME ['JSON']: runs one app command in-process against the current HOME and prints its
// JSON answer. Exit status 0 on a value, 1 on an error record, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/json_strict.h"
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
  if (!answer) {
    std::printf("%s\n", commands::error_json_text(answer.error()).c_str());
    return 1;
  }
  std::printf("%s\n", json::dump_compact(*answer).c_str());
  return 0;
}
