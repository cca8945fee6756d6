// The program entry: one executable serves the desktop application and the command-line modes.
#include <string>
#include <vector>

#include "lib/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The command-line dispatcher gets the arguments first once its modes exist; until then every
  // start is a desktop start.
  return orrivel::run_app(args);
}
