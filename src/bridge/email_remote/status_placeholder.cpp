// TEMPORARY: stands in for the e-mail-in module until it lands; reports a channel never set up.
#include "bridge/email_remote.h"

namespace orrivel::email_remote {

EmailInStatus email_in_status_of() { return {}; }

}  // namespace orrivel::email_remote
