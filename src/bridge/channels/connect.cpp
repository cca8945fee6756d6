#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/email_remote.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"

namespace orrivel::channels {
namespace {

constexpr std::string_view kConnectTeamsStepUp =
    "Enabling Teams expands delegated Chat.ReadWrite access; use channels.enableTeams so exact-action owner approval "
    "is enforced.";
constexpr std::string_view kConnectAlreadyConnectedNote = "Already connected; no credential or owner binding changed.";
constexpr std::string_view kConnectEmailTokenNote =
    "Give the user this subject token — it cannot be shown again. They reach the agent by emailing themselves with "
    "it in the subject line.";
constexpr std::string_view kConnectAdapterPairNote = "Credential stored. Call channels.pair next to bind an owner.";

Status connect_secret_rules(const ChannelCatalogEntry& entry, std::optional<std::string_view> secret) {
  if (entry.authModel == AuthModel::DelegatedOauth && secret)
    return fail(std::string(kSecretNotAccepted),
                std::string(entry.displayName) +
                    " rides the Microsoft account already connected in Settings and has no separate credential. "
                    "Complete OAuth there if needed, then call channels.connect for " +
                    std::string(entry.id) + " without a secret.");
  if (entry.authModel == AuthModel::BotToken && !secret) {
    const CatalogField* field = first_secret_field(entry);
    return fail(std::string(kSecretRequired), std::string(entry.displayName) + " needs a bot token. " +
                                                  std::string(field ? field->prompt : std::string_view{}));
  }
  return {};
}

// E-mail-in's connected flag reports only the Microsoft connection; the channel itself is set up
// once it is switched on and holds a subject token.
bool connect_already_connected(const ChannelCatalogEntry& entry, const ChannelState& state) {
  if (entry.id == "email-in") return state.enabled && state.paired;
  return state.connected;
}

// The set-up of a bot channel and what the agent is told next: the pairing step while no owner
// is bound.
Result<ChannelConnectResult> connect_bot_channel(const ChannelCatalogEntry& entry, std::string_view token) {
  if (entry.id == "telegram") {
    // A rate-limit delay on the error is the bridge's own business; the agent gets kind and text.
    if (auto connected = telegram_remote::connect_telegram(token); !connected)
      return fail(connected.error().kind, connected.error().message);
  } else {
    TRY(slack_remote::connect_slack(token));
  }
  ChannelConnectResult result{.state = channel_state(entry)};
  if (entry.requiresPairing && !result.state.paired) result.note = result.state.nextStep;
  return result;
}

Result<ChannelConnectResult> connect_email_in_channel(const ChannelCatalogEntry& entry) {
  std::string token = TRY(email_remote::connect_email_in());
  return ChannelConnectResult{.state = channel_state(entry),
                              .oneTimeSecret = std::move(token),
                              .note = std::string(kConnectEmailTokenNote)};
}

Result<ChannelConnectResult> connect_built_in(const ChannelCatalogEntry& entry,
                                              std::optional<std::string_view> secret) {
  TRY(connect_secret_rules(entry, secret));
  if (entry.id == "teams") return fail(std::string(kStepUpRequired), std::string(kConnectTeamsStepUp));
  ChannelState current = channel_state(entry);
  if (connect_already_connected(entry, current)) {
    if (secret)
      return fail(std::string(kCredentialReplacementRequiresStepUp),
                  std::string(entry.displayName) +
                      " is already connected. Replacing its credential is an account change and requires "
                      "exact-action approval.");
    return ChannelConnectResult{.state = std::move(current), .note = std::string(kConnectAlreadyConnectedNote)};
  }
  if (entry.id == "email-in") return connect_email_in_channel(entry);
  return connect_bot_channel(entry, *secret);
}

// Takes back the credential a connect just stored when the adapter it was given for is gone or
// changed.
void connect_take_back_credential(std::string_view id, const std::string& service) {
  if (auto deleted = keyring_delete(service, channel_adapters::kAdapterCredentialAccount); !deleted)
    diagnostic_line("[channels] " + std::string(id) + " changed while connecting; its credential stayed: " +
                    credential_store_error_text(deleted.error()));
}

// Switches the adapter on under the adapters lock, so a removal or a save is either wholly before
// or after. Either may have run while the credential was being stored (a removal's deletion can
// land before the store ends): unless the spec reads as the one the credential was given for, the
// credential just stored is taken back and the connect answers as for a removed adapter, so
// neither a later adapter of the id nor its endpoint ever sees it.
Status connect_adapter_enable(std::string_view id, const std::string& service, const std::string& connected_spec) {
  const auto held = TRY(channel_adapters::adapter_result(channel_adapters::lock_adapters()));
  auto current = channel_adapters::load_adapter_spec(id);
  if (!current) {
    connect_take_back_credential(id, service);
    return fail(channel_adapters::adapter_file_error(id, current.error()));
  }
  if (channel_adapters::write_adapter_spec(*current) != connected_spec) {
    connect_take_back_credential(id, service);
    return fail(unknown_channel_error(id));
  }
  auto enabled = channel_adapters::update_adapter_state(id, [](channel_adapters::AdapterState& state) {
    state.enabled = true;
  });
  if (enabled) return {};
  if (enabled.error().code == channel_adapters::kNotFound) connect_take_back_credential(id, service);
  return fail(channel_adapters::adapter_file_error(id, enabled.error()));
}

// A credential already stored for the adapter is replaced: adapters have no already-connected
// test. What was stored stays when a later step fails, unless the adapter is gone or changed by
// then. The keyring child may take a minute: no lock is held while it runs.
Result<ChannelConnectResult> connect_adapter(std::string_view id, std::optional<std::string_view> secret) {
  auto spec = channel_adapters::load_adapter_spec(id);
  if (!spec) return fail(channel_adapters::adapter_file_error(id, spec.error()));
  if (!secret)
    return fail(std::string(kSecretRequired),
                spec->displayName + " needs the API token for its service. Ask the user for it.");
  const std::string service = channel_adapters::adapter_credential_service(id);
  if (auto stored = keyring_store(service, channel_adapters::kAdapterCredentialAccount, *secret); !stored)
    return fail(std::string(kKeychainFailed), credential_store_error_text(stored.error()));
  TRY(connect_adapter_enable(id, service, channel_adapters::write_adapter_spec(*spec)));
  std::optional<ChannelState> state = next_step_hint(id);
  if (!state) return fail(unknown_channel_error(id));
  ChannelConnectResult result{.state = std::move(*state)};
  if (!result.state.paired) result.note = std::string(kConnectAdapterPairNote);
  return result;
}

}  // namespace

Result<ChannelConnectResult> connect_channel(std::string_view channel_id, std::optional<std::string_view> secret) {
  TRY(effect_gate());
  if (const ChannelCatalogEntry* entry = find_built_in_channel(channel_id)) return connect_built_in(*entry, secret);
  return connect_adapter(channel_id, secret);
}

Result<nlohmann::json> channels_connect_tool(const HostPin& pin, std::string_view channel_id,
                                             std::optional<std::string_view> secret) {
  return run_channel_tool(pin, "connect", [&] {
    return [id = std::string(channel_id),
            secret = secret ? std::optional<std::string>(*secret) : std::nullopt]() -> Result<nlohmann::json> {
      const ChannelConnectResult result = TRY(connect_channel(id, secret));
      return channel_connect_result_value(result);
    };
  });
}

}  // namespace orrivel::channels
