// Authored skills: a specification, a state record and one source file in a directory of their
// own under `~/.orrivel-studio/skills`, beside the built-in and agent-saved skills (which hold a
// SKILL.md instead). This module owns the two records and their file forms, the store (id check,
// load, listing, state write, source read), the app commands over it and the community
// submission through curl.
//
// Errors (kinds):
//   io         "HOME/USERPROFILE not set", "create_dir_all: <error>", "mkdir <dir>: <error>",
//              "read spec: ", "read state: ", "read source: ", "readdir: ", "rm -rf: " + error;
//              the write errors of fs::write_file_atomic ("write <tmp>: ", "rename <target>: ");
//              "submit curl exit Some(N)|None: <curl's stderr>", "curl spawn: ", "write body: ",
//              "wait curl: "
//   invalid    `invalid skill id "<id>"` (also a state whose `id` is not one plain name),
//              "name required", "description required", "source required",
//              "skill has not been opted-in for community sharing",
//              "smoke test must pass before submission"
//   parse      "invalid spec: ", "parse spec: ", "parse state: " + the reader's text (the
//              writers of these records and of the submission body cannot fail)
//   not_found  "skill <id>", "no source for skill"
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::commands {
class CommandRegistry;
struct RecordSpec;
}

namespace orrivel::skill_authoring {

enum class SkillLanguage { type_script, python, bash };
enum class SkillCreator { agent, user, bundled_template };
enum class SkillStatus { drafted, generated, ready, failed, disabled, submitted };

std::string_view language_name(SkillLanguage language);
std::string_view creator_name(SkillCreator creator);
std::string_view status_name(SkillStatus status);
// "py", "ts", "sh".
std::string_view source_extension(SkillLanguage language);

// spec.json, written once at creation. Members in declaration order are the file's key order.
struct SkillSpec {
  std::string id;
  std::string name;
  std::string description;
  std::string problemStatement;
  SkillLanguage language = SkillLanguage::python;
  nlohmann::json inputSchema;   // any value, null included
  nlohmann::json outputSchema;  // any value, null included
  std::vector<std::string> tags;
  std::uint64_t createdAt = 0;  // Unix seconds
  SkillCreator createdBy = SkillCreator::agent;
};

// state.json, rewritten whole by every change.
struct SkillState {
  std::string id;  // the skill directory the state is written into
  SkillStatus status = SkillStatus::generated;
  std::optional<std::string> sourcePath;  // file name inside the skill directory
  std::optional<bool> smokePassed;
  std::optional<std::string> smokeError;
  std::uint32_t runCount = 0;
  std::uint32_t successCount = 0;
  std::optional<std::uint64_t> lastRunAt;
  bool shareWithCommunity = false;
  std::optional<std::uint64_t> submittedAt;
  std::uint64_t updatedAt = 0;
};

// One authored skill as handed to the pages.
struct SkillRecord {
  SkillSpec spec;
  SkillState state;
  std::optional<std::string> sourcePreview;
};
using SkillView = SkillRecord;

// The readers: unknown keys are ignored; a repeated key, a wrong type, an integer outside its
// width or an unknown enumeration text is refused, as is a missing required field (the first in
// declaration order is named). A missing `tags` reads as []; the two schemas must be present.
// Errors are kind "parse" with the reader's text.
Result<SkillSpec> read_skill_spec(const nlohmann::json& value);
Result<SkillState> read_skill_state(const nlohmann::json& value);
Result<SkillSpec> parse_skill_spec(std::string_view text);
Result<SkillState> parse_skill_state(std::string_view text);

// The JSON forms, members in declaration order, every field written (null for none).
nlohmann::ordered_json spec_json(const SkillSpec& spec);
nlohmann::ordered_json state_json(const SkillState& state);
nlohmann::ordered_json record_json(const SkillRecord& record);

// The first 600 Unicode scalar values of a UTF-8 text, then "\n…" when there were more.
std::string skill_source_preview(std::string_view text);

// `~/.orrivel-studio/skills`, created (0700, with its missing parents) on every call.
Result<std::filesystem::path> skills_dir();

// The one lock of the authored skill store: held by every creation, state write and deletion, and
// by each change of a state from its load to its write, so that two changes of one skill never
// overwrite each other. Readers never take it.
std::mutex& skill_store_lock();
inline std::mutex& authored_skills_lock() { return skill_store_lock(); }

// skills/<id> once the id is one plain path component (not empty, ".", "..", no "/", "\" or
// NUL); otherwise invalid and nothing is touched.
Result<std::filesystem::path> authored_skill_dir(const std::filesystem::path& skills, std::string_view id);

// One skill, read without the lock. The preview is null when the state names no source or the
// source cannot be read as UTF-8 (or its name is not a plain file name); it never fails the load.
Result<SkillRecord> load_authored_skill(const std::filesystem::path& skills, std::string_view id);

// Every loadable authored skill, newest `createdAt` first, ties in directory order; entries that
// are not directories or do not load are left out silently. A missing skills directory is [].
Result<std::vector<SkillRecord>> list_authored_skills(const std::filesystem::path& skills);

// Sets `updatedAt` to now (kept in `state`) and replaces skills/<state.id>/state.json through
// state.tmp, under the lock. The skill directory must exist. A state whose `id` is not one plain
// path component is refused (invalid) and nothing is written.
Status write_skill_state(const std::filesystem::path& skills, SkillState& state);

// The whole source text named by state.json, which must be UTF-8; spec.json is not read.
Result<std::string> read_skill_source(const std::filesystem::path& skills, std::string_view id);

// A skill candidate offered to the maker's skill-submission service (skills_propose_candidate,
// and the adaptation miner's derived skills). Other keys of the page's object are ignored.
struct ProposeCandidateArgs {
  std::string kind{};
  std::string name{};
  std::string description{};
  std::string content{};
  std::optional<std::vector<std::string>> allowedTools{};  // absent or null: none
  std::optional<std::string> ingestUrl{};                  // absent or null: the default endpoint
};
// The command layer's record of it, and the record from the decoded object.
const commands::RecordSpec& propose_candidate_args_record();
ProposeCandidateArgs propose_candidate_args_from(const nlohmann::json& decoded);

// The app commands: skills_create, skills_list, skills_get, skills_get_source, skills_delete,
// skills_set_share, skills_record_smoke, skills_submit_to_community. None is called by a page.
void register_skill_authoring_commands(commands::CommandRegistry& registry);

struct SubmissionReceipt {
  std::string skill_id;
  std::uint64_t submitted_at = 0;
};

// Sends the skill's spec and source to the community skill service through curl (found on PATH,
// the body on its standard input, the endpoint taken literally, 20 s) once the owner opted the
// skill in and its smoke test passed; on success marks it submitted. Any HTTP status of 400 or
// more is a failure. The state is re-read under the lock after the exchange and only status,
// submittedAt and updatedAt change, so a concurrent change of the flags is kept. A failure leaves state.json untouched.
Result<SubmissionReceipt> submit_to_community(std::string_view skill_id);

// The endpoint of community submissions: ORRIVEL_SKILL_SUBMISSION_ENDPOINT when set (even to an
// empty text), read at every call.
inline constexpr std::string_view kSubmissionEndpointVariable = "ORRIVEL_SKILL_SUBMISSION_ENDPOINT";
inline constexpr std::string_view kSubmissionPath = "/api/orrivel/skill-submissions";

}  // namespace orrivel::skill_authoring
