// The channel hub's agent tools: the built-in channel table, and the machinery every channel
// executor runs its operation in.
//
// Every executor takes the host pin first and verifies it before anything else: a failure is
// returned unchanged before any argument is copied or any thread made. Then:
//   - channels.catalog, channels.adapter.save and channels.adapter.remove do their table, file
//     and credential work on the calling thread;
//   - the others run their operation in place when called on a worker of a WorkerPool (inside a
//     BlockingScope, so the pool keeps its other tasks moving), and otherwise on a thread of its
//     own named "channels-" + the operation name, waited for without a time-out.
// An operation's error comes back unchanged. Results are JSON values (keys in byte order) whose
// absent optional texts are null. Errors of the machinery (kind "runtime_failed"):
//   "spawn runtime: <system text>"                  the thread could not be started
//   "join runtime: receiving on a closed channel"   the operation threw, in place or on its
//                                                   thread, or its thread ended without a result
// An operation whose module is not in this build answers "executor_unavailable" with
// "<tool> has no executor in this build", after the pin check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"

namespace orrivel::channels {

using local_tool_host::HostPin;

inline constexpr std::string_view kRuntimeFailed = "runtime_failed";
inline constexpr std::string_view kExecutorUnavailable = "executor_unavailable";
inline constexpr std::string_view kUnknownChannel = "unknown_channel";
inline constexpr std::string_view kChannelThreadPrefix = "channels-";
inline constexpr std::string_view kJoinRuntimePrefix = "join runtime: ";
inline constexpr std::string_view kSpawnRuntimePrefix = "spawn runtime: ";
inline constexpr std::string_view kClosedChannelText = "receiving on a closed channel";

// ---- Built-in channel catalogue ----

enum class AuthModel { BotToken, DelegatedOauth };
// "bot-token" or "delegated-oauth".
std::string_view auth_model_text(AuthModel model);

// A credential the agent collects; `secret` ones are passed to channels.connect as its secret.
struct CatalogField {
  std::string_view key{};
  std::string_view prompt{};
  bool secret = false;
};

// actor: "user-third-party" (on another party's service), "user-desktop" (in this application's
// settings) or "agent" (with a tool).
struct CatalogStep {
  std::string_view actor{};
  std::string_view detail{};
};

struct ChannelCatalogEntry {
  std::string_view id{};
  std::string_view displayName{};
  AuthModel authModel = AuthModel::BotToken;
  bool requiresPairing = false;
  std::span<const CatalogField> fields{};
  std::span<const CatalogStep> steps{};
};

// telegram, slack, teams, email-in, in that order: the order of channels.catalog, of the channel
// list and of the known ids in unknown_channel_error. Constant data.
std::span<const ChannelCatalogEntry> built_in_channels();
// The entry whose id is `id` byte for byte (no case folding, no trimming), or nullptr.
const ChannelCatalogEntry* find_built_in_channel(std::string_view id);
// The entry's first secret field, or nullptr.
const CatalogField* first_secret_field(const ChannelCatalogEntry& entry);
// {kind "unknown_channel", "no channel named <id>; known channels are telegram, slack, teams,
// email-in"}; authored adapters are never named.
ErrorRecord unknown_channel_error(std::string_view id);
// One entry as channels.catalog lists it: {id, displayName, authModel, requiresPairing,
// fields: [{key, prompt, secret}], steps: [{actor, detail}]}.
nlohmann::json catalog_entry_value(const ChannelCatalogEntry& entry);

// ---- Channel states ----

// The live state of one channel, computed afresh from its configuration, the Microsoft
// connection and the credential store at every ask; nothing is cached. No failure of those
// sources is an error: a missing or corrupt source reads as a channel never set up.
struct ChannelState {
  std::string channelId{};
  std::string displayName{};
  bool connected = false;
  bool paired = false;
  bool enabled = false;
  bool awaitingPairing = false;
  std::optional<std::string> account{};
  // What the agent should do next; none when the channel is ready.
  std::optional<std::string> nextStep{};
  bool operator==(const ChannelState&) const = default;
};

// All eight keys; an absent account or nextStep is null.
nlohmann::json channel_state_value(const ChannelState& state);
// A built-in entry's state (Teams may refresh its Microsoft token over the network).
ChannelState channel_state(const ChannelCatalogEntry& entry);
// An authored adapter's state, or none when its spec does not load.
std::optional<ChannelState> next_step_hint(std::string_view adapter_id);
// The built-ins in table order, one after the other, then every loadable adapter ascending.
std::vector<ChannelState> list_channel_states();

// ---- Connection results ----

// What channels.connect and the Teams enabling paths give back: the channel's state after the
// call, a secret the agent must hand to the person now (only e-mail-in's new subject token), and
// a sentence for the agent about what happened or comes next.
struct ChannelConnectResult {
  ChannelState state{};
  std::optional<std::string> oneTimeSecret{};
  std::optional<std::string> note{};
  bool operator==(const ChannelConnectResult&) const = default;
};

// {state, oneTimeSecret, note}, the absent texts as null.
nlohmann::json channel_connect_result_value(const ChannelConnectResult& result);

// ---- Operations ----

// The body of channels.connect.
Result<ChannelConnectResult> connect_channel(std::string_view channel_id, std::optional<std::string_view> secret);
// The body of channels.pair: {channelId, pairingCode, expiresInSecs, instruction}.
Result<nlohmann::json> pair_channel(std::string_view channel_id);
// The body of channels.send: {channelId, delivered, chars}.
Result<nlohmann::json> send_to_channel(std::string_view channel_id, std::string_view text);

// Teams enabling: the facts the owner reviews, the enable itself, and the enable that runs only
// when the reviewed configuration has not drifted. Enabling widens the Microsoft grant by
// "Chat.ReadWrite" and binds the owner's self-chat, so the agent reaches it only through an
// exact-action approval of the facts.
//
// The Teams configuration is read for enabled, selfChatId, ownerUserId and bindingGeneration only;
// one that does not load counts as the default. It is configured when enabled, or holding a
// self-chat or an owner (a binding generation alone is not). Its digest (configSha256) is the
// lower-case hexadecimal SHA-256 of the 31-byte label "orrivel-teams-enable-preflight1" and a zero
// byte, one byte for enabled (1 or 0), then the three identifiers each as UTF-8 (absent = empty)
// followed by a zero byte.
//
// Errors of their own (the effect gate's and the Teams set-up's pass unchanged):
//   "owner_change_requires_step_up"  "Teams is already configured; account, scope, or owner
//                                     replacement is a settings action, not an agent action."
//   "microsoft_not_connected"        "Teams rides on the Microsoft account connection. Ask the user
//                                     to connect Microsoft in Settings → Microsoft account first;
//                                     nothing to approve yet."
//   "teams_configuration_drifted"    "The Teams configuration changed after review; ask again for
//                                     approval."
using TeamsEnableFacts = local_tool_broker::TeamsChannelFacts;

inline constexpr std::string_view kTeamsOwnerChangeRequiresStepUp = "owner_change_requires_step_up";
inline constexpr std::string_view kMicrosoftNotConnected = "microsoft_not_connected";
inline constexpr std::string_view kTeamsConfigurationDrifted = "teams_configuration_drifted";
inline constexpr std::string_view kTeamsRequestedScope = "Chat.ReadWrite";

// The configuration as it is now: refused while configured (before any Microsoft check), then
// under an outbound lease a valid Microsoft token (which may refresh and store the tokens); a
// refused lease or any token failure is microsoft_not_connected, its cause dropped. Changes
// nothing else.
Result<TeamsEnableFacts> preflight_enable_teams();
// The effect gate (approval_pending, input_halted), then the Teams set-up (its error as it is:
// kind invalid with teams_remote::kTeamsAlreadyConfiguredText on a configured channel); on
// success the Teams channel state, without a secret or a note.
Result<ChannelConnectResult> enable_teams_channel();
// A fresh preflight (its error as it is), then configSha256 and requestedScope compared byte for
// byte with the approved facts (nothing else): equal runs enable_teams_channel, else
// teams_configuration_drifted and nothing is enabled.
Result<ChannelConnectResult> enable_teams_if_unchanged(const TeamsEnableFacts& approved);

// ---- Execution ----

// The value a finished result map becomes. Every text here has already been made valid UTF-8
// by the writer's lossy rule, so there is no serialisation failure to report.
Result<nlohmann::json> channel_tool_result(nlohmann::json map);

// The body of an operation's own thread: runs it and gives what it gave; a throw is left to end
// the thread, which its waiter reports as the closed channel.
template <class Op>
std::invoke_result_t<Op&> run_channel_operation(std::string_view operation, Op& op) {
  static_cast<void>(operation);
  return op();
}

// Runs `op` (callable as Result<T>(), a JSON value for every tool but the Teams preflight, which
// hands its facts back unserialised) for the operation named `operation` in place or on its own
// thread, as described above.
template <class Op>
std::invoke_result_t<Op&> drive_channel_operation(std::string_view operation, Op op) {
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope long_running;
    try {
      return run_channel_operation(operation, op);
    } catch (...) {
      return fail(std::string(kRuntimeFailed), std::string(kJoinRuntimePrefix) + std::string(kClosedChannelText));
    }
  }
  auto body = [operation, op = std::move(op)]() mutable { return run_channel_operation(operation, op); };
  return runtime::run_on_named_thread(operation, std::string(kChannelThreadPrefix) + std::string(operation),
                                      std::move(body), kRuntimeFailed, std::string(kSpawnRuntimePrefix),
                                      std::string(kJoinRuntimePrefix));
}

