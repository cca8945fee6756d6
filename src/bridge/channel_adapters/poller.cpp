#include "bridge/channel_adapters.h"

namespace orrivel::channel_adapters {

const nlohmann::json* lookup_json_path(const nlohmann::json&, std::string_view) { return nullptr; }
void start_adapter_pollers() {}
void adapter_inbound_loop(std::string, std::uint64_t) {}

}  // namespace orrivel::channel_adapters
