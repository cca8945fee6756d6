/*
 * Turns a tool name and its JSON arguments into one executor call, and afterwards judges what a
 * failed call may have changed. `execute` looks the name up in a static table; the route found
 * there reads its arguments through lenient readers that replace malformed members with defaults
 * instead of failing. Routes that act on a reviewed target take it from the facts or prepared
 * record attached to the call, so these must be captured before the route runs. When a route
 * fails, `classify_failure` depends on the exact error kinds and messages to tell a refusal from a
 * possible partial effect. The same routing object also supplies the dispatcher with preflights,
 * rollback, reference digests and output checks.
 */
#include "bridge/local_tool_broker/routing.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "bridge/attachments.h"
#include "bridge/authored_tools/runner.h"
#include "bridge/browser_automation.h"
#include "bridge/channels.h"
#include "bridge/clock.h"
#include "bridge/cursor.h"
#include "bridge/git_tools/push.h"
#include "bridge/git_tools/rewrite.h"
#include "bridge/git_tools/tools.h"
#include "bridge/git_tools/write_tools.h"
#include "bridge/image.h"
#include "bridge/jobs/tools.h"
#include "bridge/json_strict.h"
#include "bridge/keyboard.h"
#include "bridge/launcher.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_broker/approval_prompt.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/local_tool_broker/documents_tools.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "bridge/local_tool_broker/persona_runner.h"
#include "bridge/local_tool_broker/preflights.h"
#include "bridge/mcp.h"
#include "bridge/native_calendar.h"
#include "bridge/native_mail.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/security_rotation.h"
#include "bridge/self_check.h"
#include "bridge/self_healing/tools.h"
#include "bridge/shell/runner.h"
#include "bridge/teams_remote.h"
#include "bridge/telegram_remote.h"
#include "bridge/tools/host_queries.h"
#include "bridge/vault.h"
#include "bridge/web_fetch.h"

namespace orrivel::local_tool_broker {

using nlohmann::json;

// ---- Argument readers ----

namespace {

// The pointer refers into `args`, so it is valid only while that document lives unchanged. A key
// holding JSON null still yields a pointer; the type tests in the readers are what reject it.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Merges three cases into one empty string: member absent, member of another type, member really
// empty. Use `read_text_opt` where an executor must tell absence from emptiness.
std::string text_or_empty(const json& object, std::string_view key) { return read_text_opt(object, key).value_or(""); }

}  // namespace

// Nothing is coerced: the number 5 under `key` reads as absent, while an empty string counts as
// present.
std::optional<std::string> read_text_opt(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a JSON `true` sets the flag. The string "true" and the number 1 both read as false, so
// options such as `recursive` or `overwrite` cannot be switched on by a loosely typed value.
bool read_flag(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Accepts integers from 0 up to the full unsigned 64-bit range. A negative number, a fraction such
// as 3.5 or a numeric string gives no value, the same answer as an absent member.
std::optional<std::uint64_t> read_count_opt(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  // The unsigned test comes first because nlohmann's `is_number_integer` is true for unsigned
  // values too, and reading one above the signed maximum as `int64_t` would not keep its value.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number built from a signed C++ integer is stored as signed, so it needs its own
  // branch to be accepted.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The fallback covers malformed values as well as absence: with a fallback of 20, -5 and "7" both
// read as 20. An explicit 0 is a valid count and stays 0.
std::uint64_t read_count_or(const json& args, std::string_view key, std::uint64_t fallback) {
  return read_count_opt(args, key).value_or(fallback);
}

// Accepts integers and fractions alike. A missing or non-numeric member becomes 0.0, which the
// executor cannot tell from an explicit zero.
double read_coordinate(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Absence is decided here and the type is judged by `read_text_list`, so a member that is present
// but not an array gives an empty list, not an absent one.
std::optional<std::vector<std::string>> read_text_array_opt(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  return read_text_list(args, key);
}

// Elements that are not strings are dropped without an error, while order and duplicates are kept:
// ["a", 3, "b", "a"] becomes a, b, a.
std::vector<std::string> read_text_list(const json& args, std::string_view key) {
  std::vector<std::string> out;
  const json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& element : *v)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647 and -3000000000 becomes
// -2147483648. Fractions and other types read as 0, like an absent member.
std::int32_t read_clamped_i32(const json& args, std::string_view key) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  const json* v = member(args, key);
  if (!v) return 0;
  // Unsigned values are handled before the signed branch, since `is_number_integer` also matches
  // them and the signed read cannot hold their upper half.
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    // Above the signed 64-bit maximum the answer is 0, not the upper bound; saturation applies to
    // values up to that maximum.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(u, hi));
  }
  if (v->is_number_integer()) return static_cast<std::int32_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), lo, hi));
  return 0;
}

// An absent or non-object `modifiers` gives no value, while an empty object gives four false
// flags, so the caller can still see whether the member was supplied.
std::optional<ModifierFlags> read_modifier_flags(const json& args) {
  const json* v = member(args, "modifiers");
  if (!v || !v->is_object()) return std::nullopt;
  // Positional initialisation: the reads must follow the field order of `ModifierFlags`, because
  // four booleans in the wrong order would still compile.
  return ModifierFlags{read_flag(*v, "command"), read_flag(*v, "shift"), read_flag(*v, "option"),
                       read_flag(*v, "control")};
}

// Keeps the low 32 bits, so 4294967298 reads as 2. An absent, negative or non-integer ref reads as
// 0.
std::uint32_t read_ref(const json& args) {
  return static_cast<std::uint32_t>(read_count_opt(args, "ref").value_or(0) & 0xffffffffu);
}

// Accepts two shapes: an `edits` array, or a single edit written directly in the arguments. An
// empty array gives no edits at all, whereas an absent or non-array `edits` gives exactly one edit
// built from the top-level members.
std::vector<files::TextEdit> parse_file_edits(const json& args) {
  std::vector<files::TextEdit> edits;
  const json* list = member(args, "edits");
  if (list && list->is_array()) {
    // A malformed element is not skipped: it becomes an edit with empty texts, so the edits keep
    // the number and order of the array's elements.
    for (const auto& e : *list)
      edits.push_back({text_or_empty(e, "oldText"), text_or_empty(e, "newText"), read_flag(e, "replaceAll")});
  } else {
    edits.push_back({text_or_empty(args, "oldText"), text_or_empty(args, "newText"), read_flag(args, "replaceAll")});
  }
  return edits;
}

