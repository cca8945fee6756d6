// The agent's own store of saved skills, tools and agents under the data directory: the name rule
// every save, removal and sub-agent request applies first, and the listing of what is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::self_healing {

// A name of 1 to 64 bytes, only ASCII letters, digits, ".", "_" and "-", not starting with ".";
// the first rule broken is reported as "invalid_request":
//   "name must be 1..=64 chars"
//   "name \"<name, debug-quoted>\" contains characters outside [A-Za-z0-9._-]"
//   "name must not start with a dot (no hidden artifacts)"
// A name that passes is a single path component that cannot climb out of its directory.
Status validate_artifact_name(std::string_view name);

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
// nothing else. Errors: invalid_request "unknown kind <kind> (expected skill | tool | agent |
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

// `~/.orrivel-studio`; creates nothing. Error: io_error "no HOME/USERPROFILE in the environment".
Result<std::filesystem::path> tools_studio_dir();

}  // namespace orrivel::self_healing
