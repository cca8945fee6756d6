// The legacy agent runtime's gateway, made harmless through its files at every start: the
// retired context plug-in removed, the legacy Telegram reader of this system's own bot switched
// off (two readers of one bot would each get a random share of the messages), suffixed copies of
// the service environment files deleted and the others narrowed to owner-only. The legacy
// runtime itself is never started, stopped or restarted.
//
// Also the start-up task that runs this containment, the legacy bot adoption and, last, the
// Telegram poller's start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orrivel::legacy_gateway {

struct GatewayContainmentOutcome {
  std::vector<std::string> readers_disabled{};       // configuration files rewritten, in file order
  std::vector<std::string> secrets_deleted{};        // service environment files deleted
  std::vector<std::string> permissions_tightened{};  // service environment files narrowed
  bool gmail_hook_present = false;  // a file handled without error had a non-null "/hooks/gmail"
};

// `~/.openclaw/service-env`.
std::filesystem::path service_env_dir(const std::filesystem::path& home);

// The whole containment for this home directory; never fails. Prints one summary line, appends
// one audit event and, when a reader was switched off, notifies the owner over Telegram; a start
// that finds nothing to do is silent.
void contain_legacy_gateway(const std::filesystem::path& home);

// The repair of channel pairings minted from the clock concerns Windows builds before 0.2.39
// only: this build carries it switched off, so the step ends at once without reading its marker.
inline constexpr bool kWeakEntropyRotationEnabled = false;
void rotate_weak_entropy_pairings();

// The start-up task, in this order, each step swallowing its own failures: the containment
// (skipped silently without a home directory), the weak-entropy rotation, the legacy Telegram
// bot adoption with its outcome line, then the Telegram poller's start in every case. It is the
// only code that starts that poller at start-up.
void run_startup_containment();

}  // namespace orrivel::legacy_gateway