// Unlike `parse_file_edits`, there is no single-edit shape here: without an `edits` array the
// result is empty, even if `oldText` stands at the top level.
std::vector<documents::DocxEdit> parse_document_edits(const json& args) {
  std::vector<documents::DocxEdit> edits;
  const json* list = member(args, "edits");
  if (list && list->is_array())
    for (const auto& e : *list)
      edits.push_back({text_or_empty(e, "oldText"), text_or_empty(e, "newText"), read_flag(e, "replaceAll")});
  return edits;
}

// ---- The routes ----

namespace {

using Route = Result<json> (*)(const ExecutorCall&);

// Conditions admission rules out; reaching one is a fault of this host, never of the call.
std::unexpected<ErrorRecord> defect(const ExecutorCall& c, std::string_view what) {
  // For a write without its scope the message reads "files.write reached its executor without a
  // rollback scope". The kind is matched by text in `browser_refused_before_effect` and
  // `classify_failure`, so the strings must change together.
  return fail("routing_defect", c.envelope.toolName + " reached its executor without " + std::string(what));
}

// Lets executors with typed results share the JSON-returning `Route` signature. The error record
// passes through unchanged, because its kind and message are what the failure classification reads
// later.
template <class J>
Result<json> as_value(Result<J> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // A result that is already JSON is moved out instead of copied; another type needs a JSON
  // conversion that nlohmann can find for it.
  if constexpr (std::is_same_v<J, json>) return std::move(*r);
  else return json(*r);
}

const local_tool_host::HostPin& pin(const ExecutorCall& c) { return c.ctx.hostPin; }
const json& args(const ExecutorCall& c) { return c.args; }
std::string text(const ExecutorCall& c, std::string_view key) { return text_or_empty(c.args, key); }

// The surface the desktop preflight vetted; admission never lets a desktop input call through
// without one.
#define WITH_SURFACE(s)                                         \
  const auto* s = std::get_if<ExpectedSurface>(&c.prepared);    \
  if (!s) return defect(c, "its desktop preflight record")

// Gives null both when the call carries no facts and when they are of another kind. Each route
// decides what null means: a host defect, a refusal or the direct path.
template <class F>
const F* facts_of(const ExecutorCall& c) {
  return c.facts ? std::get_if<F>(&*c.facts) : nullptr;
}

// A text argument as a view into the call's arguments: the channel executors copy it themselves,
// once the host pin holds.
std::optional<std::string_view> text_view_opt(const ExecutorCall& c, std::string_view key) {
  const json* v = member(c.args, key);
  if (!v || !v->is_string()) return std::nullopt;
  // `get_ref` yields the string stored in the arguments. `get<std::string>` would make a
  // temporary, and the returned view would dangle. The view must not outlive the call's arguments.
  return std::string_view(v->get_ref<const std::string&>());
}
std::string_view text_view(const ExecutorCall& c, std::string_view key) { return text_view_opt(c, key).value_or(""); }

// The spec of channels.adapter.save: the member's value, or null when there is none.
const json& spec_or_null(const ExecutorCall& c) {
  // Static because the function returns a reference: a local null would be gone by the time the
  // caller reads it.
  static const json null_value;
  const json* v = member(c.args, "spec");
  return v ? *v : null_value;
}

// The scope and the contract's lifetime of the seven tools under a rollback contract.
struct Contract {
  // Tenant, device and turn together name the owner of the rollback data; they are taken from the
  // call's scope, not from its arguments.
  files::RollbackScope scope;
  std::chrono::nanoseconds ttl;
};
std::optional<Contract> contract(const ExecutorCall& c) {
  if (!c.rollbackScope) return std::nullopt;
  const auto& s = *c.rollbackScope;
  // The lifetime is the call's own time budget. The conversion from milliseconds to nanoseconds is
  // exact, so a budget of 30000 becomes 30 seconds.
  return Contract{{s.tenant_id, s.device_id, s.turn_id}, std::chrono::milliseconds(c.timeBudgetMs)};
}

// Expands to a `return`, so it belongs at the top of a route, before any effect. Lambdas that use
// it must spell out `-> Result<json>`, since the defect and the normal result are different types
// and the return type could not be deduced.
#define WITH_CONTRACT(k)                       \
  auto k = contract(c);                        \
  if (!k) return defect(c, "a rollback scope")

// Works from the raw arguments: the path as given, and `recursive` false unless it is a JSON
// `true`.
Result<json> delete_path_direct(const ExecutorCall& c) {
  return delete_path_direct_tool(pin(c), text(c, "path"), read_flag(args(c), "recursive"));
}

Result<json> delete_reviewed_or_direct(const ExecutorCall& c) {
  // With path facts the target is rebuilt from them and neither `path` nor `recursive` is read
  // again, so what gets deleted is what was reviewed.
  if (const auto* f = facts_of<PathTargetFacts>(c)) return as_value(files::files_delete_tool(pin(c), delete_target_from(*f)));
  return delete_path_direct(c);
}

// The checks run from facts to identity to host pin, and all of them must pass before the rotation
// call, which is the step that can start a journal.
Result<json> rotate_device_identity(const ExecutorCall& c) {
  const auto* f = facts_of<DeviceRotationFacts>(c);
  if (!f) return defect(c, "device rotation facts");
  const auto& a = c.ctx.authority;
  // The facts were captured before approval, so tenant, actor and device are compared again with
  // the authority of the current context. One differing value is enough to refuse.
  if (f->tenantId != a.tenant_id || f->principalId != a.actor_id || f->oldDeviceId != a.device_id)
    return fail("rotation_preflight_changed", "device rotation identity binding changed after exact-action approval");
  // The rotation call below is not given the host pin, unlike the other executors, so the pin has
  // to be verified here.
  TRY(local_tool_host::verify_host_pin(pin(c)));
  auto outcome = security_rotation::rotate_device_identity_tool(device_rotation_from(*f));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json(rotation_outcome_json(*outcome));
}

Result<json> browser_reviewed_action(const ExecutorCall& c) {
  const auto* f = facts_of<BrowserElementFacts>(c);
  // Missing facts and facts that do not describe a usable action target both end as an empty
  // target, and so as the same defect.
  auto target = f ? action_target_from(*f) : std::nullopt;
  if (!target) return defect(c, "browser element facts");
  // The text is passed as an optional, so an absent text stays distinct from an empty one. The
  // element to act on comes from the facts, not from a `ref` argument.
  return browser_automation::browser_material_action_tool(pin(c), *target, read_text_opt(args(c), "text"));
}

// jobs.status's limit: 20 when absent, 0 counts as 1, at most 20.
std::uint32_t jobs_status_limit(const json& a) {
  const std::uint64_t limit = read_count_or(a, "limit", 20);
  // The clamp runs on 64 bits before narrowing. The other way round, 4294967296 would first shrink
  // to 0 and then count as 1 instead of 20.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 1, 20));
}

// `goal` is the one text that falls back to empty; the other texts keep their absence. An absent
// `dependsOn` looks the same as an empty list.
jobs::JobCreateArgs job_create_args(const json& a) {
  return jobs::JobCreateArgs{
      .goal = text_or_empty(a, "goal"),
      .classification = read_text_opt(a, "classification"),
      .origin = read_text_opt(a, "origin"),
      .chatId = read_text_opt(a, "chatId"),
      .label = read_text_opt(a, "label"),
      .dependsOn = read_text_list(a, "dependsOn"),
      .parentTaskId = read_text_opt(a, "parentTaskId"),
  };
}

// The owner-authorized path exactly when the call carries an owner request, a standing
// authorization and the owner's words; the plain path otherwise.
Result<json> jobs_create_route(const ExecutorCall& c) {
  const auto& ctx = c.ctx;
  // One missing item of the three is enough for the plain path, which carries no owner authority
  // into the job.
  if (!(ctx.requestAuthorization && ctx.standingGrant && ctx.ownerSourceText))
    return jobs::jobs_create_tool(pin(c), job_create_args(args(c)));
  // When all three items are present but the validated grant is not, the call stops as a defect.
  // Falling back to the plain path would hide that the policy stage had not done its part.
  if (!c.ownerGrant) return defect(c, "the owner request grant its policy stage validated");
  // The use index is worked out from the earlier grant uses, this call's sequence number and the
  // grant's base sequence. The time is read here, at execution, not when the call was admitted.
  const jobs::OwnerAuthorizedCreate owner{
      .ctx = ctx,
      .ownerGrant = *c.ownerGrant,
      .ownerText = *ctx.ownerSourceText,
      .usesConsumed = request_use_index(ctx.priorGrantUses, c.envelope.sequence, ctx.grantSequenceBase),
      .nowMs = now_ms(),
  };
  return jobs::authorized_jobs_create_tool(pin(c), job_create_args(args(c)), owner);
}

// mail.list's count: the low 32 bits of a non-negative integer, else 20.
std::uint32_t mail_list_limit(const json& a) {
  // There is no upper clamp here: 0 stays 0, 500 stays 500, and -1 reads as 20 because a negative
  // number is not a count.
  return static_cast<std::uint32_t>(read_count_or(a, "limit", 20) & 0xffffffffu);
}

// calendar.list's count: at most 30; 0, absence and anything but a non-negative integer are 1.
std::uint32_t calendar_list_limit(const json& a) {
  // An absent limit starts at 1, not at the maximum: 100 becomes 30, while -4 falls back to 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(read_count_or(a, "limit", 1), 1, 30));
}

// The confirmation is the dispatcher's to give, never the call's: a send reaches its executor
// only once the dispatcher has let it through, and `userConfirmed` is not read.
native_mail::MailComposeArgs mail_compose_args(const json& a, bool send) {
  // A draft leaves the confirmation unset and a send sets it to true, so `send` must be true only
  // on the `mail.send` route. Absent `cc`, `bcc` and `account` stay absent instead of becoming
  // empty strings.
  return native_mail::MailComposeArgs{
      .to = text_or_empty(a, "to"),
      .subject = text_or_empty(a, "subject"),
      .body = text_or_empty(a, "body"),
      .cc = read_text_opt(a, "cc"),
      .bcc = read_text_opt(a, "bcc"),
      .account = read_text_opt(a, "account"),
      .user_confirmed_recipient = send ? std::optional<bool>(true) : std::nullopt,
  };
}

native_calendar::CalendarCreateArgs calendar_create_args(const json& a) {
  // Start and end are handed on as text without being parsed, so a missing one arrives as an empty
  // string.
  return native_calendar::CalendarCreateArgs{
      .title = text_or_empty(a, "title"),
      .start = text_or_empty(a, "start"),
      .end = text_or_empty(a, "end"),
      .calendarName = read_text_opt(a, "calendarName"),
      .location = read_text_opt(a, "location"),
      .notes = read_text_opt(a, "notes"),
  };
}

// Holds every tool this host can execute; `execute` and `routed_tool_names` both read it, so
// adding an entry makes a tool callable and listed at once.
const std::unordered_map<std::string_view, Route>& routes() {
  // Built once, on first use. The keys are views of string literals, which live as long as the
  // program; a key made from a temporary string would dangle. Routes are plain function pointers,
  // so the lambdas cannot capture anything, and a name entered twice would silently keep a single
  // route.
  static const std::unordered_map<std::string_view, Route> table{
      // ---- Runtime, time and programs ----
      {"runtime.restart",
       [](const ExecutorCall&) -> Result<json> {
         // The refusal needs nothing from the call, so not even the host pin is looked at.
         return fail("capability_denied", "read-only host cannot restart the gateway");
       }},
      {"time.now", [](const ExecutorCall& c) { return tools::time_now_tool(pin(c), args(c)); }},
      {"toolchains.list", [](const ExecutorCall& c) { return tools::toolchains_list_tool(pin(c), args(c)); }},
      {"security.rotateDeviceIdentity", rotate_device_identity},
      {"attachments.read", [](const ExecutorCall& c) { return as_value(attachments::attachments_read_tool(pin(c), text(c, "path"))); }},
      {"runtime.status", [](const ExecutorCall& c) { return runtime_status_tool(pin(c)); }},
      {"runtime.selfcheck", [](const ExecutorCall& c) { return self_check::exec_self_check(pin(c)); }},

      // ---- Jobs ----
      {"jobs.status",
       [](const ExecutorCall& c) {
         // An absent `jobId` is passed on as absent, not as an empty id.
         return jobs::jobs_status_tool(pin(c), read_text_opt(args(c), "jobId"), jobs_status_limit(args(c)));
       }},
      {"jobs.cancel", [](const ExecutorCall& c) { return jobs::jobs_cancel_tool(pin(c), text(c, "jobId")); }},
      {"jobs.create", jobs_create_route},

      // ---- Index search and screen ----
      {"librarian.search",
       [](const ExecutorCall& c) {
         const auto limit = static_cast<std::uint32_t>(read_count_or(args(c), "limit", 20) & 0xffffffffu);
         return librarian_search_tool(pin(c), text(c, "query"), limit);
       }},
      {"librarian.index",
       [](const ExecutorCall& c) {
         librarian::IndexOptions options;
         // An unset option tells the indexer that the call gave no usable number; no default is
         // chosen here.
         options.max_files = read_count_opt(args(c), "maxFiles");
         options.max_depth = read_count_opt(args(c), "maxDepth");
         // A `skipDirNames` of the wrong type arrives as an empty list, which is different from
         // leaving it out.
         options.skip_dir_names = read_text_array_opt(args(c), "skipDirNames");
         return librarian::librarian_index_tool(pin(c), text(c, "root"), options);
       }},
      {"librarian.embed",
       [](const ExecutorCall& c) {
         return librarian::librarian_embed_tool(pin(c), text(c, "root"), read_count_opt(args(c), "limit"));
       }},
      {"memory.read",
       [](const ExecutorCall& c) {
         return librarian::memory_read_tool(pin(c), text(c, "name"), read_count_opt(args(c), "maxChars"));
       }},
      {"memory.append",
       [](const ExecutorCall& c) {
         // The view passed below points into this local string, so the string must stay alive
         // until the executor returns.
         const std::optional<std::string> name = read_text_opt(args(c), "name");
         return librarian::memory_append_tool(pin(c), text(c, "text"),
                                              name ? std::optional<std::string_view>(*name) : std::nullopt);
       }},
      {"screen.capture", [](const ExecutorCall& c) { return screen_capture_file_tool(pin(c), text(c, "path")); }},

      // ---- Skills, authored tools and sub-agents ----
      {"skills.list", [](const ExecutorCall& c) { return skills_list_tool(pin(c)); }},
      {"tools.authored.list", [](const ExecutorCall& c) { return tools_authored_list_tool(pin(c)); }},
      {"agents.list", [](const ExecutorCall& c) { return agents_list_tool(pin(c)); }},
      {"skills.save",
       [](const ExecutorCall& c) {
         return self_healing::exec_skills_save(pin(c), text(c, "name"), text(c, "content"),
                                               read_text_opt(args(c), "description"));
       }},
      {"skills.remove", [](const ExecutorCall& c) { return self_healing::exec_self_healing_remove(pin(c), text(c, "name")); }},
      {"tools.authored.save",
       [](const ExecutorCall& c) {
         // Both `extension` and `description` are passed as plain text here, so leaving them out
         // equals giving empty strings; `skills.save` above keeps an absent description distinct.
         return self_healing::exec_tools_authored_save(pin(c), text(c, "name"), text(c, "content"),
                                                       text(c, "extension"), text(c, "description"));
       }},
      {"agents.save",
       [](const ExecutorCall& c) {
         return self_healing::exec_agents_save(pin(c), text(c, "name"), text(c, "content"),
                                               read_text_list(args(c), "allowedTools"),
                                               read_text_opt(args(c), "purposeTag"));
       }},
      {"tools.authored.review", [](const ExecutorCall& c) { return tools_authored_review_tool(pin(c), text(c, "name")); }},
      {"tools.authored.run",
       [](const ExecutorCall& c) {
         return authored_tools::exec_tools_authored_run(pin(c), text(c, "name"), read_text_list(args(c), "args"));
       }},
      // Requires `name`; `origin` is looked up and not used: the executor always refuses.
      {"tools.authored.approve", [](const ExecutorCall& c) { return tools_authored_approve_tool(pin(c)); }},
      {"agents.run",
       [](const ExecutorCall& c) {
         // The arguments are not read here. The runner receives the whole envelope, together with
         // a parent authorization derived from the same context and envelope.
         return agents_run_tool(pin(c), parent_authorization_for(c.ctx, c.envelope), c.envelope);
       }},

      // ---- Channels ----
      {"channels.catalog", [](const ExecutorCall& c) { return channels::channels_catalog_tool(pin(c)); }},
      {"channels.list", [](const ExecutorCall& c) { return channels::channels_list_tool(pin(c)); }},
      {"channels.connect",
       [](const ExecutorCall& c) {
         // The secret stays optional so that connecting without one differs from connecting with
         // an empty one.
         return channels::channels_connect_tool(pin(c), text_view(c, "channelId"), text_view_opt(c, "secret"));
       }},
      {"channels.pair", [](const ExecutorCall& c) { return channels::channels_pair_tool(pin(c), text_view(c, "channelId")); }},
      {"channels.send",
       [](const ExecutorCall& c) {
         return channels::channels_send_tool(pin(c), text_view(c, "channelId"), text_view(c, "text"));
       }},
      // Facts of another kind are not Teams facts: the direct path runs.
      {"channels.enableTeams",
       [](const ExecutorCall& c) {
         if (const auto* f = facts_of<TeamsChannelFacts>(c)) return channels::enable_teams_from_preflight(pin(c), *f);
         return channels::channels_enable_teams_tool(pin(c));
       }},
      {"channels.adapter.save",
       [](const ExecutorCall& c) { return channels::channels_adapter_save_tool(pin(c), spec_or_null(c)); }},
      {"channels.adapter.remove",
       [](const ExecutorCall& c) { return channels::channels_adapter_remove_tool(pin(c), text_view(c, "channelId")); }},

      // ---- MCP ----
      {"mcp.servers", [](const ExecutorCall& c) { return mcp::mcp_servers_tool(pin(c)); }},
      {"mcp.tools", [](const ExecutorCall& c) { return mcp::mcp_tools_tool(pin(c), text(c, "server")); }},
      {"mcp.add",
       [](const ExecutorCall& c) {
         return mcp::mcp_add_tool(pin(c), text(c, "name"), text(c, "url"), read_text_opt(args(c), "description"),
                                  read_text_opt(args(c), "bearerToken"));
       }},
      {"mcp.remove", [](const ExecutorCall& c) { return mcp::mcp_remove_tool(pin(c), text(c, "name")); }},
      {"mcp.call",
       [](const ExecutorCall& c) -> Result<json> {
         // Missing `arguments` become an empty object, while a present value is passed on whatever
         // its type. nlohmann's `value` throws on anything but an object, so `args` must already
         // be one here.
         const json arguments = args(c).value("arguments", json::object());
         // With reviewed facts, server and tool come from those facts; the live arguments are
         // handed over beside them for comparison, and the `server` and `tool` members are not
         // read.
         if (const auto* f = facts_of<McpCallFacts>(c)) return check_mcp_call_unchanged(pin(c), *f, arguments);
         return mcp_call_direct_tool(pin(c), text(c, "server"), text(c, "tool"), arguments);
       }},

      // ---- Files ----
      {"files.read",
       [](const ExecutorCall& c) {
         return as_value(files::files_read_tool(pin(c), text(c, "path"), read_count_opt(args(c), "offset"),
                                                read_count_opt(args(c), "limit")));
       }},
      {"files.list",
       [](const ExecutorCall& c) {
         return as_value(files::files_list_tool(pin(c), text(c, "path"), read_count_opt(args(c), "depth")));
       }},
      {"files.search",
       [](const ExecutorCall& c) {
         // The fields are filled by position. The two flags in particular could be swapped without
         // a compile error, so the order must follow the struct's declaration.
         const files::FilesSearchRequest request{text(c, "query"),
                                                 text(c, "path"),
                                                 read_text_opt(args(c), "suffix"),
                                                 read_flag(args(c), "caseSensitive"),
                                                 read_count_opt(args(c), "maxResults"),
                                                 read_flag(args(c), "includeIgnored")};
         return as_value(files::files_search_tool(pin(c), request));
       }},
      {"files.write",
       [](const ExecutorCall& c) -> Result<json> {
         // Comes before the write so that a call without a rollback scope stops while the file is
         // still untouched.
         WITH_CONTRACT(k);
         return as_value(files::files_write_tool(pin(c), k->scope, k->ttl, text(c, "path"), text(c, "content")));
       }},
      {"files.edit",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         // A call may carry one edit at the top level or a list of them; both reach the editor as
         // a list.
         return as_value(files::files_edit_tool(pin(c), k->scope, k->ttl, text(c, "path"), parse_file_edits(args(c))));
       }},
      {"files.copy",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         return as_value(files::files_copy_tool(pin(c), k->scope, k->ttl, text(c, "from"), text(c, "to")));
       }},
      {"files.move",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         // Overwriting needs an explicit JSON `true`; otherwise the executor is told not to
         // replace an existing target.
         return as_value(files::files_move_tool(pin(c), k->scope, k->ttl, text(c, "from"), text(c, "to"),
                                                read_flag(args(c), "overwrite")));
       }},
      {"files.mkdir", [](const ExecutorCall& c) { return as_value(files::files_mkdir_tool(pin(c), text(c, "path"))); }},
      {"files.trash", [](const ExecutorCall& c) { return as_value(files::files_trash_tool(pin(c), text(c, "path"))); }},
      // Both deletions act on the reviewed target only while its facts still hold.
      {"files.delete", delete_reviewed_or_direct},
      {"files.deletePermanent", delete_reviewed_or_direct},

      // ---- Documents ----
      {"documents.read",
       [](const ExecutorCall& c) {
         // The defaults also replace malformed numbers: a `maxChars` of -1 reads as 40000, while
         // an explicit 0 is passed on as 0.
         return as_value(documents_read_tool(pin(c), text(c, "path"), read_count_or(args(c), "offsetChars", 0),
                                             read_count_or(args(c), "maxChars", 40000)));
       }},
      {"documents.write",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         // Absent `blocks` arrive as JSON null, which the executor can tell from an empty array.
         return as_value(documents_write_tool(pin(c), k->scope, k->ttl, text(c, "outputPath"),
                                              args(c).value("blocks", json())));
       }},
      {"documents.append",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         return as_value(
             documents_append_tool(pin(c), k->scope, k->ttl, text(c, "path"), args(c).value("blocks", json())));
       }},
      {"documents.replace",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_CONTRACT(k);
         // Source and output are separate arguments, and the edits must come as an `edits` list.
         return as_value(documents_replace_tool(pin(c), k->scope, k->ttl, text(c, "sourcePath"), text(c, "outputPath"),
                                                parse_document_edits(args(c))));
       }},

      // ---- Shell and Git ----
      {"shell.run", [](const ExecutorCall& c) { return as_value(shell_run_tool(pin(c), parse_shell_run_args(args(c)))); }},
      {"git.status",
       [](const ExecutorCall& c) { return as_value(git_tools::git_status_tool(pin(c), {text(c, "repoPath")})); }},
      {"git.diff",
       [](const ExecutorCall& c) {
         // Filled by position: repository, staged flag, paths. An absent `paths` is passed as an
         // empty list.
         return as_value(git_tools::git_diff_tool(
             pin(c), {text(c, "repoPath"), read_flag(args(c), "staged"), read_text_list(args(c), "paths")}));
       }},
      {"git.init",
       [](const ExecutorCall& c) {
         return as_value(
             git_tools::git_init_tool(pin(c), {text(c, "repoPath"), read_text_opt(args(c), "initialBranch")}));
       }},
      {"git.commit",
       [](const ExecutorCall& c) {
         return as_value(git_tools::git_commit_tool(
             pin(c), {text(c, "repoPath"), text(c, "message"), read_text_list(args(c), "paths"), read_flag(args(c), "all")}));
       }},
      {"git.push",
       [](const ExecutorCall& c) -> Result<json> {
         // The push takes its data from the preflight record alone. The arguments are not read
         // again, so a change to them after the preflight has no influence on what is pushed.
         if (!c.pushFacts) return defect(c, "its push preflight record");
         return as_value(git_tools::git_push_tool(pin(c), *c.pushFacts));
       }},
      {"git.rewrite",
       [](const ExecutorCall& c) -> Result<json> {
         const auto* f = facts_of<GitFacts>(c);
         // The facts are converted before use, and a failed conversion is treated like missing
         // facts. As with the push, the arguments themselves are not read.
         auto preflight = f ? destructive_git_from(*f) : std::nullopt;
         if (!preflight) return defect(c, "destructive Git facts");
         return as_value(git_tools::git_rewrite_tool(pin(c), *preflight));
       }},

      // ---- Vault ----
      {"vault.save", [](const ExecutorCall& c) { return vault::vault_save_tool(pin(c), args(c)); }},
      {"vault.list", [](const ExecutorCall& c) { return vault::vault_list_tool(pin(c), read_text_opt(args(c), "tag")); }},
      {"vault.lock", [](const ExecutorCall& c) { return vault::vault_lock_tool(pin(c)); }},
      {"vault.get",
       [](const ExecutorCall& c) -> Result<json> {
         if (const auto* f = facts_of<VaultEntryFacts>(c)) return vault::vault_get_tool(pin(c), vault_identity_from(*f));
         // The `vault.get` branch of `refused_before_effect` compares against this kind by text,
         // so renaming it here would change how the failure is classified.
         return fail("material_preflight_unavailable", "a credential read executes only from its reviewed preflight");
       }},

      // ---- Web ----
      // The fetch goes to the canonical URL its preflight bound the call to, not to the argument.
      {"web.fetch",
       [](const ExecutorCall& c) -> Result<json> {
         // `prepared` is one variant shared by several preflights: a fetch endpoint here, a
         // desktop surface for input tools, launch facts for `apps.launch`. Holding another
         // alternative therefore counts as having no record.
         const auto* endpoint = std::get_if<FetchEndpoint>(&c.prepared);
         if (!endpoint) return defect(c, "its web.fetch preflight record");
         return web_fetch::web_fetch_tool(pin(c), *endpoint);
       }},

      // ---- Managed browser ----
      {"browser.navigate",
       [](const ExecutorCall& c) {
         return browser_automation::browser_navigate_tool(pin(c), text_or_empty(args(c), "url"));
       }},
      {"browser.snapshot", [](const ExecutorCall& c) { return browser_automation::browser_snapshot_tool(pin(c)); }},
      {"browser.closePage", [](const ExecutorCall& c) { return browser_automation::browser_close_page_tool(pin(c)); }},
      {"browser.click",
       [](const ExecutorCall& c) { return browser_automation::browser_click_tool(pin(c), read_ref(args(c))); }},
      {"browser.fill",
       [](const ExecutorCall& c) {
         // A missing `text` is sent as an empty string here, whereas the reviewed browser actions
         // keep it absent.
         return browser_automation::browser_fill_tool(pin(c), read_ref(args(c)), text_or_empty(args(c), "text"));
       }},
      {"browser.extract", [](const ExecutorCall& c) { return browser_automation::browser_extract_tool(pin(c)); }},
      // Both approved tools act on the reviewed target only; which of them was approved is
      // decided by the target's effect.
      {"browser.submit", browser_reviewed_action},
      {"browser.fillSensitive", browser_reviewed_action},

      // ---- Desktop ----
      {"cursor.position", [](const ExecutorCall& c) { return cursor::cursor_position_tool(pin(c)); }},
      {"cursor.move",
       [](const ExecutorCall& c) -> Result<json> {
         // Must precede the input call: it yields the vetted surface that goes to the executor as
         // its last argument, and it ends the route if there is none.
         WITH_SURFACE(s);
         return cursor::cursor_move_tool(pin(c), read_coordinate(args(c), "x"), read_coordinate(args(c), "y"), s);
       }},
      {"cursor.moveRelative",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         // The offsets use the same reader as absolute positions, so a missing `dx` or `dy` means
         // no movement on that axis.
         return cursor::cursor_move_relative_tool(pin(c), read_coordinate(args(c), "dx"),
                                                  read_coordinate(args(c), "dy"), s);
       }},
      {"cursor.click",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         return cursor::cursor_click_tool(pin(c), text(c, "button"), s);
       }},
      {"cursor.scroll",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         // Scroll amounts are whole numbers limited to 32 bits: 1.5 reads as 0, and an oversized
         // amount saturates instead of changing direction.
         return cursor::cursor_scroll_tool(pin(c), read_clamped_i32(args(c), "horizontal"),
                                           read_clamped_i32(args(c), "vertical"), s);
       }},
      {"cursor.drag",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         return cursor::cursor_drag_tool(pin(c), read_coordinate(args(c), "toX"), read_coordinate(args(c), "toY"),
                                         text(c, "button"), s);
       }},
      {"keyboard.type",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         return keyboard::keyboard_type_tool(pin(c), text(c, "text"), s);
       }},
      {"keyboard.press",
       [](const ExecutorCall& c) -> Result<json> {
         WITH_SURFACE(s);
         std::optional<keyboard::Modifiers> modifiers;
         // Absent modifiers stay unset instead of becoming four false flags. The copy is
         // positional and must keep the order command, shift, option, control.
         if (auto flags = read_modifier_flags(args(c)))
           modifiers = keyboard::Modifiers{flags->command, flags->shift, flags->option, flags->control};
         return keyboard::keyboard_press_tool(pin(c), text(c, "key"), modifiers, s);
       }},
      // ---- Channels ----
      {"telegram.status", [](const ExecutorCall& c) { return telegram_remote::telegram_status_tool(pin(c)); }},
      {"telegram.notify",
       [](const ExecutorCall& c) { return telegram_remote::telegram_notify_tool(pin(c), text(c, "text")); }},
      // ---- Mail and calendar ----
      {"mail.list",
       [](const ExecutorCall& c) {
         return native_mail::mail_list_tool(pin(c), mail_list_limit(args(c)), read_flag(args(c), "unreadOnly"));
       }},
      {"mail.draft",
       [](const ExecutorCall& c) { return native_mail::mail_draft_tool(pin(c), mail_compose_args(args(c), false)); }},
      {"mail.send",
       [](const ExecutorCall& c) { return native_mail::mail_send_tool(pin(c), mail_compose_args(args(c), true)); }},
      {"calendar.list",
       [](const ExecutorCall& c) { return native_calendar::calendar_list_tool(pin(c), calendar_list_limit(args(c))); }},
      {"calendar.create",
       [](const ExecutorCall& c) {
         return native_calendar::calendar_create_tool(pin(c), calendar_create_args(args(c)));
       }},
      // ---- Image ----
      {"image.create", [](const ExecutorCall& c) { return image::image_tool(pin(c), "create", args(c)); }},
      {"image.edit", [](const ExecutorCall& c) { return image::image_tool(pin(c), "edit", args(c)); }},
      {"image.remix", [](const ExecutorCall& c) { return image::image_tool(pin(c), "remix", args(c)); }},
      // ---- Launcher ----
      {"apps.list", [](const ExecutorCall& c) { return launcher::apps_list_tool(pin(c)); }},
      {"browser.open", [](const ExecutorCall& c) { return launcher::browser_open_tool(pin(c), text(c, "url")); }},
      // The launch acts only on the target its preflight inspected; a call that reached here
      // without one has nothing it may launch.
      {"apps.launch",
       [](const ExecutorCall& c) -> Result<json> {
         if (const auto* target = std::get_if<LaunchFacts>(&c.prepared)) return launcher::apps_launch_tool(pin(c), *target);
         return fail("capability_denied", "host does not implement apps.launch");
       }},
  };
  return table;
}

