// The agent's authored script tools as the owner reviews them: the tool file under `tools` in the
// data directory, the owner's approval ledger `state/tool-approvals.json` (read here, written by
// the owner's approval), the approval state derived from both, and the review record built from
// them. Every record is bound to the SHA-256 of the tool's exact bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::authored_tools {

// `~/.orrivel-studio`, where the tools and the ledger live; creates nothing. Error: io_error
// "no HOME/USERPROFILE in the environment".
Result<std::filesystem::path> tools_studio_dir();

struct ToolApproval {
  std::string contentSha256;
  std::int64_t approvedAtUnix = 0;
  std::string description;
  std::string origin;
};

struct ApprovalLedger {
  std::map<std::string, ToolApproval> approvals;  // by tool file name
  bool executionDisabled = false;  // no authored tool may run on this install
};

struct AuthoredToolFile {
  std::filesystem::path path;
  std::string bytes;
};

// The file `tools/<name>` of the data directory, links followed, read whole. Errors:
// invalid_argument "<name> is not a plain tool file name" (1..128 bytes, no "/", "\", ".." or
// NUL, not starting with "."), invalid_argument "no authored tool named <name> (list them with
// tools.authored.list)" for any failure to read it.
Result<AuthoredToolFile> find_authored_tool(const std::filesystem::path& data_dir, std::string_view name);

std::filesystem::path approval_ledger_path(const std::filesystem::path& data_dir);

// The ledger; an empty one when the file does not exist. Errors: io_error "the approval ledger
// at <path> is unreadable (<reason>); no authored tool will run until it is repaired or
// deleted", for a file that cannot be read or does not hold a ledger.
Result<ApprovalLedger> read_approval_ledger(const std::filesystem::path& data_dir);

// "execution_disabled", "never_approved", "approved" (the approved hash is the current one) or
// "content_changed_since_approval", the first that applies.
std::string_view tool_approval_state(const ApprovalLedger& ledger, std::string_view name,
                                     std::string_view content_sha256);

// {bytes, contentSha256, path, source, status, tool} of the named tool. Errors: find_authored_tool's,
// read_approval_ledger's, invalid_argument "tool source is not valid UTF-8 and cannot be
// displayed exactly for approval" (the source is never shown altered).
Result<nlohmann::json> tool_source_for_review(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace orrivel::authored_tools
