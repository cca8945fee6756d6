/*
 * Holds the argument rules for the runtime, librarian, memory, MCP and vault tools in one constant
 * table returned as a span. Rows either forbid arguments or point at a field list, and the lists
 * share value rules where two tools must agree, as with memory file names, vault entry names and
 * tags. Three predicates cover what the ready-made forms do not: two restricted alphabets and the
 * loosely typed arguments of an MCP call. No state is kept, and nothing is looked up on disk or in
 * the vault.
 */
#include <algorithm>
#include <string_view>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// Works on single bytes. In UTF-8 each byte of a non-ASCII character lies outside these ranges, so
// the predicates built on this refuse accented letters whether char is signed or not.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Not blank and at most 64 characters, all from an ASCII alphabet that holds no white space, so
// "not blank" is "not empty" and characters are bytes.
bool is_server_name(const json& value) {
  // The pointer is null for anything but a JSON string, which turns a wrong type into false
  // without an exception.
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr || s->empty() || s->size() > 64) return false;
  // "docs.v2" and "my_server-1" pass; "docs v2" and "docs/v2" do not.
  return std::all_of(s->begin(), s->end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Only the alphabet is examined ("..", for one, passes); the vault decides what a name may be.
bool is_vault_entry_name(const json& value) {
  // Same pattern as is_server_name, with twice the length and a wider alphabet.
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr || s->empty() || s->size() > 128) return false;
  return std::all_of(s->begin(), s->end(), [](char c) {
    // The plus and at signs admit names shaped like mail accounts, such as "web+mail@home". A
    // slash, a backslash or a space is refused.
    return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
  });
}

// The MCP call's arguments are forwarded as they are; only their type is held here.
bool is_call_arguments(const json& value) { return value.is_null() || value.is_object(); }

// A closed list, so a name is compared as a whole and can never be a path. Since memory.read and
// memory.append share it, a name added here becomes both readable and appendable.
constexpr std::string_view kMemoryFiles[] = {"profile.md", "user-profile.md", "preferences.md",
                                             "notes.md",   "long-term.md",    "persona.md",
                                             "anima.md",   "shadow.md",       "self.md"};
constexpr ValueRule kMemoryFile = form::one_of(kMemoryFiles);
constexpr ValueRule kSkipDirName = form::text(128);
// vault.save and vault.get use this same rule, so a name that can be saved can also be asked for.
constexpr ValueRule kVaultName = form::custom(is_vault_entry_name);
// Also used for the filter of vault.list, which therefore accepts whatever tag vault.save accepts.
constexpr ValueRule kTag = form::non_empty_text(40);

constexpr FieldRule kRestartFields[] = {{.key = "reason", .required = true, .value = form::text(200)}};
// Belongs to librarian.search; the list of the same name for files.search is a separate one, as
// both sit in unnamed namespaces.
constexpr FieldRule kSearchFields[] = {
    {.key = "query", .required = true, .value = form::text(200)},
    {.key = "limit", .value = form::integer(1, 50)},
};
constexpr FieldRule kIndexFields[] = {
    {.key = "root", .required = true, .value = form::absolute_path()},
    {.key = "maxFiles", .value = form::integer(1, 50000)},
    {.key = "maxDepth", .value = form::integer(1, 100)},
    {.key = "skipDirNames", .value = form::array_of(0, 100, &kSkipDirName)},
};
// root is held here as a byte string of limited length, not by the absolute-path rule that
// librarian.index applies to its root.
constexpr FieldRule kEmbedFields[] = {
    {.key = "root", .required = true, .value = form::byte_string(4096)},
    {.key = "limit", .value = form::integer(1, 2000)},
};
constexpr FieldRule kMemoryReadFields[] = {
    {.key = "name", .required = true, .value = kMemoryFile},
    {.key = "maxChars", .value = form::integer(1, 24000)},
};
// Reading needs a name, appending does not: {"text": "x"} passes as it stands, and the rules fill
// in no default file.
constexpr FieldRule kMemoryAppendFields[] = {
    {.key = "text", .required = true, .value = form::text(4000)},
    {.key = "name", .value = kMemoryFile},
};
constexpr FieldRule kMcpToolsFields[] = {{.key = "server", .required = true, .value = form::text(128)}};
// arguments may be absent, null or an object; [1, 2] or a string is refused. The keys inside the
// object are not examined, although the keys of the call itself are limited to these three.
constexpr FieldRule kMcpCallFields[] = {
    {.key = "tool", .required = true, .value = form::text(256)},
    {.key = "server", .required = true, .value = form::text(128)},
    {.key = "arguments", .value = form::custom(is_call_arguments)},
};
constexpr FieldRule kMcpAddFields[] = {
    {.key = "url", .required = true, .value = form::text(2048)},
    {.key = "name", .required = true, .value = form::custom(is_server_name)},
    {.key = "description", .value = form::free_text(512)},
    {.key = "bearerToken", .value = form::text(4096)},
    kUserConfirmedField,
};
constexpr FieldRule kMcpRemoveFields[] = {{.key = "name", .required = true, .value = form::text(64)},
                                          kUserConfirmedField};
