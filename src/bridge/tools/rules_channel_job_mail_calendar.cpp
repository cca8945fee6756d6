/*
 * Declares what arguments the channel, Telegram, job, mail and calendar tools accept, as constant
 * tables for the shared rule engine. Each tool's row in kRules names a key rule, a field table and
 * sometimes a condition over the whole argument object. Nested objects are handled by calling the
 * engine again: the field rule for an adapter's spec is a function that runs rule_holds() on a
 * smaller shape, which does the same for send and receive. The constants build on one another, so
 * each must stand before its first use.
 */
#include <algorithm>
#include <string_view>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// Takes 1 to 32 bytes of lower-case ASCII letters, digits and "-": "my-bot2" passes, while
// "My_bot" fails at its first letter. Any value that is not a string is refused, since get_ptr()
// gives null for it.
bool is_channel_id(const json& value) {
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr || s->empty() || s->size() > 32) return false;
  // A leading "-" is accepted on purpose: the rule is looser than the published pattern there.
  return std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The adapter spec is parsed in full by the channel-adapter owner when it is saved; here only its
// key sets and its id are held, so no inner value is examined.
bool any_value(const json&) { return true; }

// Wrapping the functions as value rules lets the field tables use them just like the built-in
// forms.
constexpr ValueRule kChannelId = form::custom(is_channel_id);
constexpr ValueRule kAnyValue = form::custom(any_value);

constexpr FieldRule kSendKeys[] = {
    {.key = "url", .value = kAnyValue},
    {.key = "body", .value = kAnyValue},
    {.key = "method", .value = kAnyValue},
    {.key = "headers", .value = kAnyValue},
};
// This shape and the two below are not in kRules. They exist to be passed to rule_holds(), and
// their tool text names a place inside the spec, not a tool that can be called.
constexpr ToolRule kSendShape{.tool = "spec.send", .key_rule = KeyRule::within_set, .fields = kSendKeys};

constexpr FieldRule kReceiveKeys[] = {
    {.key = "url", .value = kAnyValue},
    {.key = "idPath", .value = kAnyValue},
    {.key = "headers", .value = kAnyValue},
    {.key = "textPath", .value = kAnyValue},
    {.key = "senderPath", .value = kAnyValue},
    {.key = "messagesPath", .value = kAnyValue},
};
constexpr ToolRule kReceiveShape{.tool = "spec.receive", .key_rule = KeyRule::within_set, .fields = kReceiveKeys};

// form::custom() takes a plain function of one value, so each nested shape needs a small function
// that binds it to its table.
bool send_shape_holds(const json& value) { return rule_holds(value, kSendShape); }
// A receive of any type but an object is let through.
bool receive_shape_holds(const json& value) { return !value.is_object() || rule_holds(value, kReceiveShape); }

// Only id, send and receive are looked into. A spec whose send holds "uri" fails because that key
// is not in kSendKeys, while a "url" of any JSON type passes.
constexpr FieldRule kSpecKeys[] = {
    {.key = "id", .required = true, .value = kChannelId},
    {.key = "send", .required = true, .value = form::custom(send_shape_holds)},
    {.key = "receive", .value = form::custom(receive_shape_holds)},
    {.key = "displayName", .value = kAnyValue},
    {.key = "pollSeconds", .value = kAnyValue},
};
constexpr ToolRule kSpecShape{.tool = "spec", .key_rule = KeyRule::within_set, .fields = kSpecKeys};

// The outermost step of the nesting: channels.adapter.save reaches it through its spec field, and
// it reaches the send and receive shapes through kSpecKeys.
bool adapter_spec_holds(const json& value) { return rule_holds(value, kSpecShape); }

// Both spellings, with and without "_job", are accepted for the single and multi step kinds;
// "quick_reply" has just one.
constexpr std::string_view kClassifications[] = {"quick_reply", "single_step", "single_step_job", "multi_step",
                                                 "multi_step_job"};
constexpr std::string_view kOrigins[] = {"user_chat", "scheduled_task", "telegram", "voice_session", "resume"};
// One rule for job ids, labels, chat ids and dependencies, so changing 128 changes them all
// together.
constexpr ValueRule kJobText = form::text(128);
// A local date and time of 19 bytes; its content is not examined.
constexpr ValueRule kStamp = form::bytes(19, 19);

// The secret is not marked required, so the table itself lets a connect call come without one.
constexpr FieldRule kConnectFields[] = {
    {.key = "channelId", .required = true, .value = kChannelId},
    {.key = "secret", .value = form::text(512)},
    kUserConfirmedField,
};
// Used for pairing, which takes the channel id and nothing else.
constexpr FieldRule kChannelIdOnly[] = {{.key = "channelId", .required = true, .value = kChannelId}};
constexpr FieldRule kSendFields[] = {
    {.key = "channelId", .required = true, .value = kChannelId},
    {.key = "text", .required = true, .value = form::text(4000)},
    kUserConfirmedField,
};
constexpr FieldRule kAdapterSaveFields[] = {
    {.key = "spec", .required = true, .value = form::custom(adapter_spec_holds)},
    kUserConfirmedField,
};
// The same id rule as in the spec, so an id that could be saved can also be named for removal.
constexpr FieldRule kAdapterRemoveFields[] = {
    {.key = "channelId", .required = true, .value = kChannelId},
    kUserConfirmedField,
};
// Keeps the same limit of 4000 as the text of channels.send.
constexpr FieldRule kNotifyFields[] = {{.key = "text", .required = true, .value = form::text(4000)}};
constexpr FieldRule kJobsStatusFields[] = {
    {.key = "jobId", .value = kJobText},
    {.key = "limit", .value = form::integer(1, 20)},
};
// dependsOn takes up to 50 entries and may be empty. Its element rule is passed by address, so
// kJobText has to be a constant with static storage, not a temporary.
constexpr FieldRule kJobsCreateFields[] = {
    {.key = "goal", .required = true, .value = form::text(4000)},
    // 128, not the schema's 120: the rule decides.
    {.key = "label", .value = kJobText},
    {.key = "origin", .value = form::one_of(kOrigins)},
    {.key = "chatId", .value = kJobText},
    {.key = "dependsOn", .value = form::array_of(0, 50, &kJobText)},
    {.key = "parentTaskId", .value = kJobText},
    {.key = "classification", .value = form::one_of(kClassifications)},
};
constexpr FieldRule kJobsCancelFields[] = {{.key = "jobId", .required = true, .value = kJobText}};
constexpr FieldRule kMailListFields[] = {
    {.key = "limit", .value = form::integer(1, 50)},
    {.key = "unreadOnly", .value = form::boolean()},
};

