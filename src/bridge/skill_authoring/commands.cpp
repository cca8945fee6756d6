// The app commands on authored skills.
#include <system_error>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/skill_authoring.h"
#include "bridge/skill_authoring/internal.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::skill_authoring {

namespace {

namespace stdfs = std::filesystem;
using commands::Answer;
using Json = nlohmann::json;

// The spec as the caller gave it, completed: the new id always, the creation time and creator
// only where the caller left them out (a null is kept, and then refused by the reader).
Result<SkillSpec> completed_spec(Json spec, const std::string& id) {
  // Only an object is completed. Any other value goes to the reader untouched, because assigning
  // by key would turn a null into an object and would throw on an array or a string.
  if (spec.is_object()) {
    // Replaces an id the caller supplied, so the caller cannot choose the directory name, and
    // gives the reader the id field it requires.
    spec["id"] = id;
    if (!spec.contains("createdAt")) spec["createdAt"] = now_secs();
    if (!spec.contains("createdBy")) spec["createdBy"] = "agent";
  }
  auto read = read_skill_spec(spec);
  if (!read) return fail(parse_error("invalid spec: " + read.error().message));
  read->id = id;
  return read;
}

// Each text is judged after trimming, so a name of three spaces counts as missing, but the spec
// and source keep their outer whitespace when stored. The first blank one, in the order name,
// description, source, decides the error.
Status check_texts(const SkillSpec& spec, std::string_view source) {
  if (text::trim(spec.name).empty()) return fail(invalid_error("name required"));
  if (text::trim(spec.description).empty()) return fail(invalid_error("description required"));
  if (text::trim(source).empty()) return fail(invalid_error("source required"));
  return {};
}

// The skill's directory and its three files, in the order a reader may meet them: the state
// last, so a skill is listed only once it is whole.
Status write_new_skill(const stdfs::path& dir, const SkillSpec& spec, std::string_view source,
                       const SkillState& state) {
  if (std::error_code ec = fs::ensure_private_dir(dir))
    return fail(io_error("mkdir " + dir.string() + ": " + ec.message()));
  TRY(fs::write_file_atomic(dir / "spec.json", json::dump_pretty(spec_json(spec))));
  // Dereferenced without a test: the caller must have set `sourcePath`, as create_skill does. An
  // early return from this step or the one before it leaves no state.json behind.
  TRY(fs::write_file_atomic(dir / *state.sourcePath, source));
  return fs::write_file_atomic(dir / "state.json", json::dump_pretty(state_json(state)));
}

// Everything that can be refused is checked before the skills directory is touched, so a bad spec
// or blank source leaves nothing on disk. The smoke result stays unset and sharing stays off in
// the new state, so a new skill cannot be submitted until both have been recorded through their
// own commands.
Result<SkillView> create_skill(const Json& spec_arg, const std::string& source) {
  const std::string id = "sk_" + random_hex(6);
  SkillSpec spec = TRY(completed_spec(spec_arg, id));
  TRY(check_texts(spec, source));
  stdfs::path skills = TRY(skills_dir());
  SkillState state;
  state.id = id;
  state.status = SkillStatus::generated;
  // A bare file name relative to the skill's directory; a python skill gets "source.py".
  state.sourcePath = "source." + std::string(source_extension(spec.language));
  state.updatedAt = now_secs();
  {
    // The lock covers only the file writes; the id, spec and state are prepared before it and need
    // no protection.
    StoreLock lock(skill_store_lock());
    TRY(write_new_skill(skills / id, spec, source, state));
  }
  return SkillView{std::move(spec), std::move(state), skill_source_preview(source)};
}

// A change of one skill's state, from its load to its write under the lock, so that two changes
// never overwrite each other.
template <class Change>
Result<SkillState> change_state(std::string_view id, Change change) {
  stdfs::path skills = TRY(skills_dir());
  // Taken before the load, so the state handed to `change` is the latest one written. An unknown
  // id fails at the load, and then `change` is never run.
  StoreLock lock(skill_store_lock());
  SkillRecord record = TRY(load_authored_skill(skills, id));
  change(record.state);
  // The variant that is handed the lock already held. write_skill_state takes the same mutex
  // itself, and a std::mutex must not be locked twice by one thread.
  TRY(write_skill_state_locked(skills, record.state, lock));
  return std::move(record.state);
}

// Answers true when an entry was removed and false when there was no skill directory to remove; an
// error means a refused id or a failed removal. The id is checked by authored_skill_dir before
// anything is deleted, so ".." never reaches the removal.
Result<bool> delete_skill(std::string_view id) {
  stdfs::path skills = TRY(skills_dir());
  StoreLock lock(skill_store_lock());
  stdfs::path dir = TRY(authored_skill_dir(skills, id));
  std::error_code ec;
  // Looks at the entry itself rather than at a link's target. A missing entry yields a status that
  // is neither link nor directory, so it falls through to the false answer below.
  stdfs::file_status link = stdfs::symlink_status(dir, ec);
  if (stdfs::is_symlink(link)) {
    // A link is removed as a link: following it would empty a directory outside the store.
    if (!stdfs::is_directory(dir, ec)) return false;
    // `remove` also returns false when the link is already gone, with no error set; only a real
    // error code counts as failure.
    if (!stdfs::remove(dir, ec) && ec) return fail(io_error("rm -rf: " + ec.message()));
    return true;
  }
  if (!stdfs::is_directory(link)) return false;
  // Links found inside the directory are deleted as links, and their targets are left alone.
  stdfs::remove_all(dir, ec);
  if (ec) return fail(io_error("rm -rf: " + ec.message()));
  return true;
}

// Does not test that the key exists, and reading a missing key from a const object is undefined.
// Use it only in commands whose record declares `skill_id` as a required string.
std::string skill_id_of(const Json& args) { return args["args"]["skill_id"].get<std::string>(); }

}  // namespace

