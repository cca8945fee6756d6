// The program entry: the command-line dispatcher sees every start first; only a start that names
// no mode becomes the desktop application.
#include <string>
#include <vector>

#include "lib/app.h"
#include "main/cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (const auto status = orrivel::cli::cli_dispatch(args)) return *status;
  return orrivel::run_app(args);
}