// Only name is required, so an entry can be saved with a name and nothing else. The other single
// strings must not be empty when given: a caller with no username leaves the key out instead of
// sending "".
constexpr FieldRule kVaultSaveFields[] = {
    {.key = "url", .value = form::non_empty_text(2048)},
    {.key = "name", .required = true, .value = kVaultName},
    {.key = "tags", .value = form::array_of(0, 16, &kTag)},
    {.key = "label", .value = form::non_empty_text(200)},
    {.key = "notes", .value = form::non_empty_text(20000)},
    {.key = "username", .value = form::non_empty_text(320)},
    {.key = "password", .value = form::non_empty_text(4096)},
    {.key = "totpSecretBase32", .value = form::non_empty_text(512)},
};
constexpr FieldRule kVaultListFields[] = {{.key = "tag", .value = kTag}};
// Reading an entry carries the confirmation field; vault.save and vault.list do not list it.
constexpr FieldRule kVaultGetFields[] = {
    {.key = "name", .required = true, .value = kVaultName},
    {.key = "purpose", .value = form::non_empty_text(400)},
    kUserConfirmedField,
};

// vault.list has a single optional key, so it accepts an empty object just as the no_keys tools
// do, but keeps its field list for the tag. A no_keys row that gains an argument needs both a
// field list and another key_rule.
constexpr ToolRule kRules[] = {
    {.tool = "runtime.status", .key_rule = KeyRule::no_keys},
    {.tool = "time.now", .key_rule = KeyRule::no_keys},
    {.tool = "runtime.selfcheck", .key_rule = KeyRule::no_keys},
    {.tool = "runtime.restart", .key_rule = KeyRule::only_named, .fields = kRestartFields},
    {.tool = "security.rotateDeviceIdentity", .key_rule = KeyRule::no_keys},
    {.tool = "toolchains.list", .key_rule = KeyRule::no_keys},
    {.tool = "librarian.search", .key_rule = KeyRule::within_set, .fields = kSearchFields},
    {.tool = "librarian.index", .key_rule = KeyRule::within_set, .fields = kIndexFields},
    {.tool = "librarian.embed", .key_rule = KeyRule::within_set, .fields = kEmbedFields},
    {.tool = "memory.read", .key_rule = KeyRule::within_set, .fields = kMemoryReadFields},
    {.tool = "memory.append", .key_rule = KeyRule::within_set, .fields = kMemoryAppendFields},
    {.tool = "mcp.servers", .key_rule = KeyRule::no_keys},
    {.tool = "mcp.tools", .key_rule = KeyRule::only_named, .fields = kMcpToolsFields},
    {.tool = "mcp.call", .key_rule = KeyRule::within_set, .fields = kMcpCallFields},
    {.tool = "mcp.add", .key_rule = KeyRule::within_set, .fields = kMcpAddFields},
    {.tool = "mcp.remove", .key_rule = KeyRule::within_set, .fields = kMcpRemoveFields},
    {.tool = "vault.save", .key_rule = KeyRule::within_set, .fields = kVaultSaveFields},
    {.tool = "vault.list", .key_rule = KeyRule::within_set, .fields = kVaultListFields},
    {.tool = "vault.get", .key_rule = KeyRule::within_set, .fields = kVaultGetFields},
    {.tool = "vault.lock", .key_rule = KeyRule::no_keys},
};

}  // namespace

// Returns a view of the static table; the array is not copied and is never modified.
std::span<const ToolRule> librarian_memory_mcp_vault_runtime_rules() { return kRules; }

}  // namespace orrivel::tools
