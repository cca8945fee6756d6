// The dispatcher's argument-level checks before any effect: where a path argument really points
// and whether that place is protected host state or an attested toolchain, whether credential
// bytes came from the owner, whether an MCP registration would replace an existing one, whether a
// routine desktop or calendar effect is acceptable now, and the small set operations of the
// capability and scope checks. Each check gives nothing when the call may go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_broker/envelope.h"

namespace orrivel::local_tool_broker {

// Where a path argument is checked: the argument as the file tools resolve it ("~", a relative
// path under home, ".." normalised away), or, where that rule fails (empty text, a NUL, no home),
// the text as written with "~" expanded when a home exists. Then the longest existing prefix is
// canonicalised (links resolved) and the missing tail appended as written.
std::filesystem::path resolve_checked_path(std::string_view argument);

// The path-argument checks of a call: for each path argument of the tool in order, absent or
// non-text arguments skipped, the resolved path must not be protected host state, and where the
// tool writes, not lie under a toolchain root. `shown_tool` is the envelope's toolName, used in
// the message. Only the checks use the resolved paths; the executors get the arguments unchanged.
Status check_path_arguments(std::string_view tool_name, const nlohmann::json& args, std::string_view shown_tool);

// True when any component (after "\" becomes "/", ASCII lower-cased, empty and "." dropped) is
// .cargo, .rustup, .nvm, .volta or .pyenv, or three consecutive components are .local/share/uv.
bool check_toolchain_roots(const std::filesystem::path& path);

// The tool's credential texts, in order: bearerToken of mcp.add, secret of channels.connect, the
// header values of spec.send.headers then spec.receive.headers of channels.adapter.save.
std::vector<std::string> credential_arguments(std::string_view tool_name, const nlohmann::json& args);
// True when any text is empty or its bytes do not occur as one contiguous run in `source`.
bool credential_missing_from_source(std::span<const std::string> credentials, std::string_view source);
// The keyed digest of [label, principal, generation, source digest, [credential digests]].
std::string credential_owner_binding_digest(BrokerKey key, std::string_view owner_principal,
                                            std::string_view binding_generation,
                                            std::string_view source_message_sha256,
                                            std::span<const std::string> credential_digests);

// True when an entry of `servers` is an object whose `name` is exactly `name`.
bool mcp_server_name_registered(const nlohmann::json& servers, std::string_view name);

// yyyy-MM-ddTHH:mm:ss in local time as seconds since the epoch; none when it does not parse or
// names no real time.
std::optional<std::int64_t> parse_local_datetime(std::string_view text);

// The policy of routine effects: desktop input needs a vetted foreground surface, which is given
// for the executor to compare again before it posts input, and a calendar event a sane window.
// Every other tool passes with nothing. `now_s` is the clock in whole seconds.
Result<std::optional<ExpectedSurface>> routine_effect_policy(std::string_view tool_name, const nlohmann::json& args,
                                                             std::int64_t now_s);

// Both sorted: equal sizes and equal members in order.
bool same_string_set(std::span<const std::string> a, std::span<const std::string> b);
// Every needed member is in the granted set (both sorted); a smaller granted set fails at once.
bool capabilities_granted(std::span<const std::string> needed, std::span<const std::string> granted);
// Exact match by binary search in byte order.
bool sorted_name_contains(std::span<const std::string> sorted, std::string_view name);

}  // namespace orrivel::local_tool_broker
