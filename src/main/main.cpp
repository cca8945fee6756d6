// The program entry: every start is a desktop start; the executable has no command-line modes.
#include <string>
#include <vector>

#include "lib/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return orrivel::run_app(args);
}