// `to` holds its at sign in the conditions; the length and blank tests are the field's.
bool mail_recipient_has_at_sign(const json& args) {
  // at() throws when "to" is absent and get_ref() throws when it is not a string, so this may run
  // only once the field rule has accepted "to". The at sign may be anywhere in the text.
  return args.at("to").get_ref<const json::string_t&>().find('@') != std::string::npos;
}

// Holds the same six fields and limits as kMailSendFields, which adds kUserConfirmedField. A
// changed limit belongs in both tables, or a draft could be accepted that cannot be sent with the
// same arguments.
constexpr FieldRule kMailDraftFields[] = {
    {.key = "to", .required = true, .value = form::text(320)},
    {.key = "cc", .value = form::free_text(2000)},
    {.key = "bcc", .value = form::free_text(2000)},
    {.key = "body", .required = true, .value = form::free_text(20000)},
    {.key = "subject", .required = true, .value = form::free_text(998)},
    {.key = "account", .value = form::free_text(320)},
};
constexpr FieldRule kMailSendFields[] = {
    {.key = "to", .required = true, .value = form::text(320)},
    {.key = "cc", .value = form::free_text(2000)},
    {.key = "bcc", .value = form::free_text(2000)},
    {.key = "body", .required = true, .value = form::free_text(20000)},
    {.key = "subject", .required = true, .value = form::free_text(998)},
    {.key = "account", .value = form::free_text(320)},
    kUserConfirmedField,
};
constexpr FieldRule kCalendarListFields[] = {{.key = "limit", .value = form::integer(1, 50)}};
// start and end are held to their length alone: ten bytes of date, one separator and eight of time
// make 19, so a time without seconds, at 16, is refused.
constexpr FieldRule kCalendarCreateFields[] = {
    {.key = "end", .required = true, .value = kStamp},
    {.key = "title", .required = true, .value = form::text(500)},
    {.key = "start", .required = true, .value = kStamp},
    {.key = "notes", .value = form::free_text(10000)},
    {.key = "location", .value = form::free_text(1000)},
    {.key = "calendarName", .value = form::free_text(500)},
};

// One row for each tool. Rows with no_keys leave out the field table because there is no key to
// describe, and the two mail tools that carry a recipient share one condition. Designated
// initialisers must follow the order in which ToolRule declares its members.
constexpr ToolRule kRules[] = {
    {.tool = "channels.catalog", .key_rule = KeyRule::no_keys},
    {.tool = "channels.list", .key_rule = KeyRule::no_keys},
    {.tool = "channels.connect", .key_rule = KeyRule::within_set, .fields = kConnectFields},
    {.tool = "channels.enableTeams", .key_rule = KeyRule::no_keys},
    {.tool = "channels.pair", .key_rule = KeyRule::only_named, .fields = kChannelIdOnly},
    {.tool = "channels.send", .key_rule = KeyRule::within_set, .fields = kSendFields},
    {.tool = "channels.adapter.save", .key_rule = KeyRule::within_set, .fields = kAdapterSaveFields},
    {.tool = "channels.adapter.remove", .key_rule = KeyRule::within_set, .fields = kAdapterRemoveFields},
    {.tool = "telegram.status", .key_rule = KeyRule::no_keys},
    {.tool = "telegram.notify", .key_rule = KeyRule::only_named, .fields = kNotifyFields},
    {.tool = "jobs.status", .key_rule = KeyRule::within_set, .fields = kJobsStatusFields},
    {.tool = "jobs.create", .key_rule = KeyRule::within_set, .fields = kJobsCreateFields},
    {.tool = "jobs.cancel", .key_rule = KeyRule::only_named, .fields = kJobsCancelFields},
    {.tool = "mail.list", .key_rule = KeyRule::within_set, .fields = kMailListFields},
    {.tool = "mail.draft", .key_rule = KeyRule::within_set, .fields = kMailDraftFields,
     .conditions = mail_recipient_has_at_sign},
    {.tool = "mail.send", .key_rule = KeyRule::within_set, .fields = kMailSendFields,
     .conditions = mail_recipient_has_at_sign},
    {.tool = "calendar.list", .key_rule = KeyRule::within_set, .fields = kCalendarListFields},
    {.tool = "calendar.create", .key_rule = KeyRule::within_set, .fields = kCalendarCreateFields},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const ToolRule> channel_job_mail_calendar_rules() { return kRules; }

}  // namespace orrivel::tools
