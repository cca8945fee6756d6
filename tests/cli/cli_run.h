// The command-line modes as a person meets them: the built executable started as a child, on the
// test's temporary HOME and without a display, so a mode that fell through to the desktop start
// could not pass for a mode that ran.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::testing {

inline ProgramResult run_cli(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  args.insert(args.begin(), ORRIVEL_APP_PATH);
  return run_program(args, {}, timeout);
}

class CliTest : public TempHomeTest {
 protected:
  ScopedEnv no_display_{"DISPLAY", std::nullopt};
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

}  // namespace orrivel::testing
