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

// The refusals of channels.connect and channels.pair, each with a sentence naming the next step:
//   secret_required                          a bot channel or an adapter given no secret
//   secret_not_accepted                      Teams or e-mail-in given one
//   step_up_required                         Teams, which channels.enableTeams sets up
//   credential_replacement_requires_step_up  a connected bot given a new token
//   keychain_failed                          the credential store's own text
//   pairing_not_applicable                   Teams, e-mail-in, a send-only adapter: no code to send
//   owner_change_requires_step_up            a built-in channel that is already paired
inline constexpr std::string_view kSecretRequired = "secret_required";
inline constexpr std::string_view kSecretNotAccepted = "secret_not_accepted";
inline constexpr std::string_view kStepUpRequired = "step_up_required";
inline constexpr std::string_view kCredentialReplacementRequiresStepUp = "credential_replacement_requires_step_up";
inline constexpr std::string_view kKeychainFailed = "keychain_failed";
inline constexpr std::string_view kPairingNotApplicable = "pairing_not_applicable";
inline constexpr std::string_view kOwnerChangeRequiresStepUp = "owner_change_requires_step_up";

// The body of channels.connect, checked strictly in this order: the effect gate (its refusal
// unchanged, whatever the id); the built-in table, else an adapter; for a built-in, its secret
// rule, then the Teams refusal, then the already-connected test (e-mail-in: switched on and
// holding a subject token), then the bridge's set-up, whose error keeps its kind and message.
// A set-up bot channel notes its pairing step; e-mail-in hands out its new subject token once, in
// oneTimeSecret. An adapter: its spec (adapter_file_error), a secret, the credential stored over
// any earlier one (keychain_failed) with no lock held, then, under lock_adapters, the spec read
// again and its state switched on under its state lock. Only a spec that writes the same text
// (write_adapter_spec) as the one read first is switched on: one that is gone or changed by then
// (a removal, and perhaps a new save, overlapped the store) has the credential deleted again and
// the answer is the unknown-channel error (a spec that no longer reads: its adapter_file_error).
// Any other failure after the store leaves the credential stored.
Result<ChannelConnectResult> connect_channel(std::string_view channel_id, std::optional<std::string_view> secret);
// The body of channels.pair: {channelId, expiresInSecs (600), instruction, pairingCode}, a fresh
// code with an empty attempt budget. After the effect gate: Teams and e-mail-in have no code
// (pairing_not_applicable); a paired built-in is refused (owner_change_requires_step_up); the
// Telegram and Slack bridges mint and store theirs (their errors unchanged). An adapter needs a
// loadable spec with a receive block; its state gets the code and the time in milliseconds under
// its state lock, owner, cursor and enabled flag untouched. A refusal changes nothing.
Result<nlohmann::json> pair_channel(std::string_view channel_id);
// The body of channels.send: {channelId, delivered (always true), chars (the scalars of `text` as
// given)}. The effect gate first; then an id that is not a built-in one byte for byte names an
// authored adapter (send_via_adapter; a missing one is unknown_channel). A built-in channel
// without an owner is not_paired "<displayName> has no owner bound yet. <nextStep>" before any
// other check. Then Telegram's sender (its kind and message); Slack and Teams under a lease of
// their own, refusing with invalid for an unpaired, switched-off or unconnected Slack and a
// switched-off or self-chat-less Teams (an unreadable Teams file counts as empty); email-in is
// send_not_supported "email-in is inbound only; use mail.send to send email". A lease that ended
// while a text was out is still the answer, although the service may hold the text.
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

// channels.adapter.save only ever creates. `spec` is the argument's spec member, null when there
// is none. In order, the first failure ending the call:
//   the pin's error; the effect gate's refusal (approval_pending, input_halted);
//   invalid_spec "adapter spec did not parse: <reader's message>";
//   credential_replacement_requires_step_up "Replacing an authored adapter endpoint, credential,
//     or owner binding requires exact-action approval." when a spec of that id loads, before the
//     new spec is checked (identical or invalid alike);
//   invalid_spec, the first rule the spec breaks;
//   no_home, or io "create adapters dir: <system text>";
//   too_many_adapters "at most 16 authored adapters; remove one first" when nothing is at the
//     spec's path and 16 or more ids are listed (a spec file that no longer loads is already
//     counted, so replacing it never meets the limit);
//   io "clear old adapter state: <system text>" or "clear old adapter credential: <store's
//     text>" when what a spec that no longer loads left behind cannot be deleted, or, for an id
//     with no spec file, what an earlier adapter of the id left (a store that cannot be started
//     then counts as holding nothing);
//   io "write spec: <system text>";
//   io "adapter saved but could not be read back".
// On success {saved: true, channelId, state: its ChannelState}. The spec is written whole and
// durably (0600, defaults included); the id's state file and credential are deleted first, so the
// new endpoint meets no earlier owner or token. No state
// file is written and no poller started. A failure before the write leaves the disk as it was
// apart from a created adapters directory. Holds lock_adapters from the existing-id test to the
// read-back, so overlapping saves neither exceed the limit nor both create one id.
inline constexpr std::size_t kMaxAuthoredAdapters = 16;
inline constexpr std::string_view kTooManyAdapters = "too_many_adapters";
Result<nlohmann::json> channels_adapter_save_tool(const HostPin& pin, const nlohmann::json& spec);
// channels.adapter.remove: the pin's error, the gate's refusal, then the id rule (invalid_spec)
// and no_home, all before anything is deleted. Then, under lock_adapters, the spec file (whether
// it went is `removed`), the state file (under the adapter's state lock, so no writer that read
// the adapter before brings it back) and the stored credential; failures of the last two are not
// reported. {removed, channelId}. A running poll loop of the adapter is not stopped.
Result<nlohmann::json> channels_adapter_remove_tool(const HostPin& pin, std::string_view channel_id);
// The preflight of channels.enableTeams (the facts themselves, unserialised), its direct path,
// and the one from its approved preflight.
Result<TeamsEnableFacts> enable_teams_preflight(const HostPin& pin);
Result<nlohmann::json> channels_enable_teams_tool(const HostPin& pin);
Result<nlohmann::json> enable_teams_from_preflight(const HostPin& pin,
                                                   const local_tool_broker::TeamsChannelFacts& facts);

}  // namespace orrivel::channels
