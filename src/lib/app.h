// The desktop application.
#pragma once

#include <string>
#include <vector>

namespace orrivel {

// Builds and runs the desktop application; returns the process's exit status when its main loop
// ends.
int run_app(const std::vector<std::string>& args);

}  // namespace orrivel
