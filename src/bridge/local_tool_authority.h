// The local tool authority: a short-lived, device-bound record of which tenant and which device
// stand behind a governed action, issued after the control plane confirmed the account's bearer.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/codec.h"

namespace orrivel::local_tool_authority {

// Valid for 300,000 ms from authenticated_at_ms; never cached or reused. The six named fields are
// the record (in this order when serialised: tenant_id, actor_id, device_id, authenticated_at_ms,
// expires_at_ms, session_assertion_sha256); the tenant's ledger privacy key travels with it in
// memory only, zeroed when the value is released.
struct LocalToolAuthority {
  std::string tenant_id;
  std::string actor_id;  // "desktop-device:" + device_id
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authenticated_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  SecretBytes ledger_key;  // the broker key: 32 bytes
};

}  // namespace orrivel::local_tool_authority
