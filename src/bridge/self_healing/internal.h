// What the self-healing store's files share.
#pragma once

#include <dirent.h>

namespace orrivel::self_healing::internal {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace orrivel::self_healing::internal
