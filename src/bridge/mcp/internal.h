// What the files of the MCP module share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/fsutil.h"
#include "bridge/mcp.h"

namespace orrivel::mcp::detail {

// Opens every configuration digest and signed message. Fixed for good: changing it invalidates
// every binding ever made.
inline constexpr std::string_view kBindingDomainTag = "orrivel.mcp.loopback-binding.v01";
static_assert(kBindingDomainTag.size() == 32);

// Steps 6 to 8 of the verification against a given public key text (unpadded base64url).
Status verify_binding_signature(const McpServer& entry, const McpLoopbackBinding& binding,
                                std::string_view public_key_text);

// The exclusive flock on `mcp-servers.json.lock` beside the registry, held while it lives.
class RegistryLock {
 public:
  explicit RegistryLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  fs::UniqueFd fd_;
};
// "config_failed" "lock <lock path>: <error>" when it cannot be opened or taken in time.
Result<RegistryLock> lock_registry(const std::filesystem::path& registry_path);

// The name rule of a loopback registration: 1 to 64 bytes of [A-Za-z0-9._-].
bool is_url_safe_name(std::string_view name);

}  // namespace orrivel::mcp::detail
