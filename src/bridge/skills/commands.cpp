// The app commands over the sharing settings, the source id and the candidate upload.
#include "bridge/skills.h"
#include "lib/core/commands.h"

namespace orrivel::skills {
namespace {

using commands::Answer;

// An absent key, a null and a value of another type all give an empty optional, which
// skills_settings_set takes as "leave unchanged".
std::optional<bool> patch_flag(const nlohmann::json& record, const char* key) {
  if (auto it = record.find(key); it != record.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

}  // namespace

void register_skills_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  using commands::CommandContext;
  // Static because its address goes into the command's argument description, which may outlive
  // this call.
  static const commands::RecordSpec kPatch{"SkillsSettingsPatch",
                                           {{"shareEnabled", ArgType::boolean, true},
                                            {"disclosureSeen", ArgType::boolean, true},
                                            {"markConsented", ArgType::boolean, true}}};

  registry.add({"skills_settings_get", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return serialize_settings_view(TRY(skill_settings_view()));
                }});
  registry.add({"skills_settings_set",
                {{"args", ArgType::record, false, &kPatch}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // Indexing a const object cannot create a missing key and requires it to exist,
                  // so this relies on "args" being declared as an argument above.
                  const nlohmann::json& record = args["args"];
                  SkillsSettingsPatch patch{patch_flag(record, "shareEnabled"), patch_flag(record, "disclosureSeen"),
                                            patch_flag(record, "markConsented")};
                  // The answer is built from the files read again after the write, not from the
                  // patch.
                  return serialize_settings_view(TRY(skills_settings_set(patch)));
                }});
  registry.add({"skills_ensure_source_id", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  // Repeated calls give the same id while its file stays in place; only the first
                  // one mints.
                  SourceIdRecord record = TRY(ensure_source_id());
                  Answer out = Answer::object();
                  out["sourceUserId"] = record.sourceUserId;
                  out["mintedAt"] = record.mintedAt;
                  return out;
                }});
  registry.add({"skills_reset_adaptation", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  TRY(skills_reset_adaptation());
                  // Success has nothing to report, so the answer is null. A failure to empty the
                  // adaptation directory also ends here, because the reset does not return it.
                  return Answer(nullptr);
                }});
  registry.add({"skills_propose_candidate",
                {{"args", ArgType::record, false, &skill_authoring::propose_candidate_args_record()}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  auto candidate = skill_authoring::propose_candidate_args_from(args["args"]);
                  // The overload without a time is used. A skipped upload is therefore a normal
                  // answer with its `action` set, while a returned error leaves through TRY as a
                  // failed command.
                  return outcome_json(TRY(upload_skill_candidate(candidate)));
                }});
}

}  // namespace orrivel::skills