namespace {

// The approved browser actions refuse before their script runs (gate, flag, snapshot lookup,
// match, session, origin, text), and the page script makes all its checks before it clicks or
// types. A lease that ended under an evaluation, a transport failure, a time-out or a page error
// may come after the click: those stay unknown.
bool browser_refused_before_effect(const ErrorRecord& error) {
  // A true answer claims that the page was not touched, so each test below must name an error that
  // can be raised only before the click or typing. Anything unrecognised falls through to false.
  const std::string_view kind = error.kind;
  const std::string_view message = error.message;
  if (kind == "routing_defect" || kind == "approval_pending" || kind == "no_session" || kind == "effect_changed")
    return true;
  // This kind can arise on both sides of the effect. The message for a lease halted while the
  // script was running is the ambiguous one, so it is excluded and every other halt counts as
  // before.
  if (kind == "input_halted")
    return message != browser_automation::lease_failure_error(LeaseCancelReason::halted).message;
  if (kind == "invalid_args") {
    // These texts must match the ones the browser tools produce. If one is reworded there, its
    // refusal stops matching and is reported as an unknown effect, which is the cautious
    // direction.
    static constexpr std::string_view kBefore[] = {
        browser_automation::kNoSnapshotMessage,
        "that ref is not in the most recent snapshot.",
        "that ref no longer points at anything on the page.",
        "the approved browser action no longer matches the live page",
        "the page moved from ",
        "text exceeds 4000 characters",
        "text must not contain NUL",
        "sensitive fill requires text",
    };
    // Prefixes are compared because some messages continue with details of the case: "the page
    // moved from " is followed by text that varies.
    for (auto prefix : kBefore)
      if (message.starts_with(prefix)) return true;
    return false;
  }
  // The flagged-element message starts with a variable part, so it is matched by its ending; the
  // others are fixed texts and are compared whole.
  if (kind == "refused")
    return message == browser_automation::kPasswordFieldMessage ||
           message.ends_with(" was flagged as carrying a prompt-injection attempt, so the agent will not click or type "
                             "on it. Report what the page tried to do and let the user decide whether to drive it "
                             "themselves.") ||
           message == "downloads are disabled in the managed browser; files must cross the typed broker" ||
           message == "file chooser controls are disabled in the managed browser; files must cross the typed broker" ||
           message == "external protocols are disabled in the managed browser";
  return false;
}

// Every Teams refusal up to the set-up (the gate, the fresh preflight, the drift check) leaves the
// configuration as it was; of the set-up's own failures only its first check, a channel already
// configured, is known to come before the consent flow and the save.
bool teams_enable_refused_before_effect(const ErrorRecord& error) {
  // For example, `invalid` with the already-configured text gives true, while `invalid` with
  // another text gives false, since set-up may by then have gone past its first check.
  const std::string_view kind = error.kind;
  if (kind == "approval_pending" || kind == "input_halted" || kind == channels::kMicrosoftNotConnected ||
      kind == channels::kOwnerChangeRequiresStepUp || kind == channels::kTeamsConfigurationDrifted)
    return true;
  return kind == "invalid" && error.message == teams_remote::kTeamsAlreadyConfiguredText;
}

}  // namespace

