// The Teams poll loop: every 10 seconds the newest 20 messages of the self-chat, the owner's new
// ones handed to the channel hub, the system's own and everyone else's skipped; the hand-off of a
// message that becomes a job, and the job's runner.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bridge/audit.h"
#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/runtime.h"
#include "bridge/safety.h"
#include "bridge/secure_random.h"
#include "bridge/teams_remote.h"
#include "bridge/text.h"

namespace orrivel::teams_remote {
namespace {

// Polls the self-chat and turns the owner's new messages into quick replies or jobs. The loop
// loads the configuration each cycle, fetches a page and passes its messages, oldest first,
// through filters for type, age, own posts and sender; what remains is scanned, matched against
// the built-in commands and routed. A job is acknowledged before its own thread starts. The saved
// watermark and sent ledger carry state between cycles and job threads, and one atomic flag keeps
// a second loop out. The watermark is moved before a message is acted on.
constexpr std::size_t kJobSummaryScalars = 60;

// Set by start (or a bounded run) and cleared by the loop on every way out. Never destroyed, so a
// loop still running while the process ends never touches a dead object.
std::atomic<bool>& poller_running() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

// ---- Graph's records ----

Result<GraphChatMessage> read_chat_message(const nlohmann::json& doc) {
  TRY(json::expect_object(doc, "struct GraphChatMessage"));
  GraphChatMessage m;
  // The one required field: the ledger check and the replies both work by this id. The others may
  // be absent, and the handler decides what that means.
  m.id = TRY(json::read_field<std::string>(doc, "id"));
  m.messageType = TRY(json::read_optional_value<std::string>(doc, "messageType"));
  m.createdDateTime = TRY(json::read_optional_value<std::string>(doc, "createdDateTime"));
  if (const nlohmann::json* from = json::find_present_field(doc, "from")) {
    TRY(json::expect_object(*from, "struct GraphMessageFrom"));
    GraphMessageFrom f;
    if (const nlohmann::json* user = json::find_present_field(*from, "user")) {
      TRY(json::expect_object(*user, "struct GraphMessageUser"));
      // A user without an id is kept as a user with no id, which later fails the owner comparison
      // instead of failing the page.
      f.user = GraphMessageUser{TRY(json::read_optional_value<std::string>(*user, "id"))};
    }
    m.from = std::move(f);
  }
  if (const nlohmann::json* body = json::find_present_field(doc, "body")) {
    TRY(json::expect_object(*body, "struct GraphMessageBody"));
    GraphMessageBody b;
    b.contentType = TRY(json::read_optional_value<std::string>(*body, "contentType"));
    b.content = TRY(json::read_optional_value<std::string>(*body, "content"));
    m.body = std::move(b);
  }
  return m;
}

// The `value` array of a Graph list: empty when absent or null.
Result<const nlohmann::json*> poll_value_array(const nlohmann::json& doc, std::string_view name) {
  TRY(json::expect_object(doc, name));
  const nlohmann::json* value = json::find_present_field(doc, "value");
  // A `value` of another type is an error, while a null pointer tells the caller that there is
  // nothing to list.
  if (value && !value->is_array()) return fail(json::invalid_type_error(*value, "a sequence"));
  return value;
}

// ---- The texts ----

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // Spares the copy when there is nothing to replace. `from` must not be empty, or the loop below
  // would not advance.
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The search resumes behind each hit in the old text, so a replacement is not itself searched
  // and the pass stays linear.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// The (at most four) characters after a "<", lower-cased. Only a non-ASCII character needs the
// full case mapping; the rest is the cheap ASCII one, so a page of "<" stays linear.
std::string tag_lookahead(std::string_view html, std::size_t after) {
  std::size_t end = after;
  bool ascii = true;
  // Steps by whole characters, not bytes, so the slice does not end inside a multi-byte one.
  for (int n = 0; n < 4 && end < html.size(); ++n) {
    if (static_cast<unsigned char>(html[end]) >= 0x80) ascii = false;
    (void)text::decode_next(html, end);
  }
  const std::string_view next = html.substr(after, end - after);
  return ascii ? text::ascii_lower(next) : text::to_lower_full(next);
}

bool breaks_line(const std::string& look) {
  // Works on four characters at most: "<br/>" gives "br/>" and "</p>" gives "/p>", both a line
  // feed, while "<p class" gives "p cl" and none.
  return (look.size() > 1 && (look.starts_with("br") || look.starts_with("p>"))) ||
         (look.size() >= 3 && (look.starts_with("/p>") || look.starts_with("div")));
}

std::string plain_text_of(const GraphChatMessage& message) {
  if (!message.body) return {};
  const std::string content = message.body->content.value_or("");
  // The type is compared without regard to case; a body with no type is taken as plain text. Both
  // ways return trimmed text, which the command comparison relies on.
  if (message.body->contentType && text::ascii_lower(*message.body->contentType) == "html")
    return html_to_plain_text(content);
  return std::string(text::trim(content));
}

// Second sign of the system's own posts, beside the ledger, which keeps 50 ids and may lack one
// whose save failed. The space belongs to each prefix, so a bare symbol joined to a word does not
// match.
bool has_reply_prefix(std::string_view text) {
  for (std::string_view prefix : kTeamsReplyPrefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

// A text of 60 scalars is kept whole; one of 61 becomes its first 60 and an ellipsis. Counting
// scalars keeps the cut from splitting a character.
std::string job_summary(const std::string& text) {
  if (text::scalar_count(text) <= kJobSummaryScalars) return "Teams: " + text;
  return "Teams: " + std::string(text::cut_scalars(text, kJobSummaryScalars)) + "\u2026";
}

// The router, the channel history and the job runner must all use this same key, or a job's
// settlement would land in another conversation than its request.
std::string session_key_of(std::string_view chat_id) { return "teams:" + std::string(chat_id); }

// ---- Handling ----

struct Inbound {
  std::string chat{};
  std::string message_id{};
  std::string text{};  // trimmed
};

// The outcome is dropped: the watermark has already passed the message, so a failed reply is not
// tried again.
void reply_to(const Inbound& in, std::string kind, std::string text) {
  (void)reply_teams_with_receipt(
      TeamsReply{.chatId = in.chat, .requestId = in.message_id, .sourceText = in.text, .kind = std::move(kind),
                 .text = std::move(text)});
}

void audit_teams_drop(std::string kind, std::string summary, nlohmann::json details) {
  (void)audit_log_append(AuditEvent{.kind = std::move(kind),
                                    .severity = "warning",
                                    .summary = std::move(summary),
                                    .surface = "teams",
                                    .details = std::move(details)});
}

// Moves the watermark past a message that reached classification, on a fresh read: never
// backwards, and never over an unreadable file.
void advance_watermark(const std::string& created) {
  (void)update_teams_config([&](TeamsConfig& fresh) -> Status {
    // Refusing the change keeps the file from being rewritten with a new updatedAt for nothing.
    // The comparison is with the fresh record because another writer may have moved the mark since
    // the cycle began.
    if (!is_newer_graph_timestamp(created, fresh.lastSeen)) return fail("unchanged", "watermark already past");
    fresh.lastSeen = created;
    return {};
  });
}

// The message becomes a job: any failure before the acknowledgement abandons it without a word.
void hand_off_job(const Inbound& in, const OwnerBinding& binding, jobs::JobClass job_class) {
  auto store = jobs::open_default();
  if (!store) return;
  jobs::Job job = jobs::new_job(in.text, job_class, jobs::JobOrigin::teams);
  job.summary = job_summary(in.text);
  job.chatId = in.chat;
  const jobs::OwnerJobRequest request{.text = in.text,
                                      .ingress = RequestIngress::paired_teams,
                                      .ownerPrincipal = binding.principal,
                                      .bindingGeneration = binding.bindingGeneration,
                                      .originMessageId = in.message_id};
  // Sealing comes before the directory is created, so a job whose source could not be sealed is
  // not written to the store.
  if (!jobs::seal_owner_job_source(job, request, channel_bridge::bridge_credential_sources().job_seal)) return;
  auto created = jobs::create_job_dir(*store, std::move(job));
  if (!created) return;
  const std::string ack = "\u25B6 working on it (job " + created->id + "). I'll reply here when it's done.";
  // The owner may have seen an acknowledgement whose receipt failed; the job still never runs,
  // so a failed ledger can never start work twice.
  if (!reply_teams_with_receipt(TeamsReply{
          .chatId = in.chat, .requestId = in.message_id, .sourceText = in.text, .kind = "ack", .text = ack})) {
    // The job already exists on disk here, so it is marked cancelled and saved instead of being
    // left looking ready to run.
    created->status = jobs::JobStatus::cancelled;
    (void)jobs::save_job_state(*store, *created);
    return;
  }
  // Recorded once the acknowledgement has gone through, so the history holds no exchange for a job
  // cancelled above.
  channel_routing::append_channel_history(session_key_of(in.chat), in.text, ack);
  // The chat and the job id are captured by value, since the detached thread outlives this call
  // and its `in` and `created`.
  auto runner = runtime::spawn_named("teams-job", [chat = in.chat, id = created->id] { run_teams_job(chat, id); });
  if (runner) (void)runner->detach();
}

void handle_owner_message(Inbound in) {
  // Scanned before the commands and the router see the text, so a blocked message reaches neither.
  const ScanResult scan = scan_prompt_injection(in.text, "teams_inbound");
  if (scan.recommendation == ScanRecommendation::block) {
    reply_to(in, "safety",
             "\U0001F6E1 I dropped this message because the safety scanner flagged a high-confidence "
             "prompt-injection pattern. If this was a forwarded paste, re-send just your own intent.");
    // The audit entry holds a hash of the chat id and the number of flags, not the message text.
    audit_teams_drop("teams.dropped_injection", "Dropped Teams message flagged as prompt-injection",
                     {{"chat_id_sha256", sha256_hex(in.chat)}, {"flags", scan.flags.size()}});
    return;
  }
  in.text = std::string(text::trim(in.text));
  // Read anew for each message, so a switch-off in the middle of a page stops the messages still
  // to come. Without an active binding the message is dropped silently.
  auto binding = teams_owner_binding();
  if (!binding || !*binding) return;

  // The whole text must be the command: "Status" matches, while "status of the build" goes on to
  // the router.
  const std::string command = text::to_lower_full(in.text);
  if (command == "help" || command == "/help") {
    reply_to(in, "help",
             "\u25B6 Send any message and I'll route it to your Lumivane agent. Special commands:\n"
             "  status \u2014 see active jobs\n"
             "  help \u2014 this message");
    return;
  }
  if (command == "status" || command == "/status") {
    reply_to(in, "status",
             "\u25B6 Active jobs: " + std::to_string(jobs::count_active_jobs()) + "\nBot: connected\nLoop: running");
    return;
  }

  const channel_routing::RouterSources sources{.credentials = channel_bridge::bridge_credential_sources().model,
                                               .jobs = {}};
  const channel_routing::RouteDecision decision =
      channel_routing::route_channel_message(in.text, session_key_of(in.chat), (*binding)->principal,
                                             (*binding)->bindingGeneration, RequestIngress::paired_teams, sources);
  if (const auto* answer = std::get_if<channel_routing::Reply>(&decision)) {
    reply_to(in, "quick", answer->text);
    return;
  }
  // Whatever is not a Reply is taken to be an OpenJob; std::get throws if the variant holds
  // something else.
  hand_off_job(in, **binding, std::get<channel_routing::OpenJob>(decision).job_class);
}

// One cycle: the page read and each message handled, oldest first.
Status poll_cycle(const TeamsConfig& config) {
  // The caller must have checked that selfChatId is set. The id is made into one path segment
  // first, so a bad one fails before any request.
  const std::string chat = TRY(microsoft_graph::graph_id_segment(*config.selfChatId));
  const microsoft_graph::GraphResponse page = TRY(microsoft_graph::graph_get("/chats/" + chat + "/messages?$top=20"));
  auto list = decode_graph_chat_messages(page.body);
  // One malformed message fails the page before any is handled. The watermark stays put, so the
  // next cycle reads the same messages again.
  if (!list) return fail(upstream_error("messages parse: " + list.error().message));
  // Graph lists the newest first. Going backwards answers the owner in the order written, and if
  // the process stops midway the unhandled messages are still newer than the watermark.
  for (auto it = list->value.rbegin(); it != list->value.rend(); ++it) handle_teams_message(*it, config);
  return {};
}

poll_pacing::PollRun poll_ended(poll_pacing::PollRun run) {
  poller_running().store(false);
  diagnostic_line("[teams] poller exited");
  // Tells a loop that ended itself from a bounded run that merely used up its cycles, which leaves
  // this unset.
  run.ended = true;
  return run;
}

}  // namespace

// ---- Records ----

Result<GraphChatMessageList> decode_graph_chat_messages(std::string_view text) {
  // A key given twice is tolerated in Graph's answers, unlike in the configuration file. `value`
  // below points into `doc`, so `doc` must outlive it.
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  const nlohmann::json* value = TRY(poll_value_array(doc, "struct GraphChatMessageList"));
  GraphChatMessageList list;
  if (value)
    for (const nlohmann::json& item : *value) list.value.push_back(TRY(read_chat_message(item)));
  return list;
}

Result<GraphChatList> decode_graph_chat_list(std::string_view text) {
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  const nlohmann::json* value = TRY(poll_value_array(doc, "struct GraphChatList"));
  GraphChatList list;
  if (!value) return list;
  for (const nlohmann::json& item : *value) {
    TRY(json::expect_object(item, "struct GraphChat"));
    GraphChat chat;
    chat.id = TRY(json::read_field<std::string>(item, "id"));
    chat.chatType = TRY(json::read_optional_value<std::string>(item, "chatType"));
    // Absent members stay apart from an empty list in the record, though choose_self_chat passes
    // over both.
    if (const nlohmann::json* members = json::find_present_field(item, "members")) {
      if (!members->is_array()) return fail(json::invalid_type_error(*members, "a sequence"));
      std::vector<GraphChatMember> read;
      for (const nlohmann::json& member : *members) {
        TRY(json::expect_object(member, "struct GraphChatMember"));
        read.push_back(GraphChatMember{TRY(json::read_optional_value<std::string>(member, "userId"))});
      }
      chat.members = std::move(read);
    }
    list.value.push_back(std::move(chat));
  }
  return list;
}

std::optional<std::string> choose_self_chat(const GraphChatList& chats, std::string_view person_id) {
  for (const GraphChat& chat : chats.value) {
    if (chat.chatType != "oneOnOne" || !chat.members || chat.members->empty()) continue;
    bool all_person = true;
    // A member without a userId differs from any person, so it rules the chat out. With person A,
    // members [A] match, while [A, B] and [A, none] do not.
    for (const GraphChatMember& member : *chat.members)
      if (member.userId != person_id) all_person = false;
    if (all_person) return chat.id;
  }
  return std::nullopt;
}

// ---- Texts ----

std::string html_to_plain_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    // The line feed is written before the tag is skipped. Everything from here to the next ">" is
    // dropped, so a "<" that is not closed hides the rest of the text.
    if (c == '<') {
      if (breaks_line(tag_lookahead(html, i + 1))) out += '\n';
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" survives as the visible text
  // "<b>". In full, "<p>Hi&nbsp; there</p>" becomes a line feed, "Hi", two spaces, "there" and a
  // line feed, and then collapses to "Hi there".
  replace_every(out, "&nbsp;", " ");
  replace_every(out, "&amp;", "&");
  replace_every(out, "&lt;", "<");
  replace_every(out, "&gt;", ">");
  replace_every(out, "&quot;", "\"");
  replace_every(out, "&#39;", "'");
  return collapse_text_lines(out);
}

std::string collapse_text_lines(std::string_view input) {
  std::string joined;
  joined.reserve(input.size());
  std::size_t start = 0;
  // The bound includes the size itself, so the last line is read with or without a final line
  // feed; an empty input makes one pass and yields nothing.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::vector<std::string_view> words = text::split_white_space(input.substr(start, end - start));
    if (!words.empty()) {
      // The separator goes in front of later lines only, so dropped lines leave no gap: "a  b", an
      // empty line and " c " become "a b" and "c".
      if (!joined.empty()) joined += '\n';
      for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) joined += ' ';
        joined.append(words[w]);
      }
    }
    start = end + 1;
  }
  return std::string(text::trim(joined));
}

