// The two records of an authored skill, their readers and their JSON forms.
#include <array>
#include <utility>

#include "bridge/json_strict.h"
#include "bridge/skill_authoring.h"
#include "bridge/text.h"

namespace orrivel::skill_authoring {
namespace {

using Json = nlohmann::json;
namespace sj = orrivel::json;
using nlohmann::ordered_json;

// These texts are both what the writers store and what the readers accept, compared byte for byte,
// so renaming one makes files already on disk unreadable. The readers below repeat the names of
// each table in the list used for the error text; the two must be changed together.
constexpr std::array<std::pair<SkillLanguage, std::string_view>, 3> kLanguages{{
    {SkillLanguage::type_script, "type_script"},
    {SkillLanguage::python, "python"},
    {SkillLanguage::bash, "bash"},
}};
constexpr std::array<std::pair<SkillCreator, std::string_view>, 3> kCreators{{
    {SkillCreator::agent, "agent"},
    {SkillCreator::user, "user"},
    {SkillCreator::bundled_template, "bundled_template"},
}};
// A status without a row here would be written as an empty text by name_of, and read_variant would
// then refuse the file at the next load.
constexpr std::array<std::pair<SkillStatus, std::string_view>, 6> kStatuses{{
    {SkillStatus::drafted, "drafted"},
    {SkillStatus::generated, "generated"},
    {SkillStatus::ready, "ready"},
    {SkillStatus::failed, "failed"},
    {SkillStatus::disabled, "disabled"},
    {SkillStatus::submitted, "submitted"},
}};

// Linear search by value. The views point at string literals in the tables, so a result stays
// valid for the whole run.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return {};
}

// The match is made against the table alone; `names` only fills the message that tells which texts
// were expected.
template <class E, std::size_t N>
Result<E> read_variant(const Json& value, const std::array<std::pair<E, std::string_view>, N>& table,
                       std::initializer_list<std::string_view> names) {
  // The type check has to come first, because get_ref throws when the value does not hold a
  // string.
  if (!value.is_string()) return fail(sj::invalid_type_error(value, "variant identifier"));
  const std::string& text = value.get_ref<const std::string&>();
  for (const auto& [v, name] : table)
    if (name == text) return v;
  return fail(sj::unknown_variant_error(text, names));
}

// A required enumeration member.
template <class E, std::size_t N>
Result<E> read_enum_field(const Json& object, std::string_view key,
                          const std::array<std::pair<E, std::string_view>, N>& table,
                          std::initializer_list<std::string_view> names) {
  // Absence is an error at once here, so the record readers test for the key before calling and
  // leave missing keys to first_missing.
  const Json* member = sj::find_field(object, key);
  if (!member) return fail(sj::missing_field_error(key));
  return read_variant(*member, table, names);
}

// Only the value part of the optional field is kept. The fields read this way are not in the lists
// given to first_missing, so their absence is not reported there.
template <class T>
Result<std::optional<T>> read_nullable(const Json& object, std::string_view key) {
  auto field = TRY(sj::read_optional_field<T>(object, key));
  return std::move(field.value);
}

// The reader reports a wrong value before a missing field, as a derived reader that sees the
// whole object first would: the values present are checked in declaration order, then the first
// absent required field is named.
Status first_missing(const Json& object, std::initializer_list<std::string_view> required) {
  for (std::string_view key : required)
    if (!sj::find_field(object, key)) return fail(sj::missing_field_error(key));
  return {};
}

// For a required field the fallback is only a placeholder: first_missing later turns the absence
// into an error. It survives in a finished record only for a key left out of that list, such as
// `tags`.
template <class T>
Result<T> present_or_default(const Json& object, std::string_view key, T fallback,
                             Result<T> (*reader)(const Json&, std::string_view)) {
  if (!sj::find_field(object, key)) return fallback;
  return reader(object, key);
}

Status require_object(const Json& value, std::string_view record) {
  if (!value.is_object()) return fail(sj::invalid_type_error(value, "struct " + std::string(record)));
  return {};
}

// Converts through text. The source type keeps its members sorted, so an object given as
// {"b":1,"a":2} comes out with "a" first; the order in which the keys were once typed is already
// gone by this point.
ordered_json ordered(const Json& value) { return ordered_json::parse(value.dump()); }

// An empty optional becomes an explicit null, so the key is still written.
template <class T>
ordered_json nullable(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

std::string_view language_name(SkillLanguage language) { return name_of(kLanguages, language); }
std::string_view creator_name(SkillCreator creator) { return name_of(kCreators, creator); }
std::string_view status_name(SkillStatus status) { return name_of(kStatuses, status); }

// The switch has no default branch, which lets a compiler warn when a language is added without an
// extension. The last return is reached only by a value outside the enumerators.
std::string_view source_extension(SkillLanguage language) {
  switch (language) {
    case SkillLanguage::python: return "py";
    case SkillLanguage::type_script: return "ts";
    case SkillLanguage::bash: return "sh";
  }
  return "txt";
}

// Works in two passes over the same object. {"id":"a","name":5} fails on the type of `name`,
// although `description` is missing too; {"id":"a","name":"b"} passes every type check and then
// fails on the missing `description`.
Result<SkillSpec> read_skill_spec(const Json& value) {
  TRY(require_object(value, "SkillSpec"));
  SkillSpec spec;
  // Declaration order, so the first faulty value is the one named; absent ones are named after.
  auto text_field = [&](std::string_view key) -> Result<std::string> {
    // The template arguments are spelled out because the address of a function template is passed,
    // and there is no call from which they could be deduced.
    return present_or_default<std::string>(value, key, {}, &sj::read_field<std::string, Json>);
  };
  spec.id = TRY(text_field("id"));
  spec.name = TRY(text_field("name"));
  spec.description = TRY(text_field("description"));
  spec.problemStatement = TRY(text_field("problemStatement"));
  // The key is tested first, since read_enum_field would otherwise name a missing language before
  // later values had been checked.
  if (sj::find_field(value, "language"))
    spec.language = TRY(read_enum_field(value, "language", kLanguages, {"type_script", "python", "bash"}));
  // Both schemas are copied as they are: nothing here checks that they are objects or valid
  // schemas.
  if (const Json* schema = sj::find_field(value, "inputSchema")) spec.inputSchema = *schema;
  if (const Json* schema = sj::find_field(value, "outputSchema")) spec.outputSchema = *schema;
  spec.tags = TRY(present_or_default<std::vector<std::string>>(value, "tags", {},
                                                               &sj::read_field<std::vector<std::string>, Json>));
  spec.createdAt = TRY(present_or_default<std::uint64_t>(value, "createdAt", 0, &sj::read_field<std::uint64_t, Json>));
  if (sj::find_field(value, "createdBy"))
    spec.createdBy = TRY(read_enum_field(value, "createdBy", kCreators, {"agent", "user", "bundled_template"}));
  // `tags` is deliberately not in the list, so a spec without it loads with no tags. A new
  // required field must be added here, or its placeholder would pass as a real value.
  TRY(first_missing(value, {"id", "name", "description", "problemStatement", "language", "inputSchema",
                            "outputSchema", "createdAt", "createdBy"}));
  return spec;
}

// Same two passes as read_skill_spec, with five fields that may be empty.
Result<SkillState> read_skill_state(const Json& value) {
  TRY(require_object(value, "SkillState"));
  SkillState state;
  // Declaration order, so the first faulty value is the one named.
  state.id = TRY(present_or_default<std::string>(value, "id", {}, &sj::read_field<std::string, Json>));
  if (sj::find_field(value, "status"))
    state.status = TRY(read_enum_field(value, "status", kStatuses,
                                       {"drafted", "generated", "ready", "failed", "disabled", "submitted"}));
  state.sourcePath = TRY(read_nullable<std::string>(value, "sourcePath"));
  // Three states: passed, failed and no result yet. Submission asks for an explicit true, so an
  // empty value blocks it just as false does.
  state.smokePassed = TRY(read_nullable<bool>(value, "smokePassed"));
  state.smokeError = TRY(read_nullable<std::string>(value, "smokeError"));
  state.runCount = TRY(present_or_default<std::uint32_t>(value, "runCount", 0, &sj::read_field<std::uint32_t, Json>));
  state.successCount =
      TRY(present_or_default<std::uint32_t>(value, "successCount", 0, &sj::read_field<std::uint32_t, Json>));
  state.lastRunAt = TRY(read_nullable<std::uint64_t>(value, "lastRunAt"));
  state.shareWithCommunity =
      TRY(present_or_default<bool>(value, "shareWithCommunity", false, &sj::read_field<bool, Json>));
  state.submittedAt = TRY(read_nullable<std::uint64_t>(value, "submittedAt"));
  state.updatedAt =
      TRY(present_or_default<std::uint64_t>(value, "updatedAt", 0, &sj::read_field<std::uint64_t, Json>));
  // The five nullable fields are not listed, so only the other six can be named as missing.
  TRY(first_missing(value, {"id", "status", "runCount", "successCount", "shareWithCommunity", "updatedAt"}));
  return state;
}

// Faulty JSON and a wrong record shape leave through the same error, to which load_authored_skill
// adds its "parse spec: " prefix.
Result<SkillSpec> parse_skill_spec(std::string_view text) {
  Json value = TRY(sj::parse_strict(text));
  return read_skill_spec(value);
}

Result<SkillState> parse_skill_state(std::string_view text) {
  Json value = TRY(sj::parse_strict(text));
  return read_skill_state(value);
}

// The ordered type keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
ordered_json spec_json(const SkillSpec& spec) {
  ordered_json out = ordered_json::object();
  out["id"] = spec.id;
  out["name"] = spec.name;
  out["description"] = spec.description;
  out["problemStatement"] = spec.problemStatement;
  out["language"] = language_name(spec.language);
  out["inputSchema"] = ordered(spec.inputSchema);
  out["outputSchema"] = ordered(spec.outputSchema);
  out["tags"] = spec.tags;
  out["createdAt"] = spec.createdAt;
  out["createdBy"] = creator_name(spec.createdBy);
  return out;
}

// Writes all eleven keys, with null for empty values, so that a written state meets the required
// list of read_skill_state.
ordered_json state_json(const SkillState& state) {
  ordered_json out = ordered_json::object();
  out["id"] = state.id;
  out["status"] = status_name(state.status);
  out["sourcePath"] = nullable(state.sourcePath);
  out["smokePassed"] = nullable(state.smokePassed);
  out["smokeError"] = nullable(state.smokeError);
  out["runCount"] = state.runCount;
  out["successCount"] = state.successCount;
  out["lastRunAt"] = nullable(state.lastRunAt);
  out["shareWithCommunity"] = state.shareWithCommunity;
  out["submittedAt"] = nullable(state.submittedAt);
  out["updatedAt"] = state.updatedAt;
  return out;
}

ordered_json record_json(const SkillRecord& record) {
  ordered_json out = ordered_json::object();
  out["spec"] = spec_json(record.spec);
  out["state"] = state_json(record.state);
  // Null both when the state names no source and when the named source could not be read.
  out["sourcePreview"] = nullable(record.sourcePreview);
  return out;
}

std::string skill_source_preview(std::string_view text) {
  constexpr std::size_t kPreviewScalars = 600;
  std::string out(text::cut_scalars(text, kPreviewScalars));
  // The cut counts characters while this compares bytes, which is enough: a shorter result means
  // something was dropped. A text of 601 characters keeps 600 and gains a line feed and an
  // ellipsis; one of 600 is returned unchanged.
  if (out.size() < text.size()) out += "\n\u2026";
  return out;
}

}  // namespace orrivel::skill_authoring
