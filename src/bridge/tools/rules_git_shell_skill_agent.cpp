/*
 * Holds the argument rules for the shell, git, skill, authored-tool and agent tools in one
 * constant table. Rows take one of three shapes: tools without arguments carry no field list, git
 * tools carry a function that tries to read the arguments as a typed request, and the others point
 * at a list of field rules. Two predicates cover string formats that length limits cannot express,
 * the file extension and the agent name. Everything is fixed at compile time and reached through
 * one span.
 */
#include <algorithm>
#include <limits>
#include <string_view>

#include "bridge/git_tools/requests.h"
#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// Passed as a maximum where a list or string has no limit of its own, since no 64-bit count can
// exceed it.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The git tools' arguments are judged by their request readers alone: the engine has already
// removed userConfirmed, and the readers' own error texts are dropped here.
bool git_status_request(const json& args) { return git_tools::deserialize_git_status_request(args).has_value(); }
// As with the other git predicates, only the success of the reading counts; the request it
// produces is thrown away at once.
bool git_diff_request(const json& args) { return git_tools::deserialize_git_diff_request(args).has_value(); }
bool git_init_request(const json& args) { return git_tools::deserialize_git_init_request(args).has_value(); }
bool git_commit_request(const json& args) { return git_tools::deserialize_git_commit_request(args).has_value(); }
bool routine_push_request(const json& args) { return git_tools::deserialize_routine_push_request(args).has_value(); }
// Pushes and history rewrites have separate readers, so git.push is never judged by this one. A
// change to what a rewrite may contain belongs in the reader, not in the table below.
bool destructive_git_request(const json& args) {
  return git_tools::deserialize_destructive_git_request(args).has_value();
}

