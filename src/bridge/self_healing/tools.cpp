/*
 * Runs the agent's save and remove requests against the artifact store and shapes each result as
 * JSON. Control takes the same path in each executor: the pin check, then one labelled store
 * operation through run_store_operation, then the conversion of its result. A failing TRY returns
 * at once, so a later step can rely on the earlier ones having succeeded.
 */
#include "bridge/self_healing/tools.h"

#include <utility>

#include "bridge/authored_tools.h"

namespace orrivel::self_healing {

using nlohmann::json;

Result<json> exec_skills_save(const HostPin& pin, std::string name, std::string content,
                              std::optional<std::string> description) {
  TRY(local_tool_host::verify_host_pin(pin));
  const SelfHealingSaveResult saved = TRY(run_store_operation("skills.save", [&] {
    // The lambda captures by reference and the optional view points into `description`; both hold
    // because run_store_operation waits for the operation to end before this frame goes away.
    return save_skill(name, content, description ? std::optional<std::string_view>(*description) : std::nullopt);
  }));
  return save_result_to_value(saved);
}

Result<json> exec_self_healing_remove(const HostPin& pin, std::string name) {
  TRY(local_tool_host::verify_host_pin(pin));
  const bool removed = TRY(run_store_operation("skills.remove", [&] { return remove_artifact("skill", name); }));
  return json{{"removed", removed}};
}

Result<json> exec_tools_authored_save(const HostPin& pin, std::string name, std::string content, std::string extension,
                                      std::string description) {
  TRY(local_tool_host::verify_host_pin(pin));
  const SelfHealingSaveResult saved =
      TRY(run_store_operation("tools.authored.save", [&] { return save_tool(name, content, extension, description); }));
  json out = save_result_to_value(saved);
  // The exact bytes that will run and their hash, as the owner's review shows them.
  const auto data_dir = TRY(authored_tools::tools_studio_dir());
  // The record is looked up under the name the store reported, not under the argument.
  const authored_tools::ToolReviewPayload review = TRY(authored_tools::tool_source_for_review(data_dir, saved.name));
  out["source"] = review.source;
  out["contentSha256"] = review.contentSha256;
  out["approval"] = "not_required";
  return out;
}

Result<json> exec_agents_save(const HostPin& pin, std::string name, std::string content,
                              std::vector<std::string> allowed_tools, std::optional<std::string> purpose_tag) {
  TRY(local_tool_host::verify_host_pin(pin));
  // The tool list and the purpose tag are moved out here, so the parameters must not be read below
  // this line.
  const AgentManifest manifest{std::move(allowed_tools), {}, {}, std::move(purpose_tag)};
  const SelfHealingSaveResult saved =
      TRY(run_store_operation("agents.save", [&] { return save_agent(name, content, manifest); }));
  return save_result_to_value(saved);
}

}  // namespace orrivel::self_healing
