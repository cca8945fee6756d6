// The agent tools over the registry and the JSON-RPC client, the preflight an `mcp.call` approval
// is bound to, and the content budget of a call.
#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"

namespace orrivel::mcp {

using nlohmann::json;

namespace {

// The client blocks its thread; on a pool worker the wait frees the worker's place so that the
// pool's other work keeps running. Off the pool there is nothing to hand over.
template <class Op>
auto run_mcp_operation(std::string_view, Op&& op) {
  runtime::BlockingScope blocking;
  return std::forward<Op>(op)();
}

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json truncation_marker() { return json{{"text", std::string(kMcpTruncationText)}, {"type", "text"}}; }

}  // namespace

json apply_mcp_content_budget(json content) {
  if (!content.is_array()) {
    if (orrivel::json::dump_compact(content).size() <= kMcpContentBudgetBytes) return content;
    return json::array({truncation_marker()});
  }
  // The compact array is its brackets, its items and a comma between each two: a running total
  // measures each item once and stops at the first that does not fit, so a server's long array
  // costs no more than the budget's worth of items.
  json::array_t& items = content.get_ref<json::array_t&>();
  std::size_t total = 2;
  std::size_t kept = 0;
  for (; kept < items.size(); ++kept) {
    const std::size_t next = total + (kept > 0 ? 1 : 0) + orrivel::json::dump_compact(items[kept]).size();
    if (next > kMcpContentBudgetBytes) break;
    total = next;
  }
  if (kept == items.size()) return content;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  items.push_back(truncation_marker());
  return content;
}

Result<McpCallFactsRecord> preflight_mcp_call(std::string_view server, std::string_view tool, const json& arguments) {
  const auto path = TRY(ensure_mcp_registry());
  const std::vector<McpServer> entries = TRY(load_mcp_registry(path));
  const McpServer* entry = nullptr;
  for (const McpServer& e : entries)
    if (e.name == server) {
      entry = &e;
      break;
    }
  if (!entry) return fail(unknown_mcp_server_error(server));

  McpCallFactsRecord facts;
  if (entry->transport == kTransportHttp) {
    if (check_loopback_mcp_url(entry->url))
      return fail(mcp_config_error_owned("MCP server " + entry->name +
                                         " points at a local address over plain http; register it as a "
                                         "loopback_http server from Lumivane settings"));
    auto endpoint = validate_endpoint_url(entry->url);
    if (!endpoint) return fail(ErrorRecord{endpoint.error().code, endpoint.error().message});
    facts.canonicalUrl = endpoint->canonical_url;
  } else if (entry->transport == kTransportLoopbackHttp) {
    TRY(verify_loopback_registration(*entry));
    facts.canonicalUrl = entry->url;
  } else {
    return fail(mcp_transport_error("transport " + entry->transport + " is not supported"));
  }
  facts.server = entry->name;
  facts.transport = entry->transport;
  facts.hasAuth = entry->auth.has_value();
  if (entry->loopback) facts.loopbackConfigSha256 = entry->loopback->configSha256;
  facts.tool = std::string(tool);
  // The writer cannot fail: text that is not UTF-8 is written replaced, and equal values always
  // give equal bytes.
  facts.argumentsSha256 = sha256_hex(orrivel::json::dump_compact(arguments));
  return facts;
}

Result<json> mcp_servers_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  const McpServerListing listing = TRY(run_mcp_operation("mcp.servers", [] { return list_mcp_servers(); }));
  json servers = json::array();
  for (const McpServer& s : listing.servers)
    servers.push_back(json{{"description", text_or_null(s.description)},
                           {"hasAuth", s.auth.has_value()},
                           {"name", s.name},
                           {"transport", s.transport},
                           {"url", s.url}});
  return json{{"configPath", listing.config_path}, {"servers", std::move(servers)}};
}

Result<json> mcp_tools_tool(const local_tool_host::HostPin& pin, std::string_view server) {
  TRY(local_tool_host::verify_host_pin(pin));
  const McpToolList list = TRY(run_mcp_operation("mcp.tools", [&] { return mcp_list_server_tools(server); }));
  json tools = json::array();
  for (const McpToolDescriptor& t : list.tools)
    tools.push_back(json{{"description", text_or_null(t.description)}, {"name", t.name}});
  return json{{"server", list.server}, {"tools", std::move(tools)}};
}

Result<json> mcp_add_tool(const local_tool_host::HostPin& pin, std::string_view name, std::string_view url,
                          const std::optional<std::string>& description,
                          const std::optional<std::string>& bearer_token) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (auto endpoint = validate_endpoint_url(url); !endpoint) return fail(mcp_config_error(endpoint.error().message));
  const McpServer entry = TRY(run_mcp_operation("mcp.add", [&] {
    return mcp_register_server(name, url, bearer_token, std::nullopt, description, std::nullopt);
  }));
  return json{{"added", true},
              {"description", text_or_null(entry.description)},
              {"hasAuth", entry.auth.has_value()},
              {"name", entry.name},
              {"url", entry.url}};
}

Result<json> mcp_remove_tool(const local_tool_host::HostPin& pin, std::string_view name) {
  TRY(local_tool_host::verify_host_pin(pin));
  const bool removed = TRY(run_mcp_operation("mcp.remove", [&] { return mcp_remove_server(name); }));
  return json{{"name", std::string(name)}, {"removed", removed}};
}

Result<json> mcp_call_tool(std::string_view server, std::string_view tool, const json& arguments) {
  McpToolCallOutcome outcome =
      TRY(run_mcp_operation("mcp.call", [&] { return mcp_tools_call(server, tool, arguments); }));
  return json{{"content", apply_mcp_content_budget(std::move(outcome.content))},
              {"isError", outcome.isError},
              {"requestId", outcome.requestId},
              {"server", std::move(outcome.server)},
              {"tool", std::move(outcome.tool)}};
}

}  // namespace orrivel::mcp