// The refusals by which a material executor proves that nothing ran: the reviewed facts drifted,
// or what it needs before any effect is missing. Any other failure may come after the effect began.
bool refused_before_effect(const ExecutorCall& call, const ErrorRecord& error) {
  // The two tests that hold for any tool come first, then one branch per tool. A tool without a
  // branch ends at the final false, so a new material executor needs its own branch here before
  // its refusals can count as harmless.
  const std::string_view tool = call.envelope.toolName;
  const std::string_view kind = error.kind;
  if (kind == local_tool_host::kHostIntegrityFailed) return true;
  // What this build lacks never starts.
  if (kind == "executor_unavailable") return true;
  // A missing server, a refused configuration and an unresolved credential all come before the
  // request is written. The policy's and DNS kinds do not: a redirect's target is checked after
  // the first POST went out.
  if (tool == "mcp.call")
    return kind == "config_failed" || kind == "unknown_server" || kind == "auth_resolution_failed";
  if (tool == "files.delete" || tool == "files.deletePermanent") {
    // The halt, the emptiness test and the opening of the vetted folder come before every
    // removal call.
    if (kind == "target_changed" || kind == "protected_path" || kind == "symlink_refused" || kind == "invalid_args" ||
        kind == "not_empty" || kind == "input_halted" || kind == "path_changed")
      return true;
    // A file, a link or a directory removed on its own goes in one call that either happens or
    // fails, so its failure (a target gone since review, say) removed nothing; only a tree removal
    // can stop halfway.
    const auto* target = facts_of<PathTargetFacts>(call);
    // A file, or a directory without `recursive`, gives true; a recursive directory gives false,
    // because part of the tree may be gone. Without path facts the kind of target is unknown, so
    // the answer is false as well.
    return target && !(target->kind == "directory" && target->recursive);
  }
  // The repository is found and compared with the reviewed facts before any command that changes
  // it; one that has gone or moved since review is found no more.
  if (tool == "git.rewrite")
    return kind == "preflight_stale" || kind == "preflight_invalid" || kind == "repo_not_found" ||
           kind == "not_a_directory" || kind == "not_a_repository";
  // A credential read changes nothing; each of its refusals comes before the secret is opened.
  if (tool == "vault.get") return kind != "material_preflight_unavailable";
  // For both browser tools the kind alone is not enough to decide, so the whole error record is
  // passed on and its message is examined too.
  if (tool == "browser.submit" || tool == "browser.fillSensitive") return browser_refused_before_effect(error);
  if (tool == "channels.enableTeams") return teams_enable_refused_before_effect(error);
  return false;
}

