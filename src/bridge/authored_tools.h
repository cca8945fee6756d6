// The agent's authored script tools as the owner reviews them: the tool file under `tools` in the
// data directory, the owner's approval ledger `state/tool-approvals.json` with its install-wide
// execution switch (read and written here), the approval state derived from both, and the review
// record built from them. Every record is bound to the SHA-256 of the tool's exact bytes. The
// ledger's two app commands are in `authored_tools/commands.cpp`, the runner of the tools in
// `authored_tools/runner.h`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/fsutil.h"

namespace orrivel::authored_tools {

// The error record of this module's operations, from copies of both texts.
ErrorRecord authored_tool_error(std::string_view kind, std::string_view message);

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
  fs::UniqueFd fd;  // the file read, open read-only: a change of its mode goes through it
};

// The file `tools/<name>` of the data directory, read whole. A link at that name is never
// followed. Errors: invalid_argument "<name> is not a plain tool file name" (1..128 bytes, no
// "/", "\", ".." or NUL, not starting with "."), invalid_argument "<name> is not a regular file
// in the tools folder" for a link, a folder or any other kind of file there, invalid_argument "no
// authored tool named <name> (list them with tools.authored.list)" for any other failure to read
// it.
Result<AuthoredToolFile> find_authored_tool(const std::filesystem::path& data_dir, std::string_view name);

std::filesystem::path approval_ledger_path(const std::filesystem::path& data_dir);

// The ledger; an empty one when the file does not exist. Errors: io_error "the approval ledger
// at <path> is unreadable (<reason>); no authored tool will run until it is repaired or
// deleted", for a file that cannot be read or does not hold a ledger.
Result<ApprovalLedger> read_approval_ledger(const std::filesystem::path& data_dir);

// Replaces the ledger file with `ledger`, durably: the `state` folder (and any missing folder above
// it) made 0700, then `state/tool-approvals.json.tmp` at 0600, flushed and renamed into place.
// Errors, all io_error: "mkdir <dir>: <error>", "serialize ledger: <error>", "write <tmp>: <error>",
// "rename into <ledger path>: <error>". A failure leaves the previous ledger in place.
// Callers that change the ledger go through change_approval_ledger instead.
Status write_approval_ledger(const std::filesystem::path& data_dir, const ApprovalLedger& ledger);

// Every change of the ledger: reads it, lets `change` alter it and writes it, under one process-wide
// lock held from the read to the rename, so that overlapping changes neither lose each other's
// entries nor share the temporary file. Readers take no lock: the rename shows them the whole old
// or the whole new file. Gives the ledger as written. Errors: read_approval_ledger's (nothing is
// written), then write_approval_ledger's.
Result<ApprovalLedger> change_approval_ledger(const std::filesystem::path& data_dir,
                                              const std::function<void(ApprovalLedger&)>& change);

// "execution_disabled", "never_approved", "approved" (the approved hash is the current one) or
// "content_changed_since_approval", the first that applies.
std::string_view tool_approval_state(const ApprovalLedger& ledger, std::string_view name,
                                     std::string_view content_sha256);

// What the owner is shown of one tool: its exact source and what it is bound to.
struct ToolReviewPayload {
  std::string tool;           // the name as asked
  std::string path;           // the file's path as text (bytes that are not UTF-8 replaced)
  std::string contentSha256;  // of the file's bytes
  std::uint64_t bytes = 0;
  std::string source;         // the file's content, exactly
  std::string state;          // tool_approval_state
};

// The payload of the named tool. Errors: find_authored_tool's, read_approval_ledger's,
// invalid_argument "tool source is not valid UTF-8 and cannot be displayed exactly for approval"
// (the source is never shown altered).
Result<ToolReviewPayload> tool_source_for_review(const std::filesystem::path& data_dir, std::string_view name);

// {bytes, contentSha256, path, source, <state_key>, tool}: each reader of the payload names the
// member that carries the approval state.
nlohmann::json review_payload_json(const ToolReviewPayload& payload, std::string_view state_key);

}  // namespace orrivel::authored_tools
