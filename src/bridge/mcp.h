// The MCP client's server registry and the host-signed binding of loopback servers.
//
// The registry is `mcp-servers.json` in the data directory: the only place that lists the Model
// Context Protocol servers the agent may call. Secrets the system stores for a server live in the
// keyring (service "orrivel/mcp/<name>", account "mcp"); the file holds only a reference. Nothing
// is cached: every operation reads the file afresh.
//
// A server on the person's own computer is reached over plain HTTP on a loopback port (transport
// "loopback_http"). That bypasses the outbound HTTPS policy, so such an entry is usable only with
// a binding the host made and signed with the device key: it pins the address, a digest of the
// entry's configuration and, when a program listened on the port at registration, a digest of
// that program's executable. Every use verifies the binding again.
//
// Concurrency. Every read-change-write of the file (both registrations, removal, the loader's
// write-back) holds an exclusive flock on `mcp-servers.json.lock` beside it, for threads and
// processes alike, so none loses another's change. Every write replaces the file durably
// (temporary file, flush, rename) with mode 0600: headers and hand-written "literal:" references
// hold secrets. All operations block their calling thread (child processes, file I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/local_tool_host.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::mcp {

// ---- Errors ----

// {kind, message}. Kinds:
// - "config_failed": the registry, a registration or a loopback binding refused or failed;
// - "transport_failed": the server could not be reached (a pinned listener is gone);
// - "auth_resolution_failed": a credential reference could not be resolved;
// - "unknown_server": "no server named <name> in mcp-servers.json — run --cli-mcp-list to see
//   what's configured";
// - the codes of the outbound lease and of the effect gate, passed on unchanged as kinds.
using McpError = ErrorRecord;

inline constexpr std::string_view kConfigFailed = "config_failed";
inline constexpr std::string_view kTransportFailed = "transport_failed";
inline constexpr std::string_view kAuthResolutionFailed = "auth_resolution_failed";
inline constexpr std::string_view kUnknownServer = "unknown_server";

McpError mcp_config_error(std::string_view message);
McpError mcp_config_error_owned(std::string message);
McpError mcp_transport_error(std::string message);
McpError mcp_transport_error_text(std::string_view message);
McpError mcp_auth_error(std::string message);
McpError unknown_mcp_server_error(std::string_view name);

// ---- Records ----

inline constexpr std::string_view kTransportHttp = "http";
inline constexpr std::string_view kTransportLoopbackHttp = "loopback_http";

struct McpAuth {
  std::string kind{};                        // "bearer" or "header"
  std::string value_ref{};                   // "keychain:<service>", "env:<variable>", "literal:<secret>"
  std::optional<std::string> header_name{};  // the request header carrying the secret
  bool operator==(const McpAuth&) const = default;
};

struct McpLoopbackBinding {
  std::uint64_t registeredAtMs = 0;
  std::string ip{};  // address text, no brackets ("127.0.0.1", "::1")
  std::uint16_t port = 0;
  std::string configSha256{};  // 64 lower-case hexadecimal digits
  std::optional<std::string> listenerExecutableSha256{};
  // The listener's script, when an interpreter listened: the executable alone is python3 or node.
  std::optional<std::string> listenerScriptSha256{};
  std::string signature{};  // unpadded base64url of the 64-byte Ed25519 signature (86 characters)
  bool operator==(const McpLoopbackBinding&) const = default;
};

using McpHeaders = std::map<std::string, std::string>;  // name to value, names in byte order

struct McpServer {
  std::string name{};
  std::string transport{};  // "http", "loopback_http"; others load but are refused when called
  std::string url{};
  std::optional<McpAuth> auth{};
  std::optional<std::string> description{};
  std::optional<McpHeaders> headers{};
  std::optional<McpLoopbackBinding> loopback{};
  bool operator==(const McpServer&) const = default;
};

struct McpRegistryFile {
  std::vector<McpServer> servers{};
};

// The listing form: compact-ready JSON with the keys in declared order (`name`, `transport`,
// `url`, `auth`, `description`, `headers`, then `loopback` only when present, its
// `listenerExecutableSha256` and `listenerScriptSha256` only when present). Shows references, never
// resolved secrets.
nlohmann::ordered_json mcp_server_listing_json(const McpServer& server);

// ---- Loopback binding ----

// What a loopback URL that passes the rules yields.
struct LoopbackTarget {
  IpAddress ip{};              // in 127.0.0.0/8, or ::1
  std::uint16_t port = 0;      // explicit, 1024 or higher
  std::string pathAndQuery{};  // "/" when the path is empty, then "?" and the query when present
  bool operator==(const LoopbackTarget&) const = default;
};

