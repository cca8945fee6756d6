// The desktop application.
#pragma once

#include <string>
#include <vector>

namespace orrivel {

// Builds and runs the desktop application. Returns the process's exit status when it ends before
// its main loop (no display, a second instance); once the loop has run, it ends the process itself.
int run_app(const std::vector<std::string>& args);

}  // namespace orrivel
