// The two switches of the governed context that come from the environment, read on every call:
// the context-mode rollout and the velm routing switch.
#include "bridge/instruction_retrieval.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::instruction_retrieval {
namespace {

// The view points into the environment's own storage, so it is valid only until that variable is
// changed; callers use it at once. Text that is not UTF-8 reads as unset.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

std::uint32_t rollout_percent() {
  auto value = env_text("ORRIVEL_CONTEXT_ROLLOUT_PERCENT");
  if (!value) return 100;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 100;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 100;
    // n is at most UINT32_MAX before each step, so the 64-bit product cannot overflow before the
    // range check.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return 100;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string resolve_context_mode(std::string_view key) {
  auto mode = env_text("ORRIVEL_CONTEXT_MODE");
  // An unset variable compares unequal to both names and falls through to the rollout.
  if (mode == kLegacy) return std::string(kLegacy);
  if (mode == kShadow) return std::string(kShadow);
  std::uint32_t percent = rollout_percent();
  if (percent >= 100) return std::string(kExternalRetrieval);
  if (key.empty() || percent == 0) return std::string(kShadow);
  Sha256 digest = sha256(key);
  // The bucket depends on the key alone, so raising the percentage only adds keys. Leading bytes
  // 0, 0, 1, 44 give 300, bucket 0, admitted from 1 percent up.
  std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                       (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return std::string(head % 100 < percent ? kExternalRetrieval : kShadow);
}

bool velm_routing_enabled() {
  auto value = env_text("ORRIVEL_VELM_ROUTING");
  if (!value) return true;
  return !(*value == "0" || text::ascii_lower(*value) == "false");
}

}  // namespace orrivel::instruction_retrieval
