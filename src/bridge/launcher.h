// Launch targets and the launcher tools. Before a program is run on the person's behalf the exact
// file is pinned: the path must be free of links, the identity file is hashed, and a target in the
// root-owned system directory counts as a system package. The launch itself is re-inspected and
// compared immediately before its effect, which this platform does not have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::launcher {

// ---- Launch-target inspection ----

enum class LaunchTrust { protected_signed, unverified };

// The pinned identity of one launch target. Two identities agree only when every field does.
struct LaunchFacts {
  std::string appName;              // as the caller passed it
  std::string canonicalLaunchPath;  // canonical, invalid UTF-8 replaced
  std::string identityPath;         // the canonical file that was hashed
  std::string sha256;               // 64 lower-case hexadecimal digits
  LaunchTrust trust = LaunchTrust::unverified;
  std::optional<std::string> publisher;  // kSystemPublisher exactly when protected_signed
  bool operator==(const LaunchFacts&) const = default;
};

inline constexpr std::uint64_t kMaxIdentityBytes = 67'108'864;
inline constexpr std::string_view kSystemPublisher = "root_owned_system_package";

std::string_view trust_name(LaunchTrust trust);
// {appName, canonicalLaunchPath, identityPath, sha256, trust, publisher (null when absent)}.
nlohmann::ordered_json launch_facts_json(const LaunchFacts& facts);

// Terminals and scripting hosts: exact match after trimming white space and lower-casing ASCII.
bool is_refused_launch_app(std::string_view name);
// {"refused", message}.
ErrorRecord refused_error(std::string message);

// Inspects the target at `path` without changing anything on disk. Every refusal has the kind
// "refused". Blocking file I/O of up to 64 MiB: never on a thread other tasks wait for.
Result<LaunchFacts> inspect_launch_target(std::string app_name, std::filesystem::path path);
Result<LaunchFacts> check_launch_target(std::string_view app_name, const std::filesystem::path& path);

// The path and each ancestor up to the root: readable without following links, no link, owned by
// root, neither group- nor other-writable.
bool is_root_owned_system_path(const std::filesystem::path& path);

// ---- Installed applications ----

struct InstalledApp {
  std::string name;
  std::filesystem::path path;
};

// What the platform's discovery reports, in its order. This platform reports none.
std::vector<InstalledApp> installed_applications();
// The discovered names the agent may launch, refused names dropped.
std::vector<std::string> list_launchable_apps();

// ---- Tool executors ----

// apps.list: {"apps": [names], "count": n}.
Result<nlohmann::json> apps_list_tool(const local_tool_host::HostPin& pin);
// browser.open: the effect gate (its refusal as "invalid_args" with the gate's message, the URL
// unread), validate_browser_url's refusal, a halt-bound lease, then platform_unsupported on this
// platform: no browser is started.
Result<nlohmann::json> browser_open_tool(const local_tool_host::HostPin& pin, std::string url);
// apps.launch: re-inspects the captured target, compares, takes a halt-bound lease, then refuses
// with platform_unsupported on this platform.
Result<nlohmann::json> apps_launch_tool(const local_tool_host::HostPin& pin, LaunchFacts captured);

// "input_cancelled" with the launcher's text for why no lease was granted.
ErrorRecord launcher_cancelled_error(bool halted);

// How the launcher executors run their worker: the host pin first; then in place on a pool worker
// (inside a BlockingScope), otherwise on a thread "launcher-" + label whose failures are
// "spawn_failed".
template <class F>
Result<nlohmann::json> run_launcher_work(const local_tool_host::HostPin& pin, std::string_view label, F&& fn) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    return Result<nlohmann::json>(std::forward<F>(fn)());
  }
  return Result<nlohmann::json>(
      runtime::run_on_named_thread(label, "launcher-" + std::string(label), std::forward<F>(fn), "spawn_failed"));
}

void register_launcher_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::launcher