// "127.0.0.1", "::1".
std::string loopback_address_text(const IpAddress& ip);
// "http://" host ("[::1]" for IPv6) ":" port and pathAndQuery.
std::string canonical_loopback_url(const LoopbackTarget& target);

// The loopback URL rules, in order (WHATWG parsing, so 0x7f.1 is 127.0.0.1; no name is ever
// resolved). Every refusal is "config_failed":
// - "loopback MCP URL must be an absolute http:// URL"
// - "loopback MCP transport uses plain http:// to a numeric loopback address only"
// - "loopback MCP URL must not carry userinfo or a fragment"
// - "loopback MCP URL has no host"
// - "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS
//   is performed"
// - "<address> is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and
//   ::1" (an IPv4-mapped address does not count)
// - "loopback MCP URL must name an explicit fixed port" (none, or the default 80 written out)
// - "loopback MCP port <port> is privileged; use a fixed port of 1024 or higher"
Result<LoopbackTarget> check_loopback_mcp_url(std::string_view url);

// SHA-256 (lower-case hex) over the domain tag and the items of name, url, description and the
// headers in name order. Transport and auth are outside it.
std::string loopback_config_digest(std::string_view name, std::string_view url,
                                   const std::optional<std::string>& description,
                                   const std::optional<McpHeaders>& headers);

// The bytes the device key signs: the domain tag, then the items of the entry's name,
// transport and url and the binding's ip, port, registeredAtMs, configSha256 and
// listenerExecutableSha256, then listenerScriptSha256 as a ninth item only when present (so that a
// binding made before scripts were pinned keeps its signature).
std::string loopback_binding_message(const McpServer& entry, const McpLoopbackBinding& binding);

// What identifies the program listening on a loopback port, as lower-case hex SHA-256 digests.
struct LoopbackListener {
  std::string executableSha256{};
  // The script an interpreter runs, as `listener_script_argument` reads it from the process's
  // arguments, when it names a regular file (relative to the process's working directory). None
  // otherwise.
  std::optional<std::string> scriptSha256{};
  bool operator==(const LoopbackListener&) const = default;
};

// The listener of the first process `lsof` reports listening on the TCP port, or none: no lsof,
// a run past 10 s, no listener, or an unreadable executable. Runs /usr/sbin/lsof, else
// /usr/bin/lsof (a fixed place, never a search path). Without `with_script` the script is neither
// looked for nor hashed (`scriptSha256` none): for a check that has no script digest to compare.
std::optional<LoopbackListener> check_loopback_listener(std::uint16_t port, bool with_script = true);

// The script of an interpreter's command line, given the executable's file name and the arguments
// after the program; the argument itself, not yet checked to be a file. The interpreters are
// python… (any name beginning so), node, nodejs, deno, bun, ruby, perl and php, each also with a
// version suffix of digits and dots; any other name has none. Each interpreter's options are read
// as it reads them: Python's, ruby's, perl's and php's short options several to a word, letter by
// letter, a value attached or as the next word; node's, bun's and deno's a word each, "--name=value"
// attached. The script is the first word that is not an option or an option's value ("run" before
// it skipped for deno and bun; the word after "--"; php's -f and -F name it). None when the program
// comes from elsewhere: inline code in any spelling (Python -c; node and bun -e, -p, --eval,
// --print; ruby -e; perl -e, -E; php -r, -B, -R, -E; deno eval), a lone "-" (standard input, as
// php's "--" is), code loaded first (Python -m; node -r, --require, --import, --loader,
// --experimental-loader; ruby -r; perl -M, -m, -d; php -d, -z), a search of PATH (ruby and perl
// -S), or a short option letter the table does not know.
std::optional<std::string> listener_script_argument(std::string_view executable_name,
                                                    std::span<const std::string> arguments);

// Makes and signs the binding of an entry as it will be stored (transport "loopback_http", the
// canonical URL). The only failure: "config_failed" "device identity unavailable: <code>". The
// loaded signing key is released as soon as the signature exists.
Result<McpLoopbackBinding> create_loopback_binding(const McpServer& entry, const LoopbackTarget& target,
                                                   std::uint64_t registered_at_ms);

