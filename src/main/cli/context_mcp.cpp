/*
 * Runs the instruction-context mode and the MCP listing modes. The context mode takes one prompt,
 * from standard input or from its argument, and keeps a single output channel: success and failure
 * alike become one compact JSON line on standard output. The MCP modes instead report errors
 * through `report_failure` and print results through `print_json_out`. Server entries pass through
 * a masking step on their way to the output, and the tool listing sends its request only while
 * holding an outbound lease, which it checks again before handing anything back.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/provider_catalog.h"
#include "bridge/text.h"
#include "bridge/turn_context.h"
#include "main/cli/dispatch.h"
#include "main/cli/modes.h"

namespace orrivel::cli {

namespace {

// The failure object of the instruction-context mode, on standard output: {"error":…,"ok":false}.
int context_failure(std::string_view text) {
  // This JSON type keeps members sorted by key, so "error" precedes "ok" whatever the order of
  // assignment.
  nlohmann::json out = nlohmann::json::object();
  out["error"] = std::string(text);
  out["ok"] = false;
  print_out_line(json::dump_compact(out));
  return 2;
}

// All of standard input, or the read error's description.
Result<std::string> read_all_stdin() {
  std::string bytes;
  char buffer[65536];
  while (true) {
    // A short count means either the end of input or a read error, and `ferror` tells them apart.
    // Input of exactly 65536 bytes fills the buffer, so a second round reads 0 bytes and ends the
    // loop.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(stdin)) return fail(io_failed_error("standard input could not be read"));
      break;
    }
  }
  // Checked over the whole input rather than per chunk, because a multi-byte sequence may straddle
  // two reads.
  if (!text::is_valid_utf8(bytes)) return fail(io_failed_error("stream did not contain valid UTF-8"));
  return bytes;
}

constexpr std::string_view kRedacted = "[redacted]";

// A credential reference as the listing may show it: where the secret lives, never the secret.
std::string masked_value_ref(std::string_view ref) {
  // These two prefixes name a place to look, so the reference can be shown whole. The match is
  // case-sensitive: "ENV:X" falls through to full redaction.
  if (ref.starts_with("env:") || ref.starts_with("keychain:")) return std::string(ref);
  if (ref.starts_with("literal:")) return "literal:" + std::string(kRedacted);
  // A reference without a known prefix may be the secret itself, so nothing of it is shown, not
  // even its form.
  return std::string(kRedacted);
}

// HTTP header names ignore case, so the name is lowered first: "User-Agent" matches "user-agent".
// Entries of `kShown` must therefore be lower case, or they would match nothing.
bool is_descriptive_header(std::string_view name) {
  static constexpr std::string_view kShown[] = {"accept",     "accept-encoding", "accept-language",
                                                "content-type", "user-agent",    "mcp-protocol-version"};
  const std::string lower = text::ascii_lower(name);
  for (std::string_view shown : kShown)
    if (lower == shown) return true;
  return false;
}

// Builds the ordinary listing form first, then writes the masked values over its members.
nlohmann::ordered_json masked_server_json(const mcp::McpServer& server) {
  nlohmann::ordered_json out = mcp::mcp_server_listing_json(server);
  if (server.auth) out["auth"]["value_ref"] = masked_value_ref(server.auth->value_ref);
  // Any header may carry a secret under a name no list knows (X-Auth-Key, a vendor's subscription
  // key): only the few that describe the request itself print their value.
  if (server.headers)
    for (const auto& [name, value] : *server.headers)
      if (!is_descriptive_header(name)) out["headers"][name] = std::string(kRedacted);
  return out;
}

// Any failing step returns its error at once, so tools come back only when the lease held through
// both checks.
Result<std::vector<mcp::McpToolDescriptor>> list_tools_of(const std::string& name) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(ErrorRecord(lease.error()));
  const auto path = TRY(mcp::ensure_mcp_registry());
  const std::vector<mcp::McpServer> servers = TRY(mcp::load_mcp_registry(path));
  const mcp::McpServer* entry = nullptr;
  for (const mcp::McpServer& server : servers)
    if (server.name == name) {
      // The first entry wins when names repeat. The pointer reaches into `servers`, which must
      // stay alive and unchanged until the request is done.
      entry = &server;
      break;
    }
  if (!entry) return fail(mcp::unknown_mcp_server_error(name));
  const nlohmann::json response = TRY(mcp::mcp_jsonrpc_request(*entry, "tools/list", nlohmann::json::object()));
  // An answer that arrives after the lease stopped holding is discarded unread.
  if (auto held = check_outbound_lease(*lease); !held) return fail(ErrorRecord(held.error()));
  // An error answer has no "/result/tools": a server without tools here, not a failure.
  std::vector<mcp::McpToolDescriptor> tools = mcp::collect_mcp_tools(response);
  if (auto held = check_outbound_lease(*lease); !held) return fail(ErrorRecord(held.error()));
  return tools;
}

}  // namespace

int cli_instructions_context(const std::vector<std::string>& args, const std::optional<std::string>& value) {
  std::string prompt;
  // Looked at before `value`: in `--cli-instructions-context --stdin` the argument after the mode
  // name is "--stdin" itself, which would otherwise become the prompt.
  if (find_arg(args, "--stdin")) {
    auto read = read_all_stdin();
    if (!read) return context_failure("read stdin: " + read.error().message);
    prompt = std::move(*read);
  } else if (value) {
    prompt = *value;
  }
  // Also catches the case where neither source was given, since `prompt` is then still empty.
  if (text::trim(prompt).empty()) return context_failure("instruction context requires a non-empty prompt");

  auto built = turn_context::build_job_turn_context(prompt);
  if (!built) return context_failure(instruction_retrieval::fmt_context_error(built.error()));
  std::string line;
  // An exception here must not escape, or the caller would get no JSON failure object.
  try {
    line = json::dump_compact(turn_context::instruction_context_json(*built));
  } catch (const std::exception& e) {
    return context_failure(std::string("serialize context: ") + e.what());
  }
  print_out_line(line);
  return 0;
}

int cli_mcp_list() {
  auto path = mcp::ensure_mcp_registry();
  if (!path) return report_failure("mcp_list_servers", path.error());
  auto servers = mcp::load_mcp_registry(*path);
  if (!servers) return report_failure("mcp_list_servers", servers.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A file path may hold bytes that are not UTF-8, which JSON text cannot carry.
  out["config_path"] = text::lossy_utf8(path->string());
  out["servers"] = nlohmann::ordered_json::array();
  for (const mcp::McpServer& server : *servers) out["servers"].push_back(masked_server_json(server));
  return print_json_out(out);
}

int cli_mcp_tools(const std::optional<std::string>& server) {
  if (!server) {
    print_err_line("usage: --cli-mcp-tools SERVER");
    return 2;
  }
  auto tools = list_tools_of(*server);
  if (!tools) return report_failure("mcp_list_tools", tools.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const mcp::McpToolDescriptor& tool : *tools) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = tool.name;
    // A missing description or schema is written as null, so each item has the same three keys.
    item["description"] = tool.description ? nlohmann::ordered_json(*tool.description) : nlohmann::ordered_json(nullptr);
    // The reply is held with sorted members, so a schema prints its keys in byte order.
    item["input_schema"] = tool.inputSchema ? nlohmann::ordered_json(*tool.inputSchema) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["server"] = *server;
  out["tools"] = std::move(list);
  return print_json_out(out);
}

int cli_mcp_providers() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ProviderCatalogEntry& entry : provider_catalog_entries()) out.push_back(provider_entry_json(entry));
  return print_json_out(out);
}

}  // namespace orrivel::cli
