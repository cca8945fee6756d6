// Full control on and off: the consent command of the wizard's permissions step, and the grant
// work beneath it. Turning full control on ensures the device identity, asks the rotation guards,
// archives a grant bound to another tenant or device, and then mints and publishes a first grant
// or re-enables a revoked one; turning it off revokes the grant, and a withdrawal that fails or
// cannot be read back engages the global halt. The choice is recorded in the profile.
#pragma once

#include <cstdint>
#include <optional>

#include "bridge/error.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/profile.h"
#include "bridge/wizard.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

struct FullControlOutcome {
  // The live grant after turning full control on; none after turning it off.
  std::optional<StandingGrantRecord> grant;
  // A grant of another tenant or device that was moved aside on the way.
  std::optional<ArchivedStandingGrant> archived;
  Profile profile;
};

// The consent's grant work for the signed-in account's credential, under the grant lock.
Result<FullControlOutcome> set_full_control(const TenantCredential& credential, bool granted, std::uint64_t now_ms);

// `full_control_set` {granted: boolean} → the profile. Loads the tenant credential first and
// answers its error before anything else happens.
void register_operator_authorization_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
