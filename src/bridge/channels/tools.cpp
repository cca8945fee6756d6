/*
 * Answers the channel tools with an object holding a `channels` array: the catalog tool fills it
 * from the built-in table after checking the host pin itself, the list tool from the current
 * channel states, inside run_channel_tool.
 */
#include "bridge/channels.h"

namespace orrivel::channels {

Result<nlohmann::json> channel_tool_result(nlohmann::json map) { return map; }

Result<nlohmann::json> channels_catalog_tool(const HostPin& pin) {
  // A refused pin returns here, before the catalog is read.
  TRY(local_tool_host::verify_host_pin(pin));
  nlohmann::json list = nlohmann::json::array();
  for (const ChannelCatalogEntry& entry : built_in_channels()) list.push_back(catalog_entry_value(entry));
  return channel_tool_result({{"channels", std::move(list)}});
}

Result<nlohmann::json> channels_list_tool(const HostPin& pin) {
  return run_channel_tool(pin, "list", [] {
    return []() -> Result<nlohmann::json> {
      nlohmann::json list = nlohmann::json::array();
      for (const ChannelState& state : list_channel_states()) list.push_back(channel_state_value(state));
      return channel_tool_result({{"channels", std::move(list)}});
    };
  });
}

}  // namespace orrivel::channels
