#include "bridge/channels.h"

namespace orrivel::channels {

Result<nlohmann::json> pair_channel(std::string_view) { return fail(std::string(kExecutorUnavailable), "not built yet"); }

Result<nlohmann::json> channels_pair_tool(const HostPin& pin, std::string_view) {
  TRY(local_tool_host::verify_host_pin(pin));
  return fail(std::string(kExecutorUnavailable), "not built yet");
}

}  // namespace orrivel::channels
