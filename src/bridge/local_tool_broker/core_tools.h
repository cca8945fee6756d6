// The executors the broker runs itself instead of handing the call to a module's executor:
// runtime status, index search, screen capture, the three listings of saved skills, tools and
// agents, the authored-tool review and approval, direct deletion and the two MCP calls. Each takes
// the host pin first, verifies it before anything else and answers the tool's output as a JSON
// value (keys in byte order) or the error of the module it called, kind and message unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/local_tool_host.h"
#include "bridge/self_healing.h"

namespace orrivel::local_tool_broker {

using local_tool_host::HostPin;

// What the executors need of the modules that own the authored tools' review state and the MCP
// servers. The application's answers come from host_core_services(); a test hands in its own.
class CoreToolServices {
 public:
  virtual ~CoreToolServices() = default;
  // The saved entries of one kind ("skill", "tool", "agent").
  virtual Result<std::vector<self_healing::SelfHealingEntry>> list_entries(std::string_view kind) const;
  // The review record {tool, path, contentSha256, bytes, source, status} of an authored tool.
  virtual Result<nlohmann::json> tool_source_for_review(const std::filesystem::path& data_dir,
                                                        std::string_view name) const;
  // The facts an MCP call's approval is bound to, computed now.
  virtual Result<McpCallFacts> preflight_mcp_call(std::string_view server, std::string_view tool,
                                                  const nlohmann::json& arguments) const;
  // One `tools/call` of the server's tool: {server, tool, isError, content, requestId}.
  virtual Result<nlohmann::json> mcp_call(std::string_view server, std::string_view tool,
                                          const nlohmann::json& arguments) const;
};

// The listing through the self-healing store, the review record through the authored tools and
// the MCP call's preflight and body through the MCP client.
const CoreToolServices& host_core_services();

// ---- Executors ----

// {appVersion, architecture, os} of this build.
Result<nlohmann::json> runtime_status_tool(const HostPin& pin);

// {hits, indexed}: the query as one phrase against the file index (at most `limit` hits, best
// first; a rank that is not finite is null). Before anything was indexed: no hits, indexed false,
// and no database is created.
Result<nlohmann::json> librarian_search_tool(const HostPin& pin, std::string_view query, std::uint32_t limit);

// Prepares `~/.orrivel-studio/captures` (0700; a symbolic link at it or at the data directory is
// refused) and captures the screen into it: into `path` when that is an absolute path directly
// inside the captures directory, ending in ".png" with a non-empty stem, and nothing exists
// there yet; into "capture-<uuid>.png" there otherwise. {bytes, path} of the capture; on this
// platform the capture itself fails with platform_unsupported. Errors: invalid_path "HOME/
// USERPROFILE is not set", "inspect capture directory: ", "capture directory must not be a
// symbolic link", "create studio root: ", "create capture root: ", "capture nonce is invalid".
Result<nlohmann::json> screen_capture_file_tool(const HostPin& pin, std::string_view path);
// The target screen_capture_file_tool chooses for `path` in `captures_dir` with `nonce`; exposed
// for tests. Error: invalid_path "capture nonce is invalid".
Result<std::filesystem::path> choose_capture_target(const std::filesystem::path& captures_dir,
                                                    std::string_view path, std::string_view nonce);

// {artifacts: [...]} of the saved skills / authored tools; {agents: [...]} of the saved agents,
// each without kind and source.
Result<nlohmann::json> skills_list_tool(const HostPin& pin, const CoreToolServices& services = host_core_services());
Result<nlohmann::json> tools_authored_list_tool(const HostPin& pin,
                                                const CoreToolServices& services = host_core_services());
Result<nlohmann::json> agents_list_tool(const HostPin& pin, const CoreToolServices& services = host_core_services());

// The review record of an authored tool, unchanged; a tool that is not approved is queued for the
// owner's review with the origin "agent-authored".
Result<nlohmann::json> tools_authored_review_tool(const HostPin& pin, std::string_view name,
                                                  const CoreToolServices& services = host_core_services());
// Always approval_required: only the owner approves an authored tool.
Result<nlohmann::json> tools_authored_approve_tool(const HostPin& pin);

// {entriesRemoved, kind, path} of the removal of `path` (a directory only with `recursive`).
Result<nlohmann::json> delete_path_direct_tool(const HostPin& pin, std::string_view path, bool recursive);

// The call result of the server's tool.
Result<nlohmann::json> mcp_call_direct_tool(const HostPin& pin, std::string_view server, std::string_view tool,
                                            const nlohmann::json& arguments,
                                            const CoreToolServices& services = host_core_services());
// The reviewed call, made only when the facts computed now equal the reviewed ones; otherwise
// config_failed "the MCP server or call changed after review; the approval was not used" and the
// server is not contacted.
Result<nlohmann::json> check_mcp_call_unchanged(const HostPin& pin, const McpCallFacts& reviewed,
                                                const nlohmann::json& arguments,
                                                const CoreToolServices& services = host_core_services());
inline constexpr std::string_view kMcpChangedAfterReview =
    "the MCP server or call changed after review; the approval was not used";

// ---- Pending authored-tool reviews ----
// One process-wide table, from an authored tool's name to the origin of its pending review, that
// the owner's review commands take their work from.

// Inserts or replaces the origin of `name`.
void add_pending_authored_review(std::string_view name, std::string_view origin);
// The table as it stands.
std::map<std::string, std::string> pending_authored_reviews();
// Removes `name`; whether it was there.
bool take_pending_authored_review(std::string_view name);

}  // namespace orrivel::local_tool_broker
