// The `vault_list` app command of the overlay page.
#include "bridge/vault.h"
#include "lib/core/commands.h"

namespace orrivel {

// Registers the command through which a page reads the vault: an absent tagFilter becomes no
// filter, the database is queried afresh on each call, and the summaries go out as one JSON array
// in the list's order, while a failed query is passed on as the command's error.
void register_vault_commands(commands::CommandRegistry& registry) {
  registry.add({"vault_list",
                {{"tagFilter", commands::ArgType::string, true}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  std::optional<std::string> filter;
                  if (auto it = args.find("tagFilter"); it != args.end()) filter = it->get<std::string>();
                  const auto entries = TRY(vault::list_vault_entries(filter));
                  commands::Answer out = commands::Answer::array();
                  for (const auto& entry : entries) out.push_back(vault::vault_summary_json(entry));
                  return out;
                }});
}

}  // namespace orrivel