// Checks an entry's binding before use, in this order; the first failure is returned and nothing
// changes on disk. "config_failed" unless noted:
//  1. "MCP server <name> uses loopback_http but has no host-signed registration; register it from
//     Lumivane settings (agent-added endpoints must be public HTTPS)"
//  2. the URL rules' refusal, unchanged
//  3. "loopback MCP registration does not match the configured address or port"
//  4. "loopback MCP configuration changed after registration; re-register it from Lumivane settings"
//  5. "device identity unavailable: <code>"
//  6. "device public key is not valid base64" / "... has an invalid length" / "... is invalid"
//  7. "loopback MCP registration signature is malformed" / "... has an invalid length"
//  8. "loopback MCP registration was not signed by this device; re-register it from Lumivane settings"
//  9. only with a listener digest: "transport_failed" "no process is listening on loopback port
//     <port>; start the MCP server and retry", or "a different program is now listening on
//     loopback port <port>; re-register the MCP server"
// Returns the address to connect to.
Result<SocketAddress> verify_loopback_registration(const McpServer& entry);

// ---- Registry file ----

inline constexpr std::string_view kRegistryFileName = "mcp-servers.json";

// The path of `mcp-servers.json`, creating the data directory and the default file when missing.
// "config_failed": "neither HOME nor USERPROFILE set", "mkdir state dir: <error>". A default file
// that cannot be written is ignored: the next read reports it.
Result<std::filesystem::path> ensure_mcp_registry();

// The entries in file order. "config_failed": "read <path>: <error>" (invalid UTF-8 included),
// "parse mcp-servers.json: <message>". Unknown keys are ignored; a field twice in one record is
// refused, while a header repeated in `headers` keeps its last value.
Result<std::vector<McpServer>> read_mcp_registry(const std::filesystem::path& path);

// Replaces the whole file: keys sorted at every level, pretty-printed, no final line feed, the
// writer's `_help`. "config_failed": "write <path>: <error>"; the old file is then intact.
// Takes no lock: callers changing the registry hold it (see the top of this file).
Status write_mcp_registry(const std::filesystem::path& path, const std::vector<McpServer>& entries);

// read_mcp_registry, then legacy entries (transport "http", no binding, a URL that passes the
// loopback rules) rebound as "loopback_http" with one registration time taken at the start; an
// entry whose binding cannot be made stays as it was. When any was rebound the file is written
// back (a failed write-back is ignored). Returns the entries as rebound.
Result<std::vector<McpServer>> load_mcp_registry(const std::filesystem::path& path);

struct McpServerListing {
  std::string config_path{};  // bytes that are not UTF-8 replaced by U+FFFD
  std::vector<McpServer> servers{};
};
// ensure_mcp_registry and load_mcp_registry.
Result<McpServerListing> list_mcp_servers();

// Removes in place every entry named exactly `name`, keeping the order of the rest; gives how
// many were removed.
std::size_t remove_mcp_server_entry(std::vector<McpServer>& entries, std::string_view name);

// ---- Credentials ----

inline constexpr std::string_view kMcpKeyringAccount = "mcp";
// "orrivel/mcp/" and the name.
std::string mcp_keyring_service(std::string_view name);

// Stores the secret under the service and the account "mcp" (label "Lumivane (<service>)").
// "config_failed" "libsecret store: <keyring message>".
Status store_mcp_credential(std::string_view service, std::string_view secret);
// Deletes the item of the service and the account "mcp"; a keyring error is dropped.
void delete_mcp_credential(std::string_view service);

// ---- Changes ----

// Registers a public HTTPS server. Under an outbound lease, in order: the name (characters, then
// 1..=64 bytes), the endpoint policy, the request header set (at most 32 headers and 32,768
// bytes, the credential as a placeholder), the registry read ("already registered" before the
// empty-token test), the keyring item, the append and the write. Every failure after the keyring
// store deletes the item again; a lease lost after the write also writes back the entries as
// read. Returns the entry as written.
Result<McpServer> mcp_register_server(std::string_view name, std::string_view url,
                                      const std::optional<std::string>& bearer_token,
                                      const std::optional<std::string>& header_name,
                                      const std::optional<std::string>& description,
                                      const std::optional<McpHeaders>& headers);

// Behind the effect gate (its refusal unchanged): removes every entry named `name` and then
// deletes the keyring item "orrivel/mcp/<name>", whether or not the entry had an `auth`. False
// when no entry had the name (file and keyring untouched). A registry that cannot be read or
// parsed answers the reader's error; a failed write answers its error and keeps the credential.
Result<bool> mcp_remove_server(std::string_view name);

// Registers a loopback server with a fresh signed binding: the name (1..=64 url-safe
// characters), the URL rules, the binding, then the registry read and the append. A failure
// writes nothing. Returns the entry as written.
Result<McpServer> mcp_register_loopback_server(std::string_view name, std::string_view url,
                                               const std::optional<std::string>& description);