const commands::RecordSpec& propose_candidate_args_record() {
  using commands::ArgType;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The key names must match those read in propose_candidate_args_from.
  static const commands::RecordSpec record{"ProposeCandidateArgs",
                                           {{"kind", ArgType::string},
                                            {"name", ArgType::string},
                                            {"description", ArgType::string},
                                            {"content", ArgType::string},
                                            {"allowedTools", ArgType::string_array, true},
                                            {"ingestUrl", ArgType::string, true}}};
  return record;
}

ProposeCandidateArgs propose_candidate_args_from(const Json& decoded) {
  ProposeCandidateArgs args;
  args.kind = decoded["kind"].get<std::string>();
  args.name = decoded["name"].get<std::string>();
  args.description = decoded["description"].get<std::string>();
  args.content = decoded["content"].get<std::string>();
  // Absent and null both leave the field unset, while an empty array sets it to an empty list, so
  // the two cases stay distinguishable.
  if (auto it = decoded.find("allowedTools"); it != decoded.end() && it->is_array())
    args.allowedTools = it->get<std::vector<std::string>>();
  if (auto it = decoded.find("ingestUrl"); it != decoded.end() && it->is_string()) args.ingestUrl = it->get<std::string>();
  return args;
}

void register_skill_authoring_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  using commands::CommandContext;
  // These records are static because the registrations below pass their addresses. `spec` is
  // declared as any value, which leaves judging its shape to read_skill_spec.
  static const commands::RecordSpec kCreateArgs{"CreateSkillArgs",
                                                {{"spec", ArgType::any}, {"source", ArgType::string}}};
  static const commands::RecordSpec kSkillIdArgs{"SkillIdArgs", {{"skill_id", ArgType::string}}};
  static const commands::RecordSpec kShareArgs{"ShareArgs",
                                               {{"skill_id", ArgType::string}, {"share", ArgType::boolean}}};
  static const commands::RecordSpec kRecordSmokeArgs{
      "RecordSmokeArgs",
      {{"skill_id", ArgType::string}, {"passed", ArgType::boolean}, {"error", ArgType::string, true}}};

  registry.add({"skills_create",
                {{"args", ArgType::record, false, &kCreateArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  const Json& record = args["args"];
                  // A missing spec is passed on as null, so it ends in the same "invalid spec: "
                  // error as a malformed one.
                  Json spec = record.contains("spec") ? record["spec"] : Json(nullptr);
                  return record_json(TRY(create_skill(spec, record["source"].get<std::string>())));
                }});
  registry.add({"skills_list", {}, [](const Json&, const CommandContext&) -> Result<Answer> {
                  stdfs::path skills = TRY(skills_dir());
                  // Starts as an array so that an empty store answers [] and not null.
                  Answer out = Answer::array();
                  for (const SkillRecord& record : TRY(list_authored_skills(skills))) out.push_back(record_json(record));
                  return out;
                }});
  registry.add({"skills_get",
                {{"args", ArgType::record, false, &kSkillIdArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  stdfs::path skills = TRY(skills_dir());
                  return record_json(TRY(load_authored_skill(skills, skill_id_of(args))));
                }});
  registry.add({"skills_get_source",
                {{"args", ArgType::record, false, &kSkillIdArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  stdfs::path skills = TRY(skills_dir());
                  return Answer(TRY(read_skill_source(skills, skill_id_of(args))));
                }});
  registry.add({"skills_delete",
                {{"args", ArgType::record, false, &kSkillIdArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  // Deleting a skill that does not exist is a normal answer of false, not an
                  // error.
                  return Answer(TRY(delete_skill(skill_id_of(args))));
                }});
  registry.add({"skills_set_share",
                {{"args", ArgType::record, false, &kShareArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  bool share = args["args"]["share"].get<bool>();
                  // Only the flag and the write time change; withdrawing the opt-in leaves the
                  // status and `submittedAt` as they were.
                  SkillState state =
                      TRY(change_state(skill_id_of(args), [&](SkillState& s) { s.shareWithCommunity = share; }));
                  return state_json(state);
                }});
  registry.add({"skills_record_smoke",
                {{"args", ArgType::record, false, &kRecordSmokeArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  const Json& record = args["args"];
                  bool passed = record["passed"].get<bool>();
                  std::optional<std::string> error;
                  if (record.contains("error") && record["error"].is_string()) error = record["error"].get<std::string>();
                  // The error is overwritten even when none was given. After a failure recorded
                  // with "x", a call with passed true and no error leaves `smokePassed` true,
                  // `smokeError` empty and the status ready.
                  TRY(change_state(skill_id_of(args), [&](SkillState& s) {
                    s.smokePassed = passed;
                    s.smokeError = error;
                    s.status = passed ? SkillStatus::ready : SkillStatus::failed;
                  }));
                  // True means the result was stored, also when the smoke test itself failed.
                  return Answer(true);
                }});
  registry.add({"skills_submit_to_community",
                {{"args", ArgType::record, false, &kSkillIdArgs}},
                [](const Json& args, const CommandContext&) -> Result<Answer> {
                  std::string id = skill_id_of(args);
                  // Called without the store lock, since submit_to_community takes it itself once
                  // the exchange is over; holding it here would lock the mutex twice.
                  SubmissionReceipt receipt = TRY(submit_to_community(id));
                  Answer out = Answer::object();
                  out["skill_id"] = receipt.skill_id;
                  out["submitted_at"] = receipt.submitted_at;
                  return out;
                }});
}

}  // namespace orrivel::skill_authoring
