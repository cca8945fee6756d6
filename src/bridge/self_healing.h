// The agent's own store of saved skills, tools and agents under the data directory: skills
// (`skills/<name>/SKILL.md`, 0600), script tools (`tools/<name>.<extension>`, 0700) and sub-agent
// personas (`agents/<name>/AGENT.md` with `manifest.json`, 0600), each folder 0700. The saves,
// the removal and the listing, with the routines around them. The executors of the tools that
// save and remove are in self_healing/tools.h.
//
// Error kinds:
//   "invalid_request"  the name rule, a content cap, a tool's extension or description, a kind
//   "io_failed"        the data directory's errors; "mkdir skills/<name>: <error>", "mkdir tools:
//                      <error>", "mkdir agents/<name>: <error>"; "write <tmp>: <error>", "rename
//                      <tmp> -> <target>: <error>"; "read tools dir: <error>"; "rm <path>: <error>",
//                      "rm -r <path>: <error>"; "read <dir>: <error>" (listing)
//   "safety_refused"   "safety scanner refused the <label>: matched [<categories>]; ask the user
//                      to confirm before re-attempting"
//
// Every operation does its file work on the calling thread and takes no lock. Saves publish each
// file through a temporary file of its own and a rename, so two saves of one artifact leave the
// whole text of one of them; a listing that runs meanwhile may show a tool's temporary file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/safety.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::self_healing {

// ---- Names and caps ----

// A name of 1 to 64 bytes, only ASCII letters, digits, ".", "_" and "-", not starting with ".";
// the first rule broken is reported as "invalid_request":
//   "name must be 1..=64 chars"
//   "name \"<name, debug-quoted>\" contains characters outside [A-Za-z0-9._-]"
//   "name must not start with a dot (no hidden artifacts)"
// A name that passes is a single path component that cannot climb out of its directory.
Status validate_artifact_name(std::string_view name);

inline constexpr std::uint64_t kSkillContentCap = 32768;   // bytes
inline constexpr std::uint64_t kToolContentCap = 1048576;  // bytes
inline constexpr std::uint64_t kAgentContentCap = 32768;   // bytes

// ---- Records ----

// manifest.json of a saved agent, written in this field order.
struct AgentManifest {
  std::vector<std::string> allowedTools;
  std::vector<std::string> allowedSkills;
  std::vector<std::string> allowedMcpServers;
  std::optional<std::string> purposeTag;  // null when absent
};

// The manifest as written: pretty, two-space indentation, no final line feed.
std::string serialize_agent_manifest(const AgentManifest& manifest);

struct SelfHealingSaveResult {
  std::string kind;  // "skill", "tool" or "agent"
  std::string name;  // a tool's file name: "<name>.<lower-cased extension>"
  std::string path;  // SKILL.md, the tool file, or the agent's folder (invalid UTF-8 replaced)
  std::uint64_t bytes = 0;  // the text written; an agent's AGENT.md and manifest.json together
  std::optional<std::string> safetyWarning;
  bool operator==(const SelfHealingSaveResult&) const = default;
};

// {bytes, kind, name, path, safetyWarning (null when absent)}: the save tools' output.
nlohmann::json save_result_to_value(const SelfHealingSaveResult& result);

// ---- Renderings ----

// With a description and content not starting "---": a front matter of name, description (line
// feeds as spaces), "trigger: tool-call" and "priority: 50", an empty line, the content and one
// line feed. Otherwise the content unchanged.
std::string render_skill_front_matter(std::string_view name, std::string_view content,
                                      std::optional<std::string_view> description);

// Content starting "#!" unchanged. Otherwise the header of `extension` (already lower-cased: js,
// mjs, py, sh, ts; none for any other) naming the bare name, the description's first line and
// `generated_at` ("YYYY-MM-DDTHH:MM:SSZ"), then the content without trailing white space and
// one line feed.
std::string render_tool_header(std::string_view name, std::string_view content, std::string_view extension,
                               std::string_view description, std::string_view generated_at);

// ---- Saves ----
// Checks in this order, each before anything is written: the name rule; (tool) the extension
// after full lower-casing, 1 to 8 of [a-z0-9]; the content cap in bytes; (tool) a description
// that is not blank. Then the text is built and scanned for prompt injection (a skill's and a
// tool's whole file text, an agent's content alone); a refusal writes nothing and records no audit
// line. Then the folder, the file(s) and one audit line. A failure after a file was written
// leaves that file in place.
//   invalid_request "skill content is <n> bytes; cap is 32768 bytes"
//   invalid_request "tool extension \"<ext>\" is not a short alphanumeric extension"
//   invalid_request "tool content is <n> bytes; cap is 1048576 bytes"
//   invalid_request "tool description is required so the next session knows what it does"
//   invalid_request "agent content is <n> bytes; cap is 32768 bytes"