// ---- JSON-RPC client ----
//
// One JSON-RPC 2.0 request per HTTP POST, one JSON answer, no session: `tools/list` and
// `tools/call` over HTTPS through the outbound policy ("http") or over plain HTTP/1.1 to a
// host-signed loopback registration ("loopback_http"). Each request holds an outbound lease; the
// listing and the call hold one more around the registry read. All of it blocks the calling
// thread.

// The keyring account of every MCP credential: "mcp".
std::string_view mcp_keyring_account();

// The credential header of an entry: none without an `auth` block. "auth_resolution_failed" on a
// reference that does not resolve (checked before the kind).
Result<std::optional<std::pair<std::string, std::string>>> resolve_auth_value_ref(const McpServer& entry);

// One request to the entry: the parsed answer, whatever JSON value it is. Request ids come from
// one process-wide counter starting at 1, taken after the transport checks.
Result<nlohmann::json> mcp_jsonrpc_request(const McpServer& entry, std::string_view method,
                                           const nlohmann::json& params);

struct McpToolDescriptor {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<nlohmann::json> inputSchema{};
};
struct McpToolList {
  std::string server{};
  std::vector<McpToolDescriptor> tools{};
};
// The descriptors of a `tools/list` answer, from its "/result/tools" array in the server's order:
// an element that is no object or has no text `name` is skipped; none when there is no such array
// (an error answer included).
std::vector<McpToolDescriptor> collect_mcp_tools(const nlohmann::json& response);

// `tools/list` of the registered server: its tools in the server's order. A JSON-RPC error answer
// fails like one to `tools/call`.
Result<McpToolList> mcp_list_server_tools(std::string_view server);

struct McpToolCallOutcome {
  std::string server{};
  std::string tool{};
  nlohmann::json content = nlohmann::json::array();
  bool isError = false;
  std::uint64_t requestId = 0;
};
// `tools/call` of one tool. A JSON-RPC error answer is "rpc_<|code|>" with its message.
Result<McpToolCallOutcome> mcp_tools_call(std::string_view server, std::string_view tool,
                                          const nlohmann::json& arguments);

// The id the next request would take; for tests.
std::uint64_t peek_next_mcp_request_id();

// ---- Agent tools ----

inline constexpr std::size_t kMcpContentBudgetBytes = 24'576;
inline constexpr std::string_view kMcpTruncationText = "[truncated: MCP tool content exceeded 24 KiB broker budget]";

// `content` within the budget: unchanged when its compact JSON fits; an array keeps its longest
// leading run that fits and gains the marker item; anything else becomes [marker].
nlohmann::json apply_mcp_content_budget(nlohmann::json content);

// The facts an `mcp.call` approval is bound to, in serialisation order.
struct McpCallFactsRecord {
  std::string server{};
  std::string transport{};
  std::string canonicalUrl{};
  bool hasAuth = false;
  std::optional<std::string> loopbackConfigSha256{};
  std::string tool{};
  std::string argumentsSha256{};
};
// Resolves the server, checks its transport and endpoint and digests the arguments; contacts
// no server.
Result<McpCallFactsRecord> preflight_mcp_call(std::string_view server, std::string_view tool,
                                              const nlohmann::json& arguments);

// The executors. Each but mcp_call_tool verifies the host pin first (the dispatcher's mcp.call
// paths do that themselves). Outputs have their keys in byte order.
Result<nlohmann::json> mcp_servers_tool(const local_tool_host::HostPin& pin);
Result<nlohmann::json> mcp_tools_tool(const local_tool_host::HostPin& pin, std::string_view server);
Result<nlohmann::json> mcp_add_tool(const local_tool_host::HostPin& pin, std::string_view name, std::string_view url,
                                    const std::optional<std::string>& description,
                                    const std::optional<std::string>& bearer_token);
Result<nlohmann::json> mcp_remove_tool(const local_tool_host::HostPin& pin, std::string_view name);
Result<nlohmann::json> mcp_call_tool(std::string_view server, std::string_view tool, const nlohmann::json& arguments);

// The app commands `mcp_list_servers` ({config_path, servers}) and `mcp_register_loopback_server`
// (the entry), both in the listing form, and `mcp_list_tools` ({server, tools[{description,
// input_schema, name}]}).
void register_mcp_commands(commands::CommandRegistry& registry);

// ---- Test seam ----

// The moments of mcp_register_server just before each lease check after its first one.
enum class RegistrationPoint { after_store, before_write, after_write };
// Called at each point while set; only the test tree sets it.
void set_registration_hook_for_testing(std::function<void(RegistrationPoint)> hook);

}  // namespace orrivel::mcp
