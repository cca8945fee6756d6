/*
 * Issues the pairing code that a user sends back over a channel to become its owner. A request
 * passes the effect gate, then goes to the built-in path or the adapter path depending on the
 * catalog lookup; both end in the same JSON record holding the code, its lifetime and what to tell
 * the user. Built-in channels leave minting to their remote modules, while for an adapter the code
 * is minted here and written into its saved state.
 */
#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/pairing_budget.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"

namespace orrivel::channels {
namespace {

constexpr std::string_view kPairSlackInstruction =
    "Ask the user to send this code to the app in a Slack direct message, then call channels.list to confirm "
    "pairing.";

nlohmann::json pair_tool_record(std::string_view channel_id, std::string code, std::string instruction) {
  return {{"channelId", std::string(channel_id)},
          {"pairingCode", std::move(code)},
          {"expiresInSecs", pairing_budget::kPairingCodeValiditySecs},
          {"instruction", std::move(instruction)}};
}

// The code is already stored when the configuration is read again, so a read failure only costs
// the bot's name.
std::string pair_telegram_instruction() {
  const auto config = telegram_remote::load_config();
  const std::string bot = config && config->botUsername ? "@" + *config->botUsername : std::string("the bot");
  return "Ask the user to send this code to " + bot +
         " in a Telegram direct message, then call channels.list to confirm pairing.";
}

// Refusals come before minting, so a channel that needs no pairing or already has an owner keeps
// its stored state untouched. Past the slack test the code assumes telegram: another catalog entry
// with requiresPairing set would need its own branch here.
Result<nlohmann::json> pair_built_in(const ChannelCatalogEntry& entry, std::string_view channel_id) {
  if (!entry.requiresPairing)
    return fail(std::string(kPairingNotApplicable),
                std::string(entry.displayName) +
                    " binds its owner through the connected Microsoft account, so there is no code to send.");
  if (channel_state(entry).paired)
    return fail(std::string(kOwnerChangeRequiresStepUp),
                std::string(entry.displayName) +
                    " is already paired. Replacing the owner binding requires exact-action approval.");
  if (entry.id == "slack") {
    std::string code = TRY(slack_remote::generate_slack_pairing_code());
    return pair_tool_record(channel_id, std::move(code), std::string(kPairSlackInstruction));
  }
  auto code = telegram_remote::generate_telegram_pairing_code();
  // Only kind and message are carried over, because the Telegram error is a different type from
  // the tool's error and cannot simply be passed up.
  if (!code) return fail(code.error().kind, code.error().message);
  return pair_tool_record(channel_id, std::move(*code), pair_telegram_instruction());
}

// An adapter that already has an owner gets a code too, although its poll loop pairs only while
// no owner is bound, so such a code never binds anyone.
Result<nlohmann::json> pair_adapter(std::string_view id) {
  auto spec = channel_adapters::load_adapter_spec(id);
  if (!spec) return fail(channel_adapters::adapter_file_error(id, spec.error()));
  // Without a receive block the adapter has no way to take in the user's message, so the request
  // is refused before any code is written.
  if (!spec->receive)
    return fail(std::string(kPairingNotApplicable),
                spec->displayName + " is send-only, so it cannot receive a pairing code.");
  std::string code = pairing_budget::generate_pairing_code();
  const std::uint64_t issued = now_ms();
  // The code, its issue time and the cleared failure counts go in as one update, so wrong guesses
  // against an earlier code are not charged to the new one. A new call replaces a code still
  // outstanding. The code is copied here, not moved, since the record below still needs it.
  auto minted = channel_adapters::update_adapter_state(id, [&](channel_adapters::AdapterState& state) {
    state.pairingCode = code;
    state.pairingCodeIssuedAt = issued;
    state.pairingAttempts.clear();
    state.pairingFailedTotal = 0;
  });
  if (!minted) return fail(channel_adapters::adapter_file_error(id, minted.error()));
  return pair_tool_record(id, std::move(code),
                        "Ask the user to send this code to the agent on " + spec->displayName +
                            ". The first sender with the right code becomes the owner.");
}

}  // namespace

Result<nlohmann::json> pair_channel(std::string_view channel_id) {
  TRY(effect_gate());
  if (const ChannelCatalogEntry* entry = find_built_in_channel(channel_id)) return pair_built_in(*entry, channel_id);
  return pair_adapter(channel_id);
}

Result<nlohmann::json> channels_pair_tool(const HostPin& pin, std::string_view channel_id) {
  return run_channel_tool(pin, "pair", [&] {
    // The closure keeps its own copy of the id, so it does not depend on the caller's buffer when
    // it runs.
    return [id = std::string(channel_id)]() -> Result<nlohmann::json> {
      nlohmann::json record = TRY(pair_channel(id));
      return channel_tool_result(std::move(record));
    };
  });
}

}  // namespace orrivel::channels
