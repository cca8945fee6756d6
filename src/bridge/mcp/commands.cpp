// The app commands of the registry: the listing and the loopback registration.
#include "bridge/mcp.h"
#include "bridge/runtime.h"
#include "lib/core/commands.h"

namespace orrivel::mcp {

// Adds three app commands that turn JSON arguments into calls on the registry and the client, and
// their results into JSON answers. Listing and loopback registration share
// mcp_server_listing_json, so an entry looks the same in both; the tool listing builds its own
// items. A failure inside a handler returns through TRY as the command's error, before any answer
// is built.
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
                  // Stays empty when the argument is left out, so the entry is registered without
                  // a description.
                  std::optional<std::string> description;
                  if (auto it = args.find("description"); it != args.end()) description = it->get<std::string>();
                  // On a const object, operator[] requires the key to exist, so `name` and `url`
                  // rely on being declared as required above; only the optional argument goes
                  // through find.
                  const McpServer entry = TRY(mcp_register_loopback_server(
                      args["name"].get<std::string>(), args["url"].get<std::string>(), description));
                  return mcp_server_listing_json(entry);
                }});
  registry.add({"mcp_list_tools", {{"server", commands::ArgType::string}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  // The listing waits on a server's HTTP answer, so it runs through run_blocking.
                  // The lambda borrows `args`, which outlives it because the result is awaited
                  // here.
                  const McpToolList list = TRY(runtime::run_blocking(
                      [&] { return mcp_list_server_tools(args["server"].get<std::string>()); }));
                  commands::Answer tools = commands::Answer::array();
                  for (const McpToolDescriptor& tool : list.tools) {
                    commands::Answer item = commands::Answer::object();
                    // An absent description or schema becomes JSON null, so each item carries all
                    // three keys.
                    item["description"] = tool.description ? commands::Answer(*tool.description) : commands::Answer();
                    item["input_schema"] = tool.inputSchema ? commands::Answer(*tool.inputSchema) : commands::Answer();
                    item["name"] = tool.name;
                    tools.push_back(std::move(item));
                  }
                  commands::Answer out = commands::Answer::object();
                  out["server"] = list.server;
                  out["tools"] = std::move(tools);
                  return out;
                }});
}

}  // namespace orrivel::mcp