Result<SelfHealingSaveResult> save_skill(std::string_view name, std::string_view content,
                                         std::optional<std::string_view> description);
Result<SelfHealingSaveResult> save_tool(std::string_view name, std::string_view content, std::string_view extension,
                                        std::string_view description);
Result<SelfHealingSaveResult> save_agent(std::string_view name, std::string_view content,
                                         const AgentManifest& manifest);

// ---- Removal ----

// Removes the skill or agent folder `<kind>s/<name>` (a symbolic link there is removed as a
// link, never followed into), or every file of `tools` whose stem is `name`. True when something
// was removed (with one audit line), false when nothing by that name exists. The name rule comes
// before the kind: invalid_request "unknown kind \"<kind>\"".
Result<bool> remove_artifact(std::string_view kind, std::string_view name);

// The files of `dir` whose stem (the name without its last "." and what follows; a name without
// a ".", or whose only "." is its first byte, is its own stem) equals `name`, in the order the
// system lists them. Error: io_failed "read tools dir: <error>".
Result<std::vector<std::filesystem::path>> tool_files_with_stem(const std::filesystem::path& dir,
                                                                std::string_view name);

// ---- Routines of the saves ----

// Nothing for "allow"; the warning "safety scanner flagged the <label> (categories: [...]); the
// artifact was saved but you should review it" for "allow_with_warning"; the safety_refused error
// for "block" and "sanitize_and_allow". The categories are every flag's, in order, repeats kept,
// each debug-quoted, joined by ", ".
Result<std::optional<std::string>> safety_verdict_message(const ScanResult& scan, std::string_view label);

// Publishes `text` at `path` with `mode` through a temporary file of its own beside it (flushed,
// renamed). Errors: io_failed "write <tmp>: <error>", "rename <tmp> -> <path>: <error>".
Status write_artifact_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Appends the audit line of a save or removal: summary "<kind>: <name> (<bytes> bytes)", severity
// "warning" when the scan flagged anything, surface "self_healing", details {name, bytes,
// safety_flagged, safety_categories}. A failure to append is ignored.
void audit_self_healing_event(std::string_view kind, std::string_view name, const ScanResult& scan,
                              std::uint64_t bytes);

// Runs one store operation to completion for the operation `label` ("skills.save",
// "tools.authored.save", "agents.save", "skills.remove") and gives its result unchanged. The
// operations are plain blocking functions, so there is no runtime to build and nothing to fail.
template <class Op>
auto run_on_temp_runtime(std::string_view label, Op&& op) {
  (void)label;
  return std::forward<Op>(op)();
}

// ---- Listing ----

// One saved skill (`skills/<name>/SKILL.md`), tool (`tools/<name>`) or agent
// (`agents/<name>/AGENT.md`) of the data directory.
struct SelfHealingEntry {
  std::string kind;  // "skill", "tool" or "agent"
  std::string name;  // the directory's or the tool file's name, invalid UTF-8 replaced
  std::string path;  // the listed file
  std::uint64_t bytes = 0;
  std::int64_t modifiedUnix = 0;  // whole seconds; 0 without a time or before 1970
  std::string headline;
  std::string source;  // "user", or "bundled" for a skill of the agent runtime's workspace
  bool operator==(const SelfHealingEntry&) const = default;
};

// The saved entries of one kind ("skill", "tool", "agent"), or of all three in that order without
// one, newest first (stable, so equal times keep the walk's order). The skills of the agent
// runtime's workspace (`agent-runtime/workspace/skills`) follow the person's own, as "bundled",
// unless a skill of the same name is saved. Creates the data directory when missing and writes
// nothing else. Errors: invalid_request "unknown kind \"<kind>\" (expected skill | tool | agent |
// omitted)" before anything is touched; the data directory's; io_failed "read <dir>: <error>"
// for a directory that exists but cannot be listed.
Result<std::vector<SelfHealingEntry>> list_self_healing_entries(std::optional<std::string_view> kind);

// The one line that describes a saved file: the text after "description:", or the first line
// that is not blank, a front-matter fence, a heading, a "#!" line or a "key:" line, cut to 120
// characters; "(no body)" without one or for text that is not UTF-8.
std::string entry_headline(std::string_view content);

// {"artifacts": [...]}: one object per entry, in order, with bytes, headline, kind, modifiedUnix,
// name, path and source.
nlohmann::json self_healing_entries_json(const std::vector<SelfHealingEntry>& entries);

// The entries as the listing command and the command line give them: an array of objects with
// exactly kind, name, path, bytes, modifiedUnix, headline and source, in this order.
nlohmann::ordered_json self_healing_list_value(const std::vector<SelfHealingEntry>& entries);

// `self_healing_list` {kind?: text}: the listing of one kind, or of all three when `kind` is
// absent or null, as self_healing_list_value; the listing's error otherwise.
void register_self_healing_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::self_healing
