// The e-mail-in poll loop: once a minute the unread mail of the owner's inbox, the owner's mail
// with the marker and the token marked read and handed to the channel hub, everything else left
// untouched; the hand-off of a message that becomes a job, and the job's runner.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bridge/audit.h"
#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/email_remote.h"
#include "bridge/email_remote/internal.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/runtime.h"
#include "bridge/safety.h"
#include "bridge/secure_random.h"
#include "bridge/teams_remote.h"
#include "bridge/text.h"

namespace orrivel::email_remote {
namespace {

// Counted in Unicode scalars, not bytes, so a cut never splits a multi-byte character. The "Email:
// " prefix and the ellipsis come on top of the 60.
constexpr std::size_t kEmailSummaryScalars = 60;

// Set by start (or a bounded run) and cleared by the loop on every way out. Never destroyed, so a
// loop still running while the process ends never touches a dead object.
std::atomic<bool>& email_poller_running() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

// ---- Graph's records ----

Result<GraphMessage> read_graph_message(const nlohmann::json& doc) {
  // Only the id is required; the other fields may be absent. A failure here is not confined to one
  // message: decode_graph_message_list passes it on, so the whole page is refused and the cycle
  // handles none of its mail.
  TRY(json::expect_object(doc, "struct GraphMessage"));
  GraphMessage m;
  m.id = TRY(json::read_field<std::string>(doc, "id"));
  m.subject = TRY(json::read_optional_value<std::string>(doc, "subject"));
  m.bodyPreview = TRY(json::read_optional_value<std::string>(doc, "bodyPreview"));
  m.conversationId = TRY(json::read_optional_value<std::string>(doc, "conversationId"));
  // Each level of from, emailAddress and address may be missing on its own. The gap is kept as an
  // empty optional rather than an error, and sender_address_of later turns it into an empty
  // sender.
  if (const nlohmann::json* from = json::find_present_field(doc, "from")) {
    TRY(json::expect_object(*from, "struct GraphRecipient"));
    GraphRecipient recipient;
    if (const nlohmann::json* address = json::find_present_field(*from, "emailAddress")) {
      TRY(json::expect_object(*address, "struct GraphEmailAddress"));
      recipient.emailAddress = GraphEmailAddress{TRY(json::read_optional_value<std::string>(*address, "address"))};
    }
    m.from = std::move(recipient);
  }
  if (const nlohmann::json* body = json::find_present_field(doc, "body")) {
    TRY(json::expect_object(*body, "struct GraphBody"));
    GraphBody b;
    b.contentType = TRY(json::read_optional_value<std::string>(*body, "contentType"));
    b.content = TRY(json::read_optional_value<std::string>(*body, "content"));
    m.body = std::move(b);
  }
  return m;
}

// An empty result stands for "no sender known". is_owner_sender refuses empty strings, so such a
// mail can never pass as the owner's.
std::string sender_address_of(const GraphMessage& message) {
  if (!message.from || !message.from->emailAddress || !message.from->emailAddress->address) return {};
  return *message.from->emailAddress->address;
}

// The limit is inclusive: a trimmed text of exactly 60 scalars is kept whole, while one of 75
// becomes its first 60 plus an ellipsis.
std::string email_job_summary(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (text::scalar_count(trimmed) <= kEmailSummaryScalars) return "Email: " + std::string(trimmed);
  return "Email: " + std::string(text::cut_scalars(trimmed, kEmailSummaryScalars)) + "\u2026";
}

// ---- Handling ----

struct InboundMail {
  // Graph's own id, unescaped; reply_email_with_receipt makes the path segment from it again for
  // each reply.
  std::string message_id{};
  std::string text{};
  std::string session_key{};
};

// The result is dropped on purpose: the mail is already marked read by now, so a failed reply is
// not tried again.
void reply_on_thread(const InboundMail& in, std::string kind, std::string text) {
  (void)reply_email_with_receipt(EmailReply{
      .messageId = in.message_id, .sourceText = in.text, .kind = std::move(kind), .text = std::move(text)});
}

// The message becomes a job: a failure before the acknowledgement abandons it without a word.
void hand_off_email_job(const InboundMail& in, const OwnerBinding& binding, jobs::JobClass job_class) {
  // The order of the steps matters: seal, create the directory, acknowledge, then run. Each step
  // returns early on failure, so no runner starts for a job that was not sealed, stored and
  // acknowledged.
  auto store = jobs::open_default();
  if (!store) return;
  jobs::Job job = jobs::new_job(in.text, job_class, jobs::JobOrigin::email_in);
  job.chatId = in.message_id;
  job.summary = email_job_summary(in.text);
  // The seal request ties the text to the owner, the binding generation and the mail it came from,
  // the same values under which the acknowledgement and the final reply are sent.
  const jobs::OwnerJobRequest request{.text = in.text,
                                      .ingress = RequestIngress::paired_email,
                                      .ownerPrincipal = binding.principal,
                                      .bindingGeneration = binding.bindingGeneration,
                                      .originMessageId = in.message_id};
  // Sealed before the directory is made, so a failed seal leaves no job behind in the store.
  if (!jobs::seal_owner_job_source(job, request, channel_bridge::bridge_credential_sources().job_seal)) return;
  auto created = jobs::create_job_dir(*store, std::move(job));
  if (!created) return;
  const std::string ack = "\u25B6 working on it (job " + created->id + "). I'll reply on this thread when it's done.";
  // The owner may have read an acknowledgement whose receipt failed; the job still never runs, so
  // a failed ledger can never start work twice.
  if (!reply_email_with_receipt(
          EmailReply{.messageId = in.message_id, .sourceText = in.text, .kind = "ack", .text = ack})) {
    // The job directory already exists at this point, so it is marked cancelled instead of being
    // left looking like work still to do. The return also skips the history entry.
    created->status = jobs::JobStatus::cancelled;
    (void)jobs::save_job_state(*store, *created);
    return;
  }
  // Written before the runner starts, so the request and its acknowledgement precede whatever the
  // job itself may add to this conversation.
  channel_routing::append_channel_history(in.session_key, in.text, ack);
  auto runner = runtime::spawn_named("email-in-job",
                                     [key = in.session_key, id = created->id] { run_email_in_job(key, id); });
  if (runner) (void)runner->detach();
}

// One cycle: the inbox page read and each message handled in the order Graph gave.
Status email_poll_cycle(const EmailInConfig& config) {
  // Graph's error is passed up unchanged because email_in_poller looks for the kind
  // "not_connected" in it. Wrapping it, as the parse error below is wrapped, would keep the
  // channel from being switched off.
  const microsoft_graph::GraphResponse page = TRY(microsoft_graph::graph_get(kInboxUnreadPath));
  auto list = decode_graph_message_list(page.body);
  if (!list) return fail(upstream_error("messages parse: " + list.error().message));
  // Handling returns nothing, so a mail that is dropped or fails does not stop the ones after it.
  // All of them are judged by the owner and token read at the start of the cycle.
  for (const GraphMessage& message : list->value) handle_email_message(message, config);
  return {};
}

// For the exits the loop decides itself. `ended` tells them apart from a run that stopped because
// next_cycle allowed no further cycle.
poll_pacing::PollRun email_poll_ended(poll_pacing::PollRun run) {
  email_poller_running().store(false);
  diagnostic_line("[email-in] poller exited");
  run.ended = true;
  return run;
}

// The binding generation is not checked here: load_config mints a missing one for exactly this
// combination of fields, and email_owner_binding insists on it before anything is routed.
bool email_config_complete(const EmailInConfig& config) {
  return config.enabled && config.secretToken && config.ownerAddress;
}

}  // namespace

// ---- Records and rules ----

Result<GraphMessageList> decode_graph_message_list(std::string_view text) {
  // Repeated keys are tolerated because this text comes from Graph, not from our own writer.
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  TRY(json::expect_object(doc, "struct GraphMessageList"));
  // An absent list and one of the wrong type are both errors, whereas an empty array is a normal
  // answer and gives a cycle with nothing to do.
  const nlohmann::json* value = json::find_field(doc, "value");
  if (!value) return fail(json::missing_field_error("value"));
  if (!value->is_array()) return fail(json::invalid_type_error(*value, "a sequence"));
  GraphMessageList list;
  for (const nlohmann::json& item : *value) list.value.push_back(TRY(read_graph_message(item)));
  return list;
}

// Surrounding white space and ASCII case are ignored; other characters must match exactly. ASCII
// lowering keeps the length, so comparing sizes first is only a shortcut. email_owner_binding
// builds the principal with the same trimming and lowering.
bool is_owner_sender(std::string_view sender, std::string_view owner) {
  const std::string_view s = text::trim(sender);
  const std::string_view o = text::trim(owner);
  return !s.empty() && !o.empty() && s.size() == o.size() && text::ascii_lower(s) == text::ascii_lower(o);
}

// The token must be the first word after the first marker. With token "abc", marker then "ABC
// please" passes, but marker then "please abc" or "abc," does not. Only the subject is lowered, so
// a token containing a capital letter would never match.
bool subject_carries_token(std::string_view subject, std::string_view token) {
  if (token.empty()) return false;
  const std::string lowered = text::to_lower_full(subject);
  const std::size_t marker = lowered.find(kSubjectMarker);
  if (marker == std::string::npos) return false;
  const std::vector<std::string_view> words =
      text::split_white_space(std::string_view(lowered).substr(marker + kSubjectMarker.size()));
  return !words.empty() && words.front() == token;
}

// The full body wins over the preview unless it is blank. HTML that reduces to no text does not
// fall back to the preview; the result is then empty and the caller drops the mail.
std::string message_text_of(const GraphMessage& message) {
  if (message.body && message.body->content && !text::trim(*message.body->content).empty()) {
    const std::string& content = *message.body->content;
    if (message.body->contentType && text::ascii_lower(*message.body->contentType) == "html")
      return teams_remote::html_to_plain_text(content);
    return std::string(text::trim(content));
  }
  return std::string(text::trim(message.bodyPreview.value_or("")));
}

// Mails of one conversation share a key and therefore a history; without a conversation id each
// mail stands alone. Both forms must keep the "email:" prefix, since the purge on disabling
// recognises e-mail histories by it.
std::string session_key_of(const GraphMessage& message) {
  if (message.conversationId) {
    const std::string_view conversation = text::trim(*message.conversationId);
    if (!conversation.empty()) return "email:thread:" + std::string(conversation);
  }
  return "email:" + message.id;
}

// ---- The loop ----

void handle_email_message(const GraphMessage& message, const EmailInConfig& cycle_config) {
  // Both checks come before any call to Graph, so mail that is not a request stays unread. A
  // missing owner, subject or token becomes an empty string, which the checks refuse.
  if (!is_owner_sender(sender_address_of(message), cycle_config.ownerAddress.value_or(""))) return;
  if (!subject_carries_token(message.subject.value_or(""), cycle_config.secretToken.value_or(""))) return;
  // A mail whose id cannot name it in a path is left alone: unread, unanswered.
  auto segment = microsoft_graph::graph_id_segment(message.id);
  if (!segment) {
    diagnostic_line("[email-in] skipping a mail: " + segment.error().message);
    return;
  }
  // Marked read before anything can fail: a qualifying mail is handled at most once.
  (void)microsoft_graph::graph_patch_json("/me/messages/" + *segment, R"({"isRead":true})");

  const std::string text = message_text_of(message);
  if (text::trim(text).empty()) return;
  // Tested before the scan and the router, because an answer to our own reply would come back to
  // the inbox as well and could start an endless exchange.
  if (detail::is_echo_of_own_reply(text)) return;
  const InboundMail in{.message_id = message.id, .text = text, .session_key = session_key_of(message)};

  const ScanResult scan = scan_prompt_injection(in.text, "email_inbound");
  // Only a block verdict stops the mail; any milder one goes on to the router. The audit entry
  // holds a hash of the message id and the number of flags, not the mail's text.
  if (scan.recommendation == ScanRecommendation::block) {
    reply_on_thread(in, "safety",
                    "\U0001F6E1 I dropped this email because the safety scanner flagged a high-confidence "
                    "prompt-injection pattern. If this was a forward, re-send just your own request.");
    (void)audit_log_append(AuditEvent{.kind = "email_in.dropped_injection",
                                      .severity = "warning",
                                      .summary = "Dropped inbound email flagged as prompt-injection",
                                      .surface = "email-in",
                                      .details = {{"message_id_sha256", sha256_hex(message.id)},
                                                  {"flags", scan.flags.size()}}});
    return;
  }

  // Read afresh instead of taken from the cycle's configuration, so switching the channel off
  // halfway through a page stops the remaining mail here.
  auto binding = email_owner_binding();
  if (!binding || !*binding) return;
  const channel_routing::RouterSources sources{.credentials = channel_bridge::bridge_credential_sources().model,
                                               .jobs = {}};
  const channel_routing::RouteDecision decision =
      channel_routing::route_channel_message(in.text, in.session_key, (*binding)->principal,
                                             (*binding)->bindingGeneration, RequestIngress::paired_email, sources);
  // A direct answer ends the matter without a job; otherwise the decision carries the job class
  // for the hand-off.
  if (const auto* answer = std::get_if<channel_routing::Reply>(&decision)) {
    reply_on_thread(in, "quick", answer->text);
    return;
  }
  hand_off_email_job(in, **binding, std::get<channel_routing::OpenJob>(decision).job_class);
}

// The caller must already have claimed the running flag, as start and run_email_in_poll do; this
// function only clears it.
poll_pacing::PollRun email_in_poller(const poll_pacing::Pacing& pacing) {
  poll_pacing::PollRun run;
  diagnostic_line("[email-in] poller starting");
  while (poll_pacing::next_cycle(pacing, run)) {
    auto config = load_config();
    // An unreadable file is not a reason to stop: the loop waits one interval and reads again, so
    // it recovers once the file does.
    if (!config) {
      poll_pacing::pause(pacing, run, kEmailInPollIntervalSecs);
      continue;
    }
    // The configuration is read in every cycle, so disabling needs no signal to this thread; the
    // loop ends at its next read.
    if (!email_config_complete(*config)) return email_poll_ended(std::move(run));
    Status cycle = email_poll_cycle(*config);
    if (!cycle && cycle.error().kind == "not_connected") {
      diagnostic_line("[email-in] poller: Microsoft disconnected; disabling");
      // On a fresh read; an unreadable file is left as it is rather than replaced by defaults.
      (void)update_email_in_config([](EmailInConfig& fresh) -> Status {
        // Only the switch is cleared. The token, owner and generation stay in the file, unlike in
        // email_in_disable, which also removes the token and the generation.
        fresh.enabled = false;
        return {};
      });
      return email_poll_ended(std::move(run));
    }
    if (!cycle)
      diagnostic_line("[email-in] poller: " + cycle.error().kind + " " + cycle.error().message + "; backing off");
    poll_pacing::pause(pacing, run, kEmailInPollIntervalSecs);
  }
  // Reached when next_cycle ends the run. The flag must be released here too, or no later start or
  // bounded run could claim it.
  email_poller_running().store(false);
  return run;
}

void start() {
  auto config = load_config();
  if (!config) {
    diagnostic_line("[email-in] start: load_config failed (" + config.error().kind + " " + config.error().message +
               "); skipping");
    return;
  }
  if (!email_config_complete(*config)) return;
  // The exchange tests and claims in one step, so of two simultaneous callers only one sees false
  // and starts a loop.
  if (email_poller_running().exchange(true)) {
    diagnostic_line("[email-in] poller already running");
    return;
  }
  auto thread = runtime::spawn_named("email-in-poller", [] { (void)email_in_poller(); });
  if (!thread || !thread->detach()) {
    // The loop normally clears the flag; when no thread was started there is no loop to do so, and
    // every later start would be turned away.
    email_poller_running().store(false);
    diagnostic_line("[email-in] poller did not start");
  }
}

// Runs the loop on the caller's thread for a limited number of cycles. It shares the flag with
// start, so it never polls the inbox alongside the background loop.
Result<poll_pacing::PollRun> run_email_in_poll(std::size_t cycles) {
  if (email_poller_running().exchange(true)) return fail(invalid_error("poller already running"));
  return email_in_poller(poll_pacing::recorded(cycles));
}

// ---- The job runner ----

void run_email_in_job(std::string session_key, std::string job_id) {
  // Both arguments are taken by value because this runs on a detached thread that outlives
  // hand_off_email_job and its locals.
  channel_bridge::ChannelJobRow row;
  row.log_prefix = "[email-in]";
  row.session_key = std::move(session_key);
  row.credential_kind = "upstream";
  row.failure_replies = false;
  // The request id handed back is used as the id of the mail to answer. The reply's status is
  // returned, not swallowed, so the job code learns whether it went out.
  row.reply = [](const std::string& request_id, const std::string& source, const std::string& kind,
                 const std::string& text) {
    return reply_email_with_receipt(
        EmailReply{.messageId = request_id, .sourceText = source, .kind = kind, .text = text});
  };
  channel_bridge::run_channel_job(row, job_id);
}

}  // namespace orrivel::email_remote
