#include "bridge/channels.h"

namespace orrivel::channels {
namespace {

// What a tool whose operation is not in this build answers, in the routing's own words.
std::unexpected<ErrorRecord> operation_unavailable(std::string_view tool) {
  return fail(std::string(kExecutorUnavailable), std::string(tool) + " has no executor in this build");
}

}  // namespace

Result<nlohmann::json> channel_tool_result(nlohmann::json map) { return map; }

Result<nlohmann::json> channels_catalog_tool(const HostPin& pin) {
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

Result<nlohmann::json> channels_connect_tool(const HostPin& pin, std::string_view, std::optional<std::string_view>) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.connect");
}

Result<nlohmann::json> channels_pair_tool(const HostPin& pin, std::string_view) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.pair");
}

Result<nlohmann::json> channels_send_tool(const HostPin& pin, std::string_view, std::string_view) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.send");
}

Result<nlohmann::json> channels_adapter_save_tool(const HostPin& pin, const nlohmann::json&) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.adapter.save");
}

Result<nlohmann::json> channels_adapter_remove_tool(const HostPin& pin, std::string_view) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.adapter.remove");
}

Result<nlohmann::json> channels_enable_teams_tool(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.enableTeams");
}

Result<nlohmann::json> enable_teams_from_preflight(const HostPin& pin, const local_tool_broker::TeamsChannelFacts&) {
  TRY(local_tool_host::verify_host_pin(pin));
  return operation_unavailable("channels.enableTeams");
}

}  // namespace orrivel::channels
