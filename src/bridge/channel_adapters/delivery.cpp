#include "bridge/channel_adapters.h"

namespace orrivel::channel_adapters {

ErrorRecord adapter_upstream_error(ErrorRecord error) { return error; }
Result<std::string> adapter_http_request(const AdapterRequest&, OutboundLease&) {
  return fail("executor_unavailable", "not built yet");
}
Status send_via_adapter(std::string_view, std::string_view) { return fail("executor_unavailable", "not built yet"); }

}  // namespace orrivel::channel_adapters