// A threaded channel executor: verifies the pin, then calls `make_op` (which copies the
// arguments into the operation it returns) and drives that operation.
template <class MakeOp>
auto run_channel_tool(const HostPin& pin, std::string_view operation, MakeOp&& make_op)
    -> std::invoke_result_t<std::invoke_result_t<MakeOp>&> {
  TRY(local_tool_host::verify_host_pin(pin));
  return drive_channel_operation(operation, std::forward<MakeOp>(make_op)());
}

// ---- The executors ----

// {channels: [every built-in entry, in table order]}.
Result<nlohmann::json> channels_catalog_tool(const HostPin& pin);
Result<nlohmann::json> channels_list_tool(const HostPin& pin);
Result<nlohmann::json> channels_connect_tool(const HostPin& pin, std::string_view channel_id,
                                             std::optional<std::string_view> secret);
Result<nlohmann::json> channels_pair_tool(const HostPin& pin, std::string_view channel_id);
Result<nlohmann::json> channels_send_tool(const HostPin& pin, std::string_view channel_id, std::string_view text);
// `spec` is the argument's spec member, null when there is none.
Result<nlohmann::json> channels_adapter_save_tool(const HostPin& pin, const nlohmann::json& spec);
Result<nlohmann::json> channels_adapter_remove_tool(const HostPin& pin, std::string_view channel_id);
// The preflight of channels.enableTeams (the facts themselves, unserialised), its direct path,
// and the one from its approved preflight.
Result<TeamsEnableFacts> enable_teams_preflight(const HostPin& pin);
Result<nlohmann::json> channels_enable_teams_tool(const HostPin& pin);
Result<nlohmann::json> enable_teams_from_preflight(const HostPin& pin,
                                                   const local_tool_broker::TeamsChannelFacts& facts);

}  // namespace orrivel::channels