// The dispatcher's view of this host. It keeps no state between calls, and its methods are const,
// so one instance can be shared.
class HostRouting final : public DispatchRouting {
 public:
  // Names a tool to be treated as if it had no route, while the shared table itself stays
  // complete.
  explicit HostRouting(std::string omitted = {}) : omitted_(std::move(omitted)) {}

  Result<json> execute(const ExecutorCall& call) const override {
    const auto& table = routes();
    // The omitted tool takes the same path as an unknown name, so both fail with the same kind,
    // and `refused_before_effect` recognises that kind as a call that did not start.
    auto it = call.envelope.toolName == omitted_ ? table.end() : table.find(call.envelope.toolName);
    if (it == table.end())
      return fail("executor_unavailable", call.envelope.toolName + " has no executor in this build");
    return it->second(call);
  }

  // Called after a route has failed, to choose between a receipt that says nothing changed, one
  // that leaves the effect open, and no receipt. It reads live rotation state, so its answer
  // belongs to the moment just after the failure.
  ExecutorFailure classify_failure(const ExecutorCall& call, const ErrorRecord& error) const override {
    const std::string& tool = call.envelope.toolName;
    // A rotation refused before it wrote a journal of its own (expired preflight, moved latch,
    // changed binding, host pin) changed nothing: a failed receipt closes it, where no receipt
    // would leave it open to be closed indeterminate and block every later rotation. Once a
    // journal is pending the transaction keeps it and the halt; no receipt here would be true.
    if (tool == "security.rotateDeviceIdentity" && error.kind != "routing_defect")
      return rotation_pending() ? ExecutorFailure::without_receipt : ExecutorFailure::before_effect;
    if (refused_before_effect(call, error)) return ExecutorFailure::before_effect;
    // The default is doubt: a failure that is not proven to precede the effect is reported as
    // possibly having changed something.
    return ExecutorFailure::effect_unknown;
  }

