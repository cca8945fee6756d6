// How the account's bearer token reaches a curl child: an anonymous in-memory file holding the
// header line, inherited as one descriptor and named on curl's command line only by that number.
// The token never appears in an argument list (readable by every local user in /proc/*/cmdline),
// in the environment, or under a name in the file system.
#pragma once

#include <string_view>

#include "bridge/error.h"
#include "bridge/fsutil.h"

namespace orrivel {

// curl reads the header line from this descriptor number in its own process.
inline constexpr int kBearerHeaderChildFd = 3;
inline constexpr std::string_view kBearerHeaderArg = "@/dev/fd/3";

// The file, positioned anywhere (curl reopens it through /dev/fd); {network, "bearer header: ..."}
// when it cannot be made. The caller passes it as InheritedFd{fd, kBearerHeaderChildFd} and adds
// "-H", kBearerHeaderArg to curl's arguments.
Result<fs::UniqueFd> bearer_header_file(std::string_view token);

}  // namespace orrivel
