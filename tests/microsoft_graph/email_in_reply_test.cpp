// The receipted reply on the owner's mail thread and the owner's mail handled in process, against
// the Graph stand-in. The account credential comes through the bridges' test seam; the device
// identity and the tool ledger are the real ones of the test HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/agent.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs/planner.h"
#include "bridge/jobs/store.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/model_client.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/tools/audit_record.h"
#include "microsoft_graph/email_in_fixture.h"
#include "support/dispatch_producer.h"

namespace orrivel::email_remote::email_testing {
namespace {

using namespace std::chrono_literals;
using local_tool_ledger::LocalToolAuditRecord;

// SetUp derives the ledger key from this tenant id and use_mail_credential hands out the same
// tenant, so the receipts can be verified with that key.
const TenantCredential kMailTenant{"tenant-mail", "bearer-mail"};

// The model the job runner builds from the credential: a one-step plan and a reflection that the
// goal is reached; the classifier's call goes to the Graph stand-in, which refuses it.
class MailModelClient final : public ModelClient {
 public:
  // The evaluator's prompt is the only thing told apart; any other request gets the plan. With a
  // single step in the plan, a job needs one agent turn before it is judged done.
  ModelResult<ModelReply> complete(ModelRequest request) override {
    ModelReply reply;
    reply.text = request.system == jobs::kEvaluatorPrompt
                     ? R"({"goal_achieved":true,"notes":"Done."})"
                     : R"({"goal_summary":"report","steps":[{"id":"s1","title":"Write it"}]})";
    return reply;
  }
};

class EmailMailTest : public EmailStandIn {
 protected:
  void SetUp() override {
    // The device identity must exist first, because the ledger key is derived from it together
    // with the tenant id.
    auto device = ensure_device_identity();
    ASSERT_TRUE(device) << device.error().message;
    key = local_tool_ledger::ledger_privacy_key(*device, kMailTenant.tenant_id);
    seed_mail(configured());
  }
  // The backend is held outside the fixture and its lambda points at this object, so it is cleared
  // before the object goes away.
  void TearDown() override { agent::set_agent_session_backend({}); }

  static void use_mail_credential() {
    // One credential serves replies, job sealing and the model alike. The model client is replaced
    // as well, so planning and evaluation never leave the process.
    const auto credential = [] { return std::expected<TenantCredential, WizardError>(kMailTenant); };
    channel_bridge::set_bridge_credential_sources_for_testing(channel_bridge::BridgeCredentialSources{
        .reply = credential,
        .job_seal = credential,
        .model = credential,
        .model_client = [](const TenantCredential&) -> std::unique_ptr<ModelClient> {
          return std::make_unique<MailModelClient>();
        }});
  }
  // Every agent turn (quick answers and job steps) answers `text`; the turns are counted.
  void agent_answers(std::string text) {
    // The lambda keeps its own copy of the text, so a later call with another text replaces the
    // answer for the turns that follow.
    agent::set_agent_session_backend(
        [this, text](const agent::TurnRequest&) -> agent::AgentResult<agent::AgentTurnResult> {
          ++turns;
          agent::AgentTurnResult result;
          result.text = text;
          return result;
        });
  }