  // The return type separates three outcomes: no result at all, a failed capture, and captured
  // facts. The time comes from the caller, and the parameter hides the free function `now_ms` that
  // `jobs_create_route` calls.
  std::optional<Result<HostFacts>> material_preflight(const DispatchContext& ctx, const InvocationEnvelope& e,
                                                      std::uint64_t now_ms) const override {
    return capture_material_facts(ctx, e, now_ms);
  }

  Result<RoutinePreflight> routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& e,
                                             const std::optional<std::string>& host_identity) const override {
    return run_routine_preflight(ctx, e, host_identity);
  }

  Result<json> mcp_server_listing(const DispatchContext& ctx) const override {
    // Uses the same executor as the `mcp.servers` route but needs just the host pin, so the
    // dispatcher can ask for the listing without building a call.
    return mcp::mcp_servers_tool(ctx.hostPin);
  }

  std::string approval_prompt(const InvocationEnvelope& e) const override { return approval_prompt_text(e); }

  // The effect to undo is found from the tool's own output, so that output must still contain what
  // the rollback needs when it arrives here.
  Status roll_back(const json& output, const std::optional<RollbackScopeIds>& scope) const override {
    return roll_back_output_effect(output, scope, file_rollback_store());
  }

  // Chains digests over the references in an output. With both present, the first step covers the
  // host identity and the rollback reference, and the second covers that result, the staging
  // reference and the number of changes. Swapping the steps would give a different digest for the
  // same output.
  Result<std::optional<std::string>> bind_references(BrokerKey key, const std::optional<std::string>& host_identity,
                                                     const json& output) const override {
    std::optional<std::string> digest = host_identity;
    // Needed because `digest` starts out holding the host identity: without the flag, an output
    // that has no reference would return that identity as though it were a binding.
    bool bound = false;
    if (!output.is_object()) return std::optional<std::string>{};
    if (auto it = output.find("rollbackReference"); it != output.end() && it->is_string()) {
      // A failed digest leaves the function at once with its error, so a partly bound value is not
      // returned.
      digest = TRY(rollback_reference_binding_digest(key, digest, it->get<std::string>()));
      bound = true;
    }
    if (auto it = output.find("stagingReference"); it != output.end() && it->is_string()) {
      auto changes = output.find("changes");
      // A `changes` array of three entries binds the count 3; an absent or non-array member binds
      // 0. The count is part of the digest, so it must be taken from the same output as the
      // reference.
      const std::uint64_t count = changes != output.end() && changes->is_array() ? changes->size() : 0;
      digest = TRY(staging_reference_binding_digest(key, digest, it->get<std::string>(), count));
      bound = true;
    }
    return bound ? digest : std::optional<std::string>{};
  }

  // Takes the output by value and moves it on, so a caller that passes a temporary or a moved
  // document avoids a copy.
  json trim_output(json output) const override { return trim_output_to_cap(std::move(output)); }

  Status check_output(const json& output, const tools::ToolDefinition& definition,
                      std::string_view tenant_id) const override {
    // Passes or fails without altering the output; a failure leaves here through `TRY`, and the
    // empty return below means success.
    TRY(check_output_envelope(definition, tenant_id, output));
    return {};
  }

 private:
  // Set in the constructor and not written afterwards, which keeps concurrent calls to `execute`
  // free of shared changes.
  std::string omitted_;
};

}  // namespace

// Lists the full table, including a tool that a testing instance leaves out. The views point at
// string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> routed_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, route] : routes()) names.push_back(name);
  // An unordered map has no dependable iteration order, so sorting is what makes the list
  // comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// Every caller shares one instance, created on the first call.
std::shared_ptr<const DispatchRouting> host_routing() {
  static const auto routing = std::make_shared<const HostRouting>();
  return routing;
}

// Makes a new instance on each call, so leaving a tool out here does not affect the shared routing
// or its table.
std::shared_ptr<const DispatchRouting> host_routing_without_for_testing(std::string tool) {
  return std::make_shared<const HostRouting>(std::move(tool));
}

}  // namespace orrivel::local_tool_broker
