#include "bridge/channels.h"

namespace orrivel::channels {

nlohmann::json channel_connect_result_value(const ChannelConnectResult& result) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  return {{"state", channel_state_value(result.state)},
          {"oneTimeSecret", text_or_null(result.oneTimeSecret)},
          {"note", text_or_null(result.note)}};
}

Result<ChannelConnectResult> connect_channel(std::string_view, std::optional<std::string_view>) {
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

Result<nlohmann::json> channels_connect_tool(const HostPin& pin, std::string_view, std::optional<std::string_view>) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

}  // namespace orrivel::channels
