#include "lib/app.h"

#include <cstdio>

namespace orrivel {

int run_app(const std::vector<std::string>&) {
  std::fputs("[app] the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace orrivel