std::string normalize_graph_timestamp(std::string_view timestamp) {
  std::string_view t = text::trim(timestamp);
  while (t.ends_with('Z')) t.remove_suffix(1);
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? std::string_view() : text::cut_scalars(t.substr(dot + 1), 7));
  // The cut above leaves at most seven scalars, so this count cannot go below zero. "09:15:02Z"
  // ends as "09:15:02.0000000", and nine digits "123456789" end as "1234567".
  fraction.append(7 - text::scalar_count(fraction), '0');
  return std::string(whole) + "." + fraction;
}

bool is_newer_graph_timestamp(std::string_view candidate, const std::optional<std::string>& last) {
  if (text::trim(candidate).empty()) return false;
  if (!last || text::trim(*last).empty()) return true;
  // Equal width makes byte order the order of time. Raw text would not do: "02Z" sorts after
  // "02.5Z" because "Z" is greater than ".". Equal times are not newer, so the message at the
  // watermark is not taken twice.
  return normalize_graph_timestamp(candidate) > normalize_graph_timestamp(*last);
}

// ---- The loop ----

void handle_teams_message(const GraphChatMessage& message, const TeamsConfig& cycle_config) {
  const std::string text = plain_text_of(message);
  if (message.messageType != "message") return;
  if (text::trim(text).empty()) return;
  // Compared with the cycle's copy, not the saved mark, so two messages of one page with the same
  // time both pass. A message without a time counts as not new and ends here.
  if (!is_newer_graph_timestamp(message.createdDateTime.value_or(""), cycle_config.lastSeen)) return;

  // The ledger is read afresh: a job's answer posted while this cycle's page was on its way is in
  // the page but not in the cycle's copy, and would come back to the agent as the owner's words.
  auto fresh = load_config();
  // `ledger` refers into `fresh` or the cycle's copy, so neither may go away before the search. An
  // unreadable file falls back to the older list.
  const std::vector<std::string>& ledger = fresh ? fresh->sentLedger : cycle_config.sentLedger;
  const bool own = std::ranges::find(ledger, message.id) != ledger.end() || has_reply_prefix(text);
  std::optional<std::string> sender;
  if (message.from && message.from->user) sender = message.from->user->id;
  // Both ids must be present and equal; a missing sender or an unset owner makes the message a
  // stranger's.
  const bool owner = !own && sender && cycle_config.ownerUserId && *sender == *cycle_config.ownerUserId;

  // Moved before the message is acted on, so a stop during handling loses it rather than running
  // its request twice. Own and strangers' messages move it too, or each cycle would examine and
  // log them again.
  if (message.createdDateTime) advance_watermark(*message.createdDateTime);
  if (own) return;
  const std::string chat = cycle_config.selfChatId.value_or("");
  if (!owner) {
    diagnostic_line("[teams] dropping message from non-owner user in self-chat (from=" + text::debug_option(sender) + ")");
    audit_teams_drop("teams.dropped_non_owner_user", "Dropped Teams message from non-owner user in self-chat",
                     {{"chat_id", chat}, {"message_id", message.id}});
    return;
  }
  handle_owner_message(Inbound{.chat = chat, .message_id = message.id, .text = text});
}

