// The overlay's two commands over the approval ledger: the listing and the install-wide switch
// (the review commands are registered with them, authored_tools/review.h).
// Neither writes an audit line; a ledger that cannot be read fails both, so the switch cannot be
// moved until the owner repairs or deletes the file.
#include <string>

#include "bridge/authored_tools.h"
#include "bridge/authored_tools/review.h"
#include "lib/core/commands.h"

namespace orrivel::authored_tools {
namespace {

// {approvals: {name: {approvedAtUnix, contentSha256, description, origin}}, executionDisabled},
// every object's keys in byte order, as a value built at run time has them.
commands::Answer approval_ledger_listing(const ApprovalLedger& ledger) {
  commands::Answer approvals = commands::Answer::object();
  for (const auto& [name, approval] : ledger.approvals)  // the map is in byte order already
    approvals[name] = commands::Answer{{"approvedAtUnix", approval.approvedAtUnix},
                                       {"contentSha256", approval.contentSha256},
                                       {"description", approval.description},
                                       {"origin", approval.origin}};
  commands::Answer out = commands::Answer::object();
  out["approvals"] = std::move(approvals);
  out["executionDisabled"] = ledger.executionDisabled;
  return out;
}

}  // namespace

void register_authored_tools_commands(commands::CommandRegistry& registry) {
  register_authored_review_commands(registry);
  registry.add({"authored_tool_list_approvals",
                {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  const auto data_dir = TRY(tools_studio_dir());
                  return approval_ledger_listing(TRY(read_approval_ledger(data_dir)));
                }});
  registry.add({"authored_tool_set_execution_disabled",
                {{"disabled", commands::ArgType::boolean}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const bool disabled = args["disabled"].get<bool>();
                  const auto data_dir = TRY(tools_studio_dir());
                  const ApprovalLedger written = TRY(
                      change_approval_ledger(data_dir, [&](ApprovalLedger& ledger) { ledger.executionDisabled = disabled; }));
                  return commands::Answer{{"executionDisabled", written.executionDisabled}};
                }});
}

}  // namespace orrivel::authored_tools
