/*
 * Holds the fixed table of built-in channels and the lookups that the rest of the channel code
 * starts from. An id is first searched for here: a hit yields the entry that decides how the
 * channel connects and whether it needs pairing, and a miss sends the caller on to the adapters.
 * Everything is constexpr data with no mutable state, so the functions can be called in any order.
 * The remaining helpers turn an entry into JSON or into error text.
 */
#include <array>

#include "bridge/channels.h"

namespace orrivel::channels {
namespace {

// The prompt has a second use: a connect without a secret appends it to its error, giving
// "Telegram needs a bot token. The bot token BotFather gave you...".
constexpr std::array<CatalogField, 1> kTelegramFields{{
    {"botToken",
     "The bot token BotFather gave you — it looks like 123456789:AAH... Send it here and I'll put it straight into "
     "your system keychain.",
     true},
}};
constexpr std::array<CatalogStep, 5> kTelegramSteps{{
    {"user-third-party", "Open Telegram, message @BotFather, send /newbot, and follow the prompts."},
    {"agent", "Take the bot token from the user and install it with channels.connect."},
    {"agent", "Generate a pairing code with channels.pair and give it to the user."},
    {"user-third-party", "Send that code to the new bot in a Telegram direct message."},
    {"agent", "Confirm with channels.list that the channel reports paired."},
}};

constexpr std::array<CatalogField, 1> kSlackFields{{
    {"botToken",
     "The Bot User OAuth Token from your Slack app's OAuth & Permissions page — it starts with xoxb-.", true},
}};
constexpr std::array<CatalogStep, 5> kSlackSteps{{
    {"user-third-party",
     "Create a Slack app at https://api.slack.com/apps, add the bot scopes chat:write, im:history, im:read and "
     "im:write, then install it to the workspace."},
    {"agent", "Take the xoxb- token from the user and install it with channels.connect."},
    {"agent", "Generate a pairing code with channels.pair and give it to the user."},
    {"user-third-party", "Send that code to the app in a Slack direct message."},
    {"agent", "Confirm with channels.list that the channel reports paired."},
}};

constexpr std::array<CatalogStep, 3> kTeamsSteps{{
    {"user-desktop",
     "Connect a Microsoft account in Settings — Teams rides that connection and has no separate credential."},
    {"user-third-party", "In Teams, send yourself a message so the self-chat exists."},
    {"agent", "Enable the channel with channels.connect; it discovers the self-chat and starts the poller."},
}};

constexpr std::array<CatalogStep, 3> kEmailSteps{{
    {"user-desktop", "Connect a Microsoft account in Settings — email-in rides that connection."},
    {"agent", "Enable the channel with channels.connect to mint a subject token."},
    {"user-third-party", "Email yourself with the token in the subject line to reach the agent."},
}};

// The ids are compared as literals in the connect, pair, send and state code, so renaming one here
// makes those branches miss it. Table order is also the order of the channel list and of the
// unknown-channel message.
constexpr std::array<ChannelCatalogEntry, 4> kBuiltInChannels{{
    {"telegram", "Telegram", AuthModel::BotToken, true, kTelegramFields, kTelegramSteps},
    {"slack", "Slack", AuthModel::BotToken, true, kSlackFields, kSlackSteps},
    {"teams", "Microsoft Teams", AuthModel::DelegatedOauth, false, {}, kTeamsSteps},
    {"email-in", "Email", AuthModel::DelegatedOauth, false, {}, kEmailSteps},
}};

}  // namespace

std::string_view auth_model_text(AuthModel model) {
  return model == AuthModel::DelegatedOauth ? "delegated-oauth" : "bot-token";
}

std::span<const ChannelCatalogEntry> built_in_channels() { return kBuiltInChannels; }

// The match is exact and case-sensitive. The pointer refers to static data, so it stays valid for
// the whole run and must not be freed; null means the id is not built in.
const ChannelCatalogEntry* find_built_in_channel(std::string_view id) {
  for (const ChannelCatalogEntry& entry : kBuiltInChannels)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Null for an entry without fields, such as teams, so callers must test the result before reading
// its prompt.
const CatalogField* first_secret_field(const ChannelCatalogEntry& entry) {
  for (const CatalogField& field : entry.fields)
    if (field.secret) return &field;
  return nullptr;
}

// For the id "foo" the message ends "known channels are telegram, slack, teams, email-in". Saved
// adapters are not named in it.
ErrorRecord unknown_channel_error(std::string_view id) {
  std::string known;
  for (const ChannelCatalogEntry& entry : kBuiltInChannels) {
    if (!known.empty()) known += ", ";
    known += entry.id;
  }
  return {std::string(kUnknownChannel), "no channel named " + std::string(id) + "; known channels are " + known};
}

// Both lists start as explicit arrays, so an entry without fields is written as [] and not as
// null.
nlohmann::json catalog_entry_value(const ChannelCatalogEntry& entry) {
  nlohmann::json fields = nlohmann::json::array();
  for (const CatalogField& field : entry.fields)
    fields.push_back({{"key", field.key}, {"prompt", field.prompt}, {"secret", field.secret}});
  nlohmann::json steps = nlohmann::json::array();
  for (const CatalogStep& step : entry.steps) steps.push_back({{"actor", step.actor}, {"detail", step.detail}});
  return {{"id", entry.id},
          {"displayName", entry.displayName},
          {"authModel", auth_model_text(entry.authModel)},
          {"requiresPairing", entry.requiresPairing},
          {"fields", std::move(fields)},
          {"steps", std::move(steps)}};
}

}  // namespace orrivel::channels
