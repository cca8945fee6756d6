// files.write, the simplest caller of the governed write.
#include <string>

#include "bridge/files/internal.h"
#include "bridge/files/tools.h"

namespace orrivel::files {
using nlohmann::ordered_json;

Result<ordered_json> files_write_tool(const HostPin& pin, const RollbackScope& scope,
                                      std::chrono::nanoseconds time_to_live, std::string_view path,
                                      std::string_view content) {
  TRY(local_tool_host::verify_host_pin(pin));
  const RollbackContract contract =
      TRY(create_rollback_contract(scope, RollbackOperation::write, {std::string(path)}, time_to_live));
  TRY(detail::refuse_when_halted());
  if (content.size() > kSingleWriteMaxBytes)
    return fail("invalid_args", std::to_string(content.size()) + " bytes exceeds the " +
                                    std::to_string(kSingleWriteMaxBytes) + "-byte cap for a single write");
  const GovernedWriteOutcome outcome =
      TRY(write_file_governed(contract, scope, path, content, RollbackOperation::write));
  ordered_json out;
  out["path"] = outcome.path;
  out["bytes"] = outcome.bytes;
  out["created"] = outcome.created;
  if (outcome.existed) out["replacedBytes"] = outcome.previous_bytes;
  out["rollbackReference"] = outcome.rollback_reference;
  return out;
}

}  // namespace orrivel::files