poll_pacing::PollRun teams_poller(const poll_pacing::Pacing& pacing) {
  poll_pacing::PollRun run;
  diagnostic_line("[teams] poller starting");
  while (poll_pacing::next_cycle(pacing, run)) {
    // Loaded every cycle, so a switch-off or a changed chat takes effect without restarting the
    // loop.
    auto config = load_config();
    // An unreadable file does not end the loop; it waits and tries again.
    if (!config) {
      poll_pacing::pause(pacing, run, kTeamsPollIntervalSecs);
      continue;
    }
    if (!config->enabled || !config->selfChatId) return poll_ended(std::move(run));
    Status cycle = poll_cycle(*config);
    // A lost Microsoft connection is the one cycle error that ends the loop. The rest are logged
    // and met with the usual pause.
    if (!cycle && cycle.error().kind == "not_connected") {
      diagnostic_line("[teams] poller: Microsoft disconnected; disabling");
      (void)update_teams_config([](TeamsConfig& fresh) -> Status {
        // The binding, watermark and ledger are kept; with `enabled` saved as false, a later start
        // returns without a loop.
        fresh.enabled = false;
        return {};
      });
      return poll_ended(std::move(run));
    }
    if (!cycle) diagnostic_line("[teams] poller: " + cycle.error().kind + " " + cycle.error().message + "; backing off");
    poll_pacing::pause(pacing, run, kTeamsPollIntervalSecs);
  }
  // Reached when next_cycle grants no further cycle; the flag must be released here as well, or no
  // later loop could start.
  poller_running().store(false);
  return run;
}

