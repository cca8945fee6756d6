// TEMPORARY: only the e-mail-in status read the channel states need, until the e-mail-in
// module's own header replaces this file.
#pragma once

#include <optional>
#include <string>

namespace orrivel::email_remote {

struct EmailInStatus {
  bool enabled = false;
  std::optional<std::string> ownerAddress{};
  bool hasToken = false;
  bool microsoftConnected = false;
};

// Never fails: an unreadable configuration counts as the defaults.
EmailInStatus email_in_status_of();

}  // namespace orrivel::email_remote
