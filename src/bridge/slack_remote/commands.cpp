// The Slack app commands of this build.
#include "bridge/keyring.h"
#include "bridge/slack_remote.h"
#include "lib/core/commands.h"

namespace orrivel::slack_remote {
namespace {

// The record describes the inner object only. The command's one parameter is itself named "args",
// so a handler reaches a field in two steps, as in args["args"]["bot_token"].
const commands::RecordSpec kSlackConnectArgs{"SlackConnectArgs", {{"bot_token", commands::ArgType::string}}};
const commands::RecordSpec kSlackSetEnabledArgs{"SlackSetEnabledArgs", {{"enabled", commands::ArgType::boolean}}};

// A configuration that does not load is replaced by the default one, so a disconnect can still
// write a fresh record. The token and the history go first because both are found through ids that
// the resets below erase.
Result<commands::Answer> slack_disconnect() {
  auto loaded = load_config();
  SlackConfig config = loaded ? std::move(*loaded) : SlackConfig{};
  // An entry already gone is as good as deleted.
  if (config.teamId) (void)keyring_delete(slack_token_service(*config.teamId), *config.teamId);
  // Must come before ownerChannelId is reset, since the history's key is built from it.
  clear_slack_channel_history(config);
  config.teamId.reset();
  config.teamName.reset();
  config.botUserId.reset();
  config.ownerUserId.reset();
  config.ownerChannelId.reset();
  // bindingGeneration stays in the record; with the owner's user and channel ids gone it binds
  // nobody.
  config.lastTs.reset();
  config.pairingCode.reset();
  config.enabled = false;
  TRY(save_slack_config(config));
  return commands::Answer(true);
}

// Unlike the disconnect, a load failure is returned here, so an unreadable file is not overwritten
// by defaults.
Result<commands::Answer> slack_set_enabled(bool enabled) {
  SlackConfig config = TRY(load_config());
  config.enabled = enabled;
  // Cleared in both directions, so a manual switch leaves no earlier self-disable reason behind.
  config.disabledReason.reset();
  config.disabledAt.reset();
  TRY(save_slack_config(config));
  // Runs after the save because start goes by whether the bridge is connected and switched on;
  // without a workspace the flag is stored but no poller runs.
  if (enabled) start();
  return commands::Answer(enabled);
}

}  // namespace

void register_slack_remote_commands(commands::CommandRegistry& registry) {
  // Never fails: an unreadable configuration shows as a disconnected, disabled bridge.
  registry.add({"slack_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  auto config = load_config();
                  return slack_status_json(slack_status_of(config ? *config : SlackConfig{}));
                }});
  registry.add({"slack_generate_pairing_code", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(TRY(generate_slack_pairing_code()));
                }});
  registry.add({"slack_connect", {{"args", commands::ArgType::record, false, &kSlackConnectArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const SlackStatus status = TRY(connect_slack(args["args"]["bot_token"].get<std::string>()));
                  return slack_status_json(status);
                }});
  registry.add({"slack_disconnect", {},
                [](const nlohmann::json&, const commands::CommandContext&) { return slack_disconnect(); }});
  registry.add({"slack_set_enabled", {{"args", commands::ArgType::record, false, &kSlackSetEnabledArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) {
                  return slack_set_enabled(args["args"]["enabled"].get<bool>());
                }});
}

}  // namespace orrivel::slack_remote