  // The message id here, and the text "hello owner" that most callers pass, are strings
  // expect_mail_receipt looks for in the ledger; change them together.
  static EmailReply reply_of(std::string text) {
    return EmailReply{.messageId = "graph-msg-9", .sourceText = "what is on today?", .kind = "quick",
                      .text = std::move(text)};
  }
  // The intent admitted before the POST and the one outcome after it.
  void expect_mail_receipt(tools::AuditOutcome outcome, std::optional<std::string> error_kind) const {
    const auto all = ::orrivel::testing::ledger_audit_records(home.state_dir());
    // Exactly two records, so this holds only after a single reply in a fresh HOME. A test that
    // sends more replies must call it before the next one.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].outcome, tools::AuditOutcome::intent_persisted);
    // The shared execution id is what ties the outcome to its intent.
    EXPECT_EQ(all[1].executionId, all[0].executionId);
    EXPECT_EQ(all[1].outcome, outcome);
    EXPECT_EQ(all[1].errorKind, error_kind);
    for (const LocalToolAuditRecord& r : all) {
      EXPECT_EQ(r.toolName, "channel.reply");
      EXPECT_EQ(r.requestIngress, "paired_email");
      EXPECT_TRUE(tools::audit_record_verifies(r, key.span()));
      // The serialised record is searched, so the owner's address, the message id or the reply
      // text would be found in whichever field it leaked into.
      const std::string text = tools::write_audit_record(r);
      for (std::string_view secret : {std::string_view("owner@example.test"), std::string_view("graph-msg-9"),
                                      std::string_view("hello owner")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  // One message of the inbox handled with the stored configuration.
  void mail_arrives(const InboxMail& mail) {
    // The mail goes through JSON and the real decoder, so the handler gets what a listed page
    // would give it, trimming and null cases included.
    auto page = decode_graph_message_list(nlohmann::json{{"value", {inbox_mail_json(mail)}}}.dump());
    ASSERT_TRUE(page) << page.error().message;
    handle_email_message(page->value.at(0), stored_mail());
  }
  // A store that cannot be opened or listed reads as no jobs.
  static std::vector<jobs::Job> mail_jobs() {
    auto store = jobs::open_default();
    return store ? jobs::list_jobs(*store).value_or(std::vector<jobs::Job>{}) : std::vector<jobs::Job>{};
  }
  // Checks every 20 ms for up to 60 s, and once more after the deadline, so a condition met during
  // the last sleep still counts.
  static bool wait_until(const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  SecretBytes key;
  // Atomic because job steps take their turns away from the test's thread.
  std::atomic<int> turns{0};
  // The classifier's model call goes to the stand-in, which refuses it: a message that is no
  // greeting becomes a job.
  testing::ScopedEnv proxy_{std::string(kModelProxyUrlVariable),
                            "https://graph.microsoft.test:" + std::to_string(server().port()) + "/v1"};
};

// ---- The receipted reply ----

TEST_F(EmailMailTest, WithoutAnActiveBindingNothingIsPreparedOrSent) {
  // A working credential is in place, so the refusal can only come from the disabled channel.
  use_mail_credential();
  EmailInConfig off = configured();
  off.enabled = false;
  seed_mail(off);
  auto replied = reply_email_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), invalid_error("Email owner binding is not active"));
  EXPECT_TRUE(requests().empty());
  // Not even an intent is written: the binding is checked before the ledger is touched.
  EXPECT_TRUE(::orrivel::testing::ledger_audit_records(home.state_dir()).empty());
}

TEST_F(EmailMailTest, OnThisPlatformAReplyEndsAtTheAccountCredential) {
  // No credential seam is set here, so the reply asks the platform's own credential loader and
  // returns its error unchanged.
  auto replied = reply_email_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(),
            (ErrorRecord{"platform_unsupported", "wizard_load_credentials is unsupported on this platform"}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(EmailMailTest, TheReplyGoesToTheMessageAsACommentWithACompletedReceipt) {
  use_mail_credential();
  // Two spaces go in and one comes out, as the body below shows: the comment is the cleaned text
  // and not the raw one.
  ASSERT_TRUE(reply_email_with_receipt(reply_of("hello  owner")));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1.0/me/messages/graph-msg-9/reply");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-fresh");
  EXPECT_EQ(sent[0].body, R"({"comment":"hello owner"})");
  // Checked before the loop below, whose replies add records of their own.
  expect_mail_receipt(tools::AuditOutcome::completed, std::nullopt);

  // The sender rule decides the comment.
  for (std::string text : {"<|start|> <|channel|>", ""}) {
    EmailReply reply = reply_of(text);
    reply.messageId = "AAMk=/x";  // one path segment whatever the id holds
    ASSERT_TRUE(reply_email_with_receipt(reply)) << text;
  }
  const auto all = replies();
  ASSERT_EQ(all.size(), 3u);
  // Text that is only control markup becomes a notice, while an empty text is posted as it is. In
  // the id "/" turns into %2F and "=" stays.
  EXPECT_EQ(all[1], std::make_pair(std::string("/v1.0/me/messages/AAMk=%2Fx/reply"),
                                   std::string("(agent emitted only control markup; suppressed)")));
  EXPECT_EQ(all[2].second, "");
}

TEST_F(EmailMailTest, AnIdThatCannotBeAPathSegmentIsRefusedBeforeAnythingIsPrepared) {
  use_mail_credential();
  for (const char* id : {"", ".", ".."}) {
    EmailReply reply = reply_of("hello");
    reply.messageId = id;
    const Status replied = reply_email_with_receipt(reply);
    ASSERT_FALSE(replied) << id;
    // The error text is the one the poll loop logs when it skips such a mail.
    EXPECT_EQ(replied.error(), (ErrorRecord{"invalid", "a Graph id cannot be empty or a dot segment"})) << id;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(EmailMailTest, AGraphFailureIsProviderFailedWithGraphsError) {
  use_mail_credential();
  reply_answer({.status = 500, .body = R"({"error":{"code":"ErrorInternalServerError"}})"});
  auto replied = reply_email_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  // The caller gets the method, path, status and body of the failure, while the ledger keeps only
  // the short kind "provider_failed".
  EXPECT_EQ(replied.error(), upstream_error(R"(POST /me/messages/graph-msg-9/reply status=500: )"
                                            R"({"error":{"code":"ErrorInternalServerError"}})"));
  expect_mail_receipt(tools::AuditOutcome::failed, "provider_failed");
}

TEST_F(EmailMailTest, AHaltWhileGraphHoldsTheReplyEndsItHalted) {
  use_mail_credential();
  testing::HttpResponse slow{.status = 202};
  slow.delay_before_headers = 20s;
  reply_answer(slow);
  std::thread halter([&] {
    if (server().wait_for_requests(1, 30s)) engage_halt("test halt", false);
  });
  const auto started = std::chrono::steady_clock::now();
  auto replied = reply_email_with_receipt(reply_of("hello owner"));
  halter.join();
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), (ErrorRecord{"halted", "channel reply cancelled by global halt"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // loose: long before the stand-in answers
  // The intent was already written, so a halted reply still needs its closing record.
  expect_mail_receipt(tools::AuditOutcome::failed, "halted");
}

// ---- The owner's mail ----

TEST_F(EmailMailTest, AQuickAnswerGoesOnTheThreadUnderItsSessionKey) {
  use_mail_credential();
  agent_answers("Hello! All quiet here.");
  mail_arrives({.id = "m1", .content = "hi", .conversation = "  conv-1 "});
  mail_arrives({.id = "m2", .content = "hello", .preview = "ignored"});
  EXPECT_EQ(targets_of("PATCH"), (std::vector<std::string>{"/v1.0/me/messages/m1", "/v1.0/me/messages/m2"}));
  EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{
                           {"/v1.0/me/messages/m1/reply", "Hello! All quiet here."},
                           {"/v1.0/me/messages/m2/reply", "Hello! All quiet here."}}));
  // Two entries per exchange, the owner's text and the answer. The padded conversation id is
  // trimmed in the key, and m2, which has none, is filed under its message id.
  EXPECT_EQ(channel_routing::load_channel_history("email:thread:conv-1").size(), 2u);
  EXPECT_EQ(channel_routing::load_channel_history("email:m2").size(), 2u);

  // A blank plain body gives way to the preview; with both blank the mail is only marked read.
  mail_arrives({.id = "m3", .content = " \n ", .preview = " thanks "});
  mail_arrives({.id = "m4", .content = "", .preview = "  "});
  const auto m3 = channel_routing::load_channel_history("email:m3");
  ASSERT_EQ(m3.size(), 2u);
  EXPECT_EQ(m3[0].text, "thanks");
  EXPECT_EQ(targets_of("PATCH").size(), 4u);
  // Three replies for four mails: m4 had no text in its body or its preview, so nothing answered
  // it.
  EXPECT_EQ(replies().size(), 3u);
  EXPECT_TRUE(mail_jobs().empty());
}

// The path is: text, refused classifier, job, acknowledgement, one agent step, evaluation,
// settlement. Both replies go to the same message, and both are added to the thread's history.
TEST_F(EmailMailTest, ARoutedMessageBecomesAnAcknowledgedJobSettledOnTheThread) {
  use_mail_credential();
  agent_answers("The report is written.");
  const std::string text(61, 'x');
  mail_arrives({.id = "msg-7", .content = "  " + text + " ", .conversation = "conv-7"});
  // Names the history here and hides the fixture's ledger key of the same name; "turns" further
  // down hides the counter in the same way.
  const std::string key = "email:thread:conv-7";
  // The job runs in the background, so the test waits for its settlement, the third entry after
  // the owner's text and the acknowledgement.
  ASSERT_TRUE(wait_until([&] { return channel_routing::load_channel_history(key).size() >= 3; }));
  const std::vector<jobs::Job> all = mail_jobs();
  ASSERT_EQ(all.size(), 1u);
  const jobs::Job& job = all[0];
  EXPECT_EQ(job.origin, jobs::JobOrigin::email_in);
  // The job keeps the message id, since that is what a reply is posted to; the conversation id
  // goes only into the session key.
  EXPECT_EQ(job.chatId, "msg-7");
  EXPECT_EQ(job.authorizationOriginMessageId, "msg-7");
  EXPECT_EQ(job.authorizationOwnerPrincipal, "email:owner@example.test");
  EXPECT_EQ(job.status, jobs::JobStatus::done);
  const std::string ack = "\u25B6 working on it (job " + job.id + "). I'll reply on this thread when it's done.";
  const std::string settlement = channel_routing::job_progress_reply(job);
  // Graph gets the text after outgoing_channel_text, whereas the history below keeps the text as
  // it was before that step.
  EXPECT_EQ(replies(), (std::vector<std::pair<std::string, std::string>>{
                           {"/v1.0/me/messages/msg-7/reply", channel_routing::outgoing_channel_text(ack)},
                           {"/v1.0/me/messages/msg-7/reply", channel_routing::outgoing_channel_text(settlement)}}));
  const auto turns = channel_routing::load_channel_history(key);
  EXPECT_EQ(turns[0].text, text);
  EXPECT_EQ(turns[1].text, ack);
  EXPECT_EQ(turns[2].text, settlement);
}

TEST_F(EmailMailTest, AFailedAcknowledgementCancelsTheJob) {
  use_mail_credential();
  reply_answer({.status = 500, .body = "mail down"});
  mail_arrives({.id = "msg-8", .content = " " + std::string(58, 'y') + "\u00E9\u00E9\u00E9 "});  // 61 scalars
  const std::vector<jobs::Job> all = mail_jobs();
  ASSERT_EQ(all.size(), 1u);
  // Read without waiting: the job is already cancelled when the handler returns, so no work runs
  // that the owner was never told about.
  EXPECT_EQ(all[0].status, jobs::JobStatus::cancelled);
  EXPECT_EQ(all[0].chatId, "msg-8");
  EXPECT_EQ(all[0].summary, "Email: " + std::string(58, 'y') + "\u00E9\u00E9\u2026");
  // An exchange whose acknowledgement failed leaves no trace in the history.
  EXPECT_TRUE(channel_routing::load_channel_history("email:msg-8").empty());
}

// Replies on the thread come back from the owner's own address with the marker still in the
// subject, so the sender and subject rules would pass them. Without a check on the text, the
// system would go on answering itself.
TEST_F(EmailMailTest, TheSystemsOwnRepliesComingBackGoNowhere) {
  use_mail_credential();
  agent_answers("Hello! All quiet here.");
  mail_arrives({.id = "r1", .content = "hi", .conversation = "conv-r"});
  ASSERT_EQ(turns.load(), 1);
  ASSERT_EQ(replies().size(), 1u);

  // Graph's reply lands in the inbox from the owner, the comment first, the quoted mail after.
  mail_arrives({.id = "echo-1",
                .subject = "RE: @lumivane abcdefgh",
                .content = "<div>Hello!  All quiet here.</div><hr><div><b>From:</b> Owner<br>hi</div>",
                .content_type = "html",
                .conversation = "conv-r"});
  // A job's acknowledgement and settlement come back the same way.
  agent_answers("The report is written.");
  mail_arrives({.id = "r2", .content = "write the report", .conversation = "conv-s"});
  ASSERT_TRUE(wait_until([] { return channel_routing::load_channel_history("email:thread:conv-s").size() >= 3; }));
  const std::vector<std::pair<std::string, std::string>> answered = replies();
  // The quick answer to r1, then the acknowledgement and the settlement of r2; the loop below
  // sends the last two back.
  ASSERT_EQ(answered.size(), 3u);
  // Taken after the settlement, since the job's own step has raised the count too.
  const int turns_before = turns.load();
  for (std::size_t i = 1; i < 3; ++i)
    mail_arrives({.id = "echo-s" + std::to_string(i),
                  .subject = "RE: @lumivane abcdefgh write the report",
                  .content = answered[i].second + "\r\n\r\n-----Original Message-----\r\nwrite the report",
                  .conversation = "conv-s"});
  // No echo reached the agent, although the first one has a doubled space and each carries quoted
  // mail after the reply. The match is on how the text opens, with white space evened out.
  EXPECT_EQ(turns.load(), turns_before);
  EXPECT_EQ(replies().size(), 3u);
  // The one job is that of r2; a routed echo would have added another.
  EXPECT_EQ(mail_jobs().size(), 1u);
  // Each echo was still marked read.
  const auto read = targets_of("PATCH");
  EXPECT_NE(std::find(read.begin(), read.end(), "/v1.0/me/messages/echo-1"), read.end());
  EXPECT_NE(std::find(read.begin(), read.end(), "/v1.0/me/messages/echo-s2"), read.end());

  // The owner's own answer on that thread opens with their words: it is routed (and becomes a job).
  mail_arrives({.id = "r3",
                .subject = "RE: @lumivane abcdefgh",
                .content = "<p>and the figures too</p><hr><div>Hello! All quiet here.</div>",
                .content_type = "html",
                .conversation = "conv-r"});
  // Five entries: two from r1, then r3's text, its acknowledgement and its settlement. The echo on
  // this thread added none.
  ASSERT_TRUE(wait_until([] { return channel_routing::load_channel_history("email:thread:conv-r").size() >= 5; }));
  const auto last = replies();
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[3].first, "/v1.0/me/messages/r3/reply");
  EXPECT_TRUE(last[3].second.starts_with("\u25B6 working on it (job ")) << last[3].second;
  // The quoted earlier answer is still part of the text, but it comes after the owner's words and
  // so does not make the mail an echo.
  EXPECT_EQ(channel_routing::load_channel_history("email:thread:conv-r")[2].text,
            "and the figures too\nHello! All quiet here.");
}

}  // namespace
}  // namespace orrivel::email_remote::email_testing
