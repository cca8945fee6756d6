// The app commands of the registry: the listing and the loopback registration.
#include "bridge/mcp.h"
#include "lib/core/commands.h"

namespace orrivel::mcp {

void register_mcp_commands(commands::CommandRegistry& registry) {
  registry.add({"mcp_list_servers", {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  McpServerListing listing = TRY(list_mcp_servers());
                  commands::Answer servers = commands::Answer::array();
                  for (const McpServer& server : listing.servers) servers.push_back(mcp_server_listing_json(server));
                  commands::Answer out = commands::Answer::object();
                  out["config_path"] = std::move(listing.config_path);
                  out["servers"] = std::move(servers);
                  return out;
                }});
  registry.add({"mcp_register_loopback_server",
                {{"name", commands::ArgType::string},
                 {"url", commands::ArgType::string},
                 {"description", commands::ArgType::string, true}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  std::optional<std::string> description;
                  if (auto it = args.find("description"); it != args.end()) description = it->get<std::string>();
                  const McpServer entry = TRY(mcp_register_loopback_server(
                      args["name"].get<std::string>(), args["url"].get<std::string>(), description));
                  return mcp_server_listing_json(entry);
                }});
}

}  // namespace orrivel::mcp
