// Temporary: stands in for the long-poll loop's start until that loop is part of this build.
#include "bridge/telegram_remote.h"

namespace orrivel::telegram_remote {

void start() {}

bool telegram_poller_running() { return false; }

}  // namespace orrivel::telegram_remote
