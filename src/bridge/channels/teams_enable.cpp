#include "bridge/channels.h"

namespace orrivel::channels {

Result<TeamsEnableFacts> preflight_enable_teams() { return fail(std::string(kExecutorUnavailable), "not built yet"); }
Result<ChannelConnectResult> enable_teams_channel() { return fail(std::string(kExecutorUnavailable), "not built yet"); }
Result<ChannelConnectResult> enable_teams_if_unchanged(const TeamsEnableFacts&) { return fail(std::string(kExecutorUnavailable), "not built yet"); }

Result<TeamsEnableFacts> enable_teams_preflight(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

Result<nlohmann::json> channels_enable_teams_tool(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

Result<nlohmann::json> enable_teams_from_preflight(const HostPin& pin, const local_tool_broker::TeamsChannelFacts&) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

}  // namespace orrivel::channels
