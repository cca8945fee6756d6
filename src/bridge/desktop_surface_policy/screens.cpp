#include "bridge/desktop_surface_policy.h"

namespace orrivel::desktop_surface_policy {

Status require_one_x_screen(const ProbeTarget&) { return {}; }

}  // namespace orrivel::desktop_surface_policy
