// What the chat bridges (Telegram, Slack) share: where a bridge keeps its configuration file and
// how that file is replaced, the base address and bounds of their service requests, where every
// bridge takes the account credential from, and the runner that carries a channel's job to its
// settlement.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/wizard.h"

namespace orrivel {
class ModelClient;
}

namespace orrivel::channel_bridge {

// `config.json` in the bridge's own directory of the data directory. Missing directories below
// the home are created 0700 one level at a time (an existing one keeps its mode); the file is not
// created. Errors (kind "io"): "HOME/USERPROFILE not set", "mkdir: " + the system's text.
Result<std::filesystem::path> bridge_config_path(std::string_view bridge_dir);

// Replaces the configuration file durably and owner-only (0600 whatever the umask) through this
// writer's own `config.tmp-<16 hex>` beside it, flushed before the rename, so a crash never leaves a torn file that
// every later load would refuse. Errors (kind "io"): "write tmp: " or "rename: " + the system's
// text; a failed write leaves the old file as it was.
Status write_bridge_config(const std::filesystem::path& target, std::string_view bytes);

// "<system text> (os error <n>)".
std::string os_error_text(const std::error_code& error);

// ---- The service requests ----

// The service's base address from the environment variable, read at each call: `fallback` when
// unset or empty, one trailing "/" dropped. Anything but an https:// URL without query or
// fragment is refused: invalid "<variable> must be an https:// URL".
Result<std::string> bridge_api_base(std::string_view variable, std::string_view fallback);

// The bounds of a chat bridge's request: the deadline given, 1 MiB out, 4 MiB back, 32,768 header
// bytes, 32 request and 64 response headers, no redirect.
OutboundLimits bridge_outbound_limits(std::chrono::seconds timeout);

// ---- The account credential ----

// The three steps of the four bridges that need the account credential, and the model client the
// job runner makes from it. By default each source is the tenant credential store (which answers
// platform_unsupported here) and the client is the maker's proxy client.
struct BridgeCredentialSources {
  CredentialSource reply{};     // preparing a receipted reply
  CredentialSource job_seal{};  // sealing the owner's authority into a job
  CredentialSource model{};     // the job runner's model calls
  std::function<std::unique_ptr<ModelClient>(const TenantCredential&)> model_client{};
};

// The sources in force: the test's, else the defaults. Safe from any thread.
BridgeCredentialSources bridge_credential_sources();
// In-process tests only: replaces the sources for the whole process (none: the defaults again).
// An empty member of the given set keeps its default.
void set_bridge_credential_sources_for_testing(std::optional<BridgeCredentialSources> sources);

// ---- The channel job runner ----

// What sets one channel's runner apart from the others; the steps are the same for every channel.
struct ChannelJobRow {
  std::string log_prefix{};       // "[telegram]": the prefix of its standard-error lines
  std::string session_key{};      // the conversation history the settlement is recorded in
  std::string credential_kind{};  // the error kind the runner ends with when the credential fails
  bool failure_replies = false;   // whether the owner is told of a credential, planner or drive failure
  // Sends one text to the owner: kind "failure" or "settlement", quoting the job's originating
  // message id as the request and the goal text as its source.
  std::function<Status(const std::string& request_id, const std::string& source_text, const std::string& kind,
                       const std::string& text)>
      reply{};
};

inline constexpr int kChannelJobIterations = 25;

// Plans the job, drives it (at most 25 iterations of the job driver with the agent step executor
// and the model evaluator, leaving once the job is no longer pending, planning or running), and
// sends the owner the settlement text of the reloaded job, recorded in the history once it went
// out. Blocks until done; every failure ends in "<prefix> job <id> failed: <kind> <message>" on
// standard error and nothing is returned.
void run_channel_job(const ChannelJobRow& row, const std::string& job_id);

}  // namespace orrivel::channel_bridge
