// The owner's standing auto-approvals for material tool actions, kept in the ledger
// `material-auto-approvals.json` in the `state` directory, and the owner-facing label of each
// material action.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

struct AutoApproval {
  std::string toolName;
  std::string actionLabel;
  std::uint64_t enabledAtMs = 0;
  bool operator==(const AutoApproval&) const = default;
};

struct AutoApprovalFile {
  std::uint32_t version = 0;
  std::vector<AutoApproval> approvals;  // sorted by toolName, at most one per tool
};

// "Permanently delete files", ...; "Perform a high-risk action" for any other tool name.
std::string_view material_action_label(std::string_view tool_name);

// `state/material-auto-approvals.json` in the data directory; kind "no_home" without a home.
// Creates nothing.
Result<std::filesystem::path> auto_approvals_path();

// A missing file is an empty ledger (version 0). A damaged one is always an error (kind
// "io_error"): a consumer treats any error as granting nothing.
Result<AutoApprovalFile> read_auto_approvals(const std::filesystem::path& path);

// Switches one tool's standing approval on or off and rewrites the ledger (owner-only), then
// records the audit event; gives every entry after the change.
Result<std::vector<AutoApproval>> set_material_auto_approval(std::string_view tool_name, bool enabled);

// The array of {toolName, actionLabel, enabledAtMs} objects.
nlohmann::ordered_json auto_approvals_json(const std::vector<AutoApproval>& approvals);

void register_material_approvals_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
