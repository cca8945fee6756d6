// The executors of the four tools by which the agent extends itself: skills.save, skills.remove,
// tools.authored.save and agents.save. Each takes the host pin first and verifies it before
// anything else (its error returned unchanged, nothing saved or removed), runs one store
// operation of self_healing.h to completion off the caller's loop, and answers the tool's output
// as a JSON value (keys in byte order) or the store's error, kind and message unchanged.
//
// Where the operation runs: in place on a worker of a WorkerPool, its place freed while it works
// (BlockingScope); anywhere else on a thread of its own, "self-healing-<label>", which is waited
// for. Errors of that thread: io_failed "spawn temporary runtime for <label>: <error>", "join
// temporary runtime for <label>: receiving on a closed channel".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/self_healing.h"

namespace orrivel::self_healing {

using local_tool_host::HostPin;

// Runs `op` for the operation `label` as described above and gives its result.
template <class Op>
auto run_store_operation(std::string_view label, Op&& op) {
  auto once = [&] { return run_on_temp_runtime(label, op); };
  using R = decltype(once());
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    return R(once());
  }
  return R(runtime::run_on_named_thread(label, "self-healing-" + std::string(label), once, "io_failed"));
}

// save_result_to_value of save_skill.
Result<nlohmann::json> exec_skills_save(const HostPin& pin, std::string name, std::string content,
                                        std::optional<std::string> description);
// {removed} of remove_artifact("skill", name).
Result<nlohmann::json> exec_self_healing_remove(const HostPin& pin, std::string name);
// save_result_to_value of save_tool, with `source` and `contentSha256` of the saved file's review
// record (authored_tools::tool_source_for_review) and `approval` "not_required". The review
// record comes after the save and its audit line: when it fails (an unreadable ledger, a source
// that is not UTF-8) the call fails with its error although the tool stays saved.
Result<nlohmann::json> exec_tools_authored_save(const HostPin& pin, std::string name, std::string content,
                                                std::string extension, std::string description);
// save_result_to_value of save_agent with the manifest {allowedTools as given, two empty lists,
// purposeTag}.
Result<nlohmann::json> exec_agents_save(const HostPin& pin, std::string name, std::string content,
                                        std::vector<std::string> allowed_tools, std::optional<std::string> purpose_tag);

}  // namespace orrivel::self_healing