// Explicit ranges keep the answer independent of the locale, and a negative char is harmless here,
// whereas std::isalnum must not be given one.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 8 characters, each a lower-case ASCII letter or a digit.
bool is_extension(const json& value) {
  // get_ptr yields null when the value is not a JSON string, so a number or null ends as a plain
  // refusal instead of the exception get would throw.
  const auto* s = value.get_ptr<const json::string_t*>();
  // The null test has to come first, as the other two tests dereference the pointer.
  if (s == nullptr || s->empty() || s->size() > 8) return false;
  // "md" and "7z" pass; "MD" fails on its case, and ".md" and "tar.gz" fail on the dot, so the
  // extension is given without one.
  return std::all_of(s->begin(), s->end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// 1 to 64 bytes; the first an ASCII letter or digit, the others also "_" or "-".
bool is_persona_name(const json& value) {
  const auto* s = value.get_ptr<const json::string_t*>();
  // front() may only be called once the string is known to be non-empty, so the order of these
  // tests matters.
  if (s == nullptr || s->empty() || s->size() > 64 || !ascii_alnum(s->front())) return false;
  // The first character has been checked already. For a name of one character the range is empty
  // and all_of returns true: "a" and "a-" pass, "-a" does not.
  return std::all_of(s->begin() + 1, s->end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Strings handed to a program's argv or environment cannot carry NUL, so it is refused here;
// their length is not bounded.
constexpr ValueRule kArgvString{.form = ValueForm::string, .no_nul = true};
constexpr ValueRule kAnyString = form::free_text(kUnbounded);
// Zero is allowed as a length because an empty argument is a meaningful one. With at most 128
// arguments in tools.authored.run, their text can reach 128 * 16384 = 2097152 bytes.
constexpr ValueRule kAuthoredArg = form::bytes(0, 16384);
constexpr ValueRule kToolName = form::byte_string(64);
constexpr std::string_view kOrigins[] = {"local", "imported"};

// Only command is required, and it alone carries not_blank, so a command of nothing but spaces is
// refused. timeoutMs runs from 1000 to 7200000, one second to two hours in milliseconds. The
// number of args and of allowedHosts is not limited.
constexpr FieldRule kShellRunFields[] = {
    {.key = "cwd", .value = {.form = ValueForm::string, .max = 4096, .measure = Measure::bytes, .no_nul = true}},
    {.key = "args", .value = form::array_of(0, kUnbounded, &kArgvString)},
    {.key = "stdin", .value = kAnyString},
    {.key = "command",
     .required = true,
     .value = {.form = ValueForm::string, .max = 65536, .measure = Measure::bytes, .not_blank = true, .no_nul = true}},
    {.key = "timeoutMs", .value = form::integer(1000, 7200000)},
    {.key = "loginShell", .value = form::boolean()},
    {.key = "allowNetwork", .value = form::boolean()},
    {.key = "allowedHosts", .value = form::array_of(0, kUnbounded, &kAnyString)},
    {.key = "applyChanges", .value = form::boolean()},
    kUserConfirmedField,
};
constexpr FieldRule kSkillSaveFields[] = {
    {.key = "name", .required = true, .value = form::text(64)},
    {.key = "content", .required = true, .value = form::byte_string(32768)},
    {.key = "description", .value = form::free_text(300)},
};
constexpr FieldRule kSkillRemoveFields[] = {{.key = "name", .required = true, .value = form::text(64)}};
// Unlike skills.save, this list makes description required, and it adds an extension and the
// confirmation field.
constexpr FieldRule kAuthoredSaveFields[] = {
    {.key = "name", .required = true, .value = form::text(64)},
    {.key = "content", .required = true, .value = form::byte_string(1048576)},
    {.key = "extension", .required = true, .value = form::custom(is_extension)},
    {.key = "description", .required = true, .value = form::text(500)},
    kUserConfirmedField,
};
constexpr FieldRule kAuthoredReviewFields[] = {{.key = "name", .required = true, .value = form::text_bytes(128)}};
constexpr FieldRule kAuthoredRunFields[] = {
    {.key = "name", .required = true, .value = form::text_bytes(128)},
    {.key = "args", .value = form::array_of(0, 128, &kAuthoredArg)},
    kUserConfirmedField,
};
// origin may be left out; if given, it must be one of the two words in kOrigins.
constexpr FieldRule kAuthoredApproveFields[] = {
    {.key = "name", .required = true, .value = form::text_bytes(128)},
    {.key = "origin", .value = form::one_of(kOrigins)},
};
// The name is held to a length here, not to the alphabet of is_persona_name, which applies when an
// agent is saved.
constexpr FieldRule kAgentRunFields[] = {
    {.key = "name", .required = true, .value = form::text(64)},
    {.key = "request", .required = true, .value = form::text_bytes(8000)},
    kUserConfirmedField,
};
// Entries of allowedTools are held only as short strings and are not compared with any table of
// tools, so the name of a tool that does not exist passes. An empty list passes too.
constexpr FieldRule kAgentSaveFields[] = {
    {.key = "name", .required = true, .value = form::custom(is_persona_name)},
    {.key = "content", .required = true, .value = form::text_bytes(32768)},
    {.key = "purposeTag", .value = form::bytes(0, 120)},
    {.key = "allowedTools", .value = form::array_of(0, 64, &kToolName)},
};

// The member that goes with a row depends on its key_rule: typed_request rows need the function,
// no_keys rows need nothing further, and the remaining ones need fields.
constexpr ToolRule kRules[] = {
    {.tool = "shell.run", .key_rule = KeyRule::within_set, .fields = kShellRunFields},
    {.tool = "git.status", .key_rule = KeyRule::typed_request, .typed_request = git_status_request},
    {.tool = "git.diff", .key_rule = KeyRule::typed_request, .typed_request = git_diff_request},
    {.tool = "git.init", .key_rule = KeyRule::typed_request, .typed_request = git_init_request},
    {.tool = "git.commit", .key_rule = KeyRule::typed_request, .typed_request = git_commit_request},
    {.tool = "git.push", .key_rule = KeyRule::typed_request, .typed_request = routine_push_request},
    {.tool = "git.rewrite", .key_rule = KeyRule::typed_request, .typed_request = destructive_git_request},
    {.tool = "skills.list", .key_rule = KeyRule::no_keys},
    {.tool = "skills.save", .key_rule = KeyRule::within_set, .fields = kSkillSaveFields},
    {.tool = "skills.remove", .key_rule = KeyRule::only_named, .fields = kSkillRemoveFields},
    {.tool = "tools.authored.list", .key_rule = KeyRule::no_keys},
    {.tool = "tools.authored.save", .key_rule = KeyRule::within_set, .fields = kAuthoredSaveFields},
    {.tool = "tools.authored.review", .key_rule = KeyRule::within_set, .fields = kAuthoredReviewFields},
    {.tool = "tools.authored.run", .key_rule = KeyRule::within_set, .fields = kAuthoredRunFields},
    {.tool = "tools.authored.approve", .key_rule = KeyRule::within_set, .fields = kAuthoredApproveFields},
    {.tool = "agents.run", .key_rule = KeyRule::within_set, .fields = kAgentRunFields},
    {.tool = "agents.list", .key_rule = KeyRule::no_keys},
    {.tool = "agents.save", .key_rule = KeyRule::within_set, .fields = kAgentSaveFields},
};

}  // namespace

// Callers get a view of static data, so there is nothing to free and no order of initialization to
// respect.
std::span<const ToolRule> git_shell_skill_agent_rules() { return kRules; }

}  // namespace orrivel::tools
