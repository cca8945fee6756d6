// The process-wide master-key cache behind its one lock. Only the vault's own files and its
// tests include this header: nothing in the product fills the cache (there is no key source on
// this platform), and the tests fill it to prove every path that needs a key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "bridge/codec.h"
#include "bridge/vault.h"

namespace orrivel::vault {

class VaultKeyCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds `key` as last used at `last_used`, wiping any key held before.
  void put(std::span<const std::uint8_t, kKeyBytes> key, Clock::time_point last_used);
  // A copy of the key with its last use moved to `now`, while it has been idle for less than
  // kKeyIdleSecs whole seconds; a key idle for longer is wiped and none is given.
  std::optional<SecretBytes> take(Clock::time_point now);
  bool holds_key() const;
  std::optional<Clock::time_point> last_used() const;
  // Wipes and drops the key; true when there was one.
  bool clear();

 private:
  bool clear_locked();
  mutable std::mutex mutex_;
  std::array<std::uint8_t, kKeyBytes> key_{};
  bool held_ = false;
  Clock::time_point last_used_{};
};

VaultKeyCache& vault_key_cache();

}  // namespace orrivel::vault