void start() {
  auto config = load_config();
  if (!config) {
    diagnostic_line("[teams] start: load_config failed (" + config.error().kind + " " + config.error().message +
              "); skipping");
    return;
  }
  if (!config->enabled || !config->selfChatId || !config->ownerUserId) return;
  // The exchange tests and sets in one step, so of two simultaneous callers one gets the loop and
  // the other is refused.
  if (poller_running().exchange(true)) {
    diagnostic_line("[teams] poller already running");
    return;
  }
  auto thread = runtime::spawn_named("teams-poller", [] { (void)teams_poller(); });
  if (!thread || !thread->detach()) {
    // The flag was taken before the thread existed, so it is given back here; otherwise every
    // later start would be refused.
    poller_running().store(false);
    diagnostic_line("[teams] poller did not start");
  }
}

Result<poll_pacing::PollRun> run_teams_poll(std::size_t cycles) {
  // Takes the same flag as start, and teams_poller releases it on its way out.
  if (poller_running().exchange(true)) return fail(invalid_error("poller already running"));
  return teams_poller(poll_pacing::recorded(cycles));
}

// ---- The job runner ----

void run_teams_job(std::string chat_id, std::string job_id) {
  channel_bridge::ChannelJobRow row;
  row.log_prefix = "[teams]";
  row.session_key = session_key_of(chat_id);
  row.credential_kind = "upstream";
  row.failure_replies = false;
  // The chat id is moved into the callback, so the session key above has to be built from it
  // first.
  row.reply = [chat = std::move(chat_id)](const std::string& request_id, const std::string& source,
                                          const std::string& kind, const std::string& text) {
    return reply_teams_with_receipt(
        TeamsReply{.chatId = chat, .requestId = request_id, .sourceText = source, .kind = kind, .text = text});
  };
  channel_bridge::run_channel_job(row, job_id);
}

}  // namespace orrivel::teams_remote
