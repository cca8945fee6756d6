// The native mail and calendar tools in process: the executors called directly and through the
// dispatcher with the application's routing, a recording provider in place of the platform's,
// so that what reaches the provider, on which thread, and what comes back can be seen.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "bridge/input_halt.h"
#include "bridge/native_calendar.h"
#include "bridge/native_mail.h"
#include "bridge/runtime.h"
#include "channels/channels_support.h"
#include "dispatcher/dispatcher_support.h"

namespace orrivel::native_testing {
namespace {

using native_calendar::CalendarCreateArgs;
using native_mail::MailComposeArgs;
using nlohmann::json;

// What the recording provider saw of one request.
struct Seen {
  std::string request;  // "list_mail", "draft_mail", "send_mail", "list_calendar", "create_calendar_event"
  // Stays 0 for requests that carry no count; unread_only likewise stays false outside list_mail.
  std::uint32_t limit = 0;
  bool unread_only = false;
  // Filled for a draft or a send only, as event is for a calendar creation. Reading it for another
  // request would dereference an empty optional.
  std::optional<MailComposeArgs> mail{};
  std::optional<CalendarCreateArgs> event{};
  std::string thread_name{};
  std::thread::id thread{};
  // Set by send_mail alone, from a check of the lease at the moment the request arrives.
  bool lease_valid = false;
};

// Stands in for the platform's provider and notes each request before it answers, so a request
// that ends in the configured error is still counted. An empty record therefore proves that a tool
// refused a call by itself. Successful answers are fixed values that the tests compare against.
class RecordingProvider final : public native_provider::NativeProvider {
 public:
  // When set, every request answers this error.
  std::optional<ErrorRecord> error;
  // A single message whose last field, the preview, is left empty; the listing test expects it as
  // null in the JSON.
  native_mail::MailListing listing{"test-mail", "inbox", {{"u1", "Hello", "a@x.test", "2026-12-18", "INBOX", false, {}}}};

  // Returns a copy made under the lock, so a test can inspect it while further requests are
  // recorded. Take a new copy to see later requests.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Result<native_mail::MailListing> list_mail(std::uint32_t limit, bool unread_only) const override {
    record({.request = "list_mail", .limit = limit, .unread_only = unread_only});
    if (error) return fail(*error);
    return listing;
  }
  Result<native_mail::MailActionResult> draft_mail(const MailComposeArgs& args) const override {
    record({.request = "draft_mail", .mail = args});
    if (error) return fail(*error);
    return native_mail::MailActionResult{"test-mail", "draft_new", true, "drafted"};
  }
  Result<native_mail::MailActionResult> send_mail(const MailComposeArgs& args, OutboundLease lease) const override {
    // The lease is checked here rather than in the test, because by the time the test looks the
    // send has finished and the lease is gone.
    record({.request = "send_mail", .mail = args, .lease_valid = check_outbound_lease(lease).has_value()});
    if (error) return fail(*error);
    return native_mail::MailActionResult{"test-mail", "sent", true, "sent"};
  }
  Result<native_calendar::CalendarListing> list_calendar(std::uint32_t limit) const override {
    record({.request = "list_calendar", .limit = limit});
    if (error) return fail(*error);
    return native_calendar::CalendarListing{"test-calendar", "today", {}};
  }
  Result<native_calendar::CalendarCreateResult> create_calendar_event(const CalendarCreateArgs& args) const override {
    record({.request = "create_calendar_event", .event = args});
    if (error) return fail(*error);
    return native_calendar::CalendarCreateResult{"test-calendar", "ev-1", "created"};
  }

 private:
  // Must be called directly by the request method: name and id are those of the calling thread,
  // and they show where the tool ran the provider.
  void record(Seen s) const {
    s.thread_name = runtime::current_thread_name();
    s.thread = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  // Both members are mutable because the provider's methods are const. The lock is needed since a
  // send can arrive from another thread than the test's.
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
};

// A pin of a small program that does not change, so every direct call re-hashes little.
local_tool_host::HostPin small_pin() {
  // Returns a value, so it cannot use ASSERT, which needs a void function. When pinning fails the
  // test is marked as failed and goes on with an empty pin.
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor("/bin/true"));
  EXPECT_TRUE(pin) << pin.error().message;
  return pin ? *pin : local_tool_host::HostPin{};
}

// Leaves the copies, the account and the recipient's confirmation unset; a test that needs them
// sets them on the result.
MailComposeArgs compose(std::string to, std::string subject = "Hi", std::string body = "text") {
  return MailComposeArgs{.to = std::move(to), .subject = std::move(subject), .body = std::move(body)};
}

CalendarCreateArgs event(std::string title, std::string start, std::string end) {
  return CalendarCreateArgs{.title = std::move(title), .start = std::move(start), .end = std::move(end)};
}

// Tomorrow at `hour`:00 local time, as the event tools take times.
std::string tomorrow_at(int hour) {
  // Moves one day ahead and then overwrites the time of day, so an hour of 10 always ends in
  // T10:00:00 whatever the time now. The times must lie ahead because the dispatcher checks the
  // event window, which the directly called tool does not.
  const std::time_t now = std::time(nullptr) + 86400;
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = local.tm_sec = 0;
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
}

// Lets a test compare outcomes without first checking for failure. An unexpected success becomes
// an error of kind "completed" with the output as its message, so the comparison fails and prints
// what came back.
ErrorRecord error_of(const Result<json>& r) { return r ? ErrorRecord{"completed", r->dump()} : r.error(); }

// Puts the recording provider in place of the platform's for the length of one test. Direct calls
// and calls through the dispatcher both end there.
class NativeTools : public dispatch_testing::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    native_provider::set_native_provider_for_testing(provider);
  }
  // The provider and the approval latch belong to the process, so they are reset even when a test
  // stopped early at a failed assertion with the latch still open.
  void TearDown() override {
    native_provider::set_native_provider_for_testing(nullptr);
    close_approval_input_latch();
    DispatchTest::TearDown();
  }

  // Shared with the code under test, so a test can set the error or read the requests on the same
  // object the tools are using.
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  local_tool_host::HostPin pin = small_pin();
};

// ---- The support-address guard ----

TEST(SupportAddressGuard, TheNamesTheirVariantsAndTheNearMisses) {
  // The part before the at sign is judged without regard to case or outer spaces, and cut at a
  // plus sign. A longer name such as support also matches inside a longer word, as in supporters,
  // while help and care must stand alone: helpme and careers pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SUPPORT@x.test", true},
      {"support+eu@x.test", true},
      {"customer.support@x.test", true},
      {"supporters@x.test", true},
      {"helpdesk-eu@x.test", true},
      {"care@x.test", true},
      {"  No-Reply@x.test\t", true},
      {"Support Team <support@x.test>", true},
      {"support", true},  // no at sign: the whole text is the local part
      {"care+billing@x.test", true},
      {"helpme@x.test", false},  // 6 bytes
      {"careers@x.test", false},
      {"no_reply@x.test", false},
      {"@x.test", false},
      {"<help@x.test>", false},
      {"suppor@x.test", false},
      {"helpdes@x.test", false},
      {"team@support.x.test", false},  // only the local part counts
      {"ops+support@x.test", false},   // the tag after the plus sign is ignored
  };
  for (const auto& [to, blocked] : cases) EXPECT_EQ(native_mail::is_support_address(to), blocked) << to;
  // Checks the listed names one by one, so dropping one from the guard fails here even if the
  // table above still passes.
  for (std::string_view name : {"support", "help", "helpdesk", "no-reply", "noreply", "donotreply", "do-not-reply",
                                "customercare", "customer-care", "care", "service", "contact", "abuse", "postmaster",
                                "feedback", "techsupport", "tech-support"})
    EXPECT_TRUE(native_mail::is_support_address(std::string(name) + "@example.test")) << name;
}

TEST(SupportAddressGuard, OnlyATrueConfirmationLetsASupportAddressThroughAndTheRefusalQuotesItAsWritten) {
  // A result that tests true means the recipient may be used. The first call passes through its
  // confirmation, the second because the address is no support address.
  EXPECT_TRUE(native_mail::refuse_escalation_recipient("Support@X.test", true));
  EXPECT_TRUE(native_mail::refuse_escalation_recipient("alice@x.test", std::nullopt));
  // An absent confirmation and an explicit false are refused alike.
  for (std::optional<bool> confirmed : {std::optional<bool>(), std::optional<bool>(false)}) {
    auto refused = native_mail::refuse_escalation_recipient(" Support+EU@Example.test ", confirmed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "escalation_blocked");
    // The outer spaces are gone from the quoted address, but its capitals and the tag after the
    // plus sign are kept, although the match itself ignores both.
    EXPECT_TRUE(refused.error().message.starts_with(
        "Refusing to auto-draft/send to a support/escalation address ('Support+EU@Example.test'). Drafting a support "
        "email is NOT how you complete the user's task."))
        << refused.error().message;
    // The refusal ends by naming the argument that lets a retry through, so this wording is part
    // of what the caller relies on.
    EXPECT_TRUE(refused.error().message.ends_with("retried with user_confirmed_recipient: true."));
  }
}

// ---- The compose tools called directly ----

TEST_F(NativeTools, BothComposeToolsRefuseABlankOrAtLessRecipientBeforeTheProvider) {
  struct Case {
    std::string to;
    ErrorRecord error;
  };
  // U+3000 counts as blank, so the first recipient is reported as missing, not as invalid. The
  // address without an at sign is quoted without its outer spaces.
  const std::vector<Case> cases = {
      {" \t\u3000", {"parse", "to is required"}},
      {"", {"parse", "to is required"}},
      {"  alice.x.test ", {"parse", "invalid email address: alice.x.test"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(native_mail::mail_draft_tool(pin, compose(c.to))), c.error) << c.to;
    EXPECT_EQ(error_of(native_mail::mail_send_tool(pin, compose(c.to))), c.error) << c.to;
  }
  EXPECT_TRUE(provider->seen().empty());
}

TEST_F(NativeTools, OnlyTheSendNeedsASubjectAndOnlyTheDraftRefusesASupportAddress) {
  // A subject made of spaces and a line break counts as blank. The send refuses it, while the
  // draft with the same arguments goes through.
  EXPECT_EQ(error_of(native_mail::mail_send_tool(pin, compose("alice@x.test", " \n "))),
            (ErrorRecord{"parse", "subject is required"}));
  auto drafted = native_mail::mail_draft_tool(pin, compose("alice@x.test", " \n "));
  ASSERT_TRUE(drafted) << drafted.error().message;
  EXPECT_EQ(*drafted, (json{{"kind", "draft_new"}, {"note", "drafted"}, {"provider", "test-mail"}, {"success", true}}));

  // The dispatcher confirms every send; a draft is never confirmed.
  MailComposeArgs to_support = compose("Support@x.test");
  // The same arguments are refused as a draft and, once confirmed, accepted as a send; the
  // confirmation is the only thing changed in between.
  EXPECT_EQ(error_of(native_mail::mail_draft_tool(pin, to_support)).kind, "escalation_blocked");
  to_support.user_confirmed_recipient = true;
  EXPECT_TRUE(native_mail::mail_send_tool(pin, to_support));
  // Support names in the copies are not judged.
  MailComposeArgs copied = compose("alice@x.test");
  copied.cc = "support@x.test";
  copied.bcc = "helpdesk@x.test";
  EXPECT_TRUE(native_mail::mail_draft_tool(pin, copied));

  const auto seen = provider->seen();
  // Five calls were made and three arrived: the draft without a subject, the confirmed send and
  // the draft with copies. The refused ones left no record, so the positions below follow that
  // order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request, "draft_mail");
  EXPECT_EQ(seen[1].request, "send_mail");
  EXPECT_TRUE(seen[1].lease_valid);
  EXPECT_EQ(seen[2].mail->cc, "support@x.test");
}

TEST_F(NativeTools, TheSendTakesItsLeaseBeforeLookingAtItsArguments) {
  {
    // The inner scope ends the helper at once, but the halt it engaged remains, as the next
    // assertion requires. It has to be released by hand further down.
    orrivel::testing::HaltAfter halt(0);
  }
  ASSERT_TRUE(is_halted());
  const ErrorRecord halted{"halted", std::string(native_mail::kMailCancelledText)};
  // The blank recipient would give "to is required" if the arguments were read first. Getting the
  // halt's error proves that the lease comes before them.
  EXPECT_EQ(error_of(native_mail::mail_send_tool(pin, compose("   "))), halted);
  EXPECT_EQ(native_mail::validate_mail_send(compose("alice@x.test")).error(), halted);
  release_halt();

  // An open approval review ends the lease another way.
  open_approval_input_latch();
  EXPECT_EQ(error_of(native_mail::mail_send_tool(pin, compose(""))),
            (ErrorRecord{"lease_expired", std::string(native_mail::kMailCancelledText)}));
  // The draft holds no lease.
  EXPECT_TRUE(native_mail::mail_draft_tool(pin, compose("alice@x.test")));
  close_approval_input_latch();

  // Only the draft arrived; neither refused send got as far as the provider.
  ASSERT_EQ(provider->seen().size(), 1u);
  EXPECT_EQ(provider->seen()[0].request, "draft_mail");
}

TEST_F(NativeTools, TheSendRunsOnItsOwnThreadOffThePoolAndInPlaceOnAWorker) {
  const MailComposeArgs args = compose("alice@x.test");
  // The test's thread is no pool worker, so this send is moved to a thread of its own, named
  // mail-send.
  EXPECT_TRUE(native_mail::mail_send_tool(pin, args));

  // With a single worker, handing the send back to the same pool and waiting for it would never
  // finish. The send must run in place on that worker.
  runtime::WorkerPool pool(1, "native-test-pool");
  std::thread::id worker;
  auto on_worker = pool.submit([&] {
    worker = std::this_thread::get_id();
    return native_mail::mail_send_tool(pin, args);
  });
  ASSERT_TRUE(on_worker);
  // Waits for the task, after which the worker's id written inside it can be read here.
  EXPECT_TRUE(on_worker->get());
  // The other tools stay on the calling thread either way.
  EXPECT_TRUE(native_mail::mail_list_tool(pin, 3, false));
  pool.shutdown();

  const auto seen = provider->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].thread_name, "mail-send");
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  // The id matches the worker's and the name is not mail-send, so no extra thread was started from
  // the pool.
  EXPECT_EQ(seen[1].thread, worker);
  EXPECT_NE(seen[1].thread_name, "mail-send");
  EXPECT_EQ(seen[2].thread, std::this_thread::get_id());
}

TEST_F(NativeTools, AChangedHostIsRefusedBeforeAnyCheckOrProvider) {
  // The arguments below are bad as well, with an empty recipient, title and times. The integrity
  // error must win over the parse errors, which shows that the pin is checked first.
  const auto spoiled = channel_testing::spoiled_pin(home.path());
  EXPECT_EQ(error_of(native_mail::mail_list_tool(spoiled, 20, false)).kind, local_tool_host::kHostIntegrityFailed);
  EXPECT_EQ(error_of(native_mail::mail_send_tool(spoiled, compose(""))).kind, local_tool_host::kHostIntegrityFailed);
  EXPECT_EQ(error_of(native_calendar::calendar_create_tool(spoiled, event("", "", ""))).kind,
            local_tool_host::kHostIntegrityFailed);
  EXPECT_TRUE(provider->seen().empty());
}

// ---- calendar.create called directly ----

TEST_F(NativeTools, TheGateRefusesAnEventAsPermissionDeniedBeforeItsTitleIsRead) {
  // The expected text is read from the gate itself while the latch is open, so the test follows
  // the gate's wording. The tool keeps that message but replaces the kind with permission_denied.
  open_approval_input_latch();
  const std::string approval_text = effect_gate().error().message;
  EXPECT_EQ(error_of(native_calendar::calendar_create_tool(pin, event(" ", "x", "y"))),
            (ErrorRecord{"permission_denied", approval_text}));
  close_approval_input_latch();
  {
    orrivel::testing::HaltAfter halt(0);
  }
  const std::string halt_text = effect_gate().error().message;
  // The title and times are valid this time, so the halt is the only reason left for a refusal.
  EXPECT_EQ(error_of(native_calendar::calendar_create_tool(pin, event("Standup", "2026-01-01T10:00:00",
                                                                      "2026-01-01T11:00:00"))),
            (ErrorRecord{"permission_denied", halt_text}));
  release_halt();
  EXPECT_TRUE(provider->seen().empty());
}

TEST_F(NativeTools, TheTitleComesBeforeTheTimesAndTheStartBeforeTheEnd) {
  const std::string good = "2026-01-01T10:00:00";
  struct Case {
    CalendarCreateArgs args;
    ErrorRecord error;
  };
  // Where several fields are bad, the first in the order title, start, end is reported. The first
  // row has all three wrong and names the title; the third has both times wrong and quotes the
  // start. Positions count from 0, so the x in 2026-01-0x is at 9.
  const std::vector<Case> cases = {
      {event(" \u00a0", "bad", "bad"), {"parse", "title is required"}},
      {event("Standup", good, "2026-01-01 11:00:00"), {"parse", "expected yyyy-MM-ddTHH:mm:ss; got 2026-01-01 11:00:00"}},
      {event("Standup", "2026/01/01T10:00:00", "nope"), {"parse", "expected yyyy-MM-ddTHH:mm:ss; got 2026/01/01T10:00:00"}},
      {event("Standup", "2026-01-0xT10:00:00", good), {"parse", "non-digit at position 9: 2026-01-0xT10:00:00"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(native_calendar::calendar_create_tool(pin, c.args)), c.error) << c.args.start << c.args.end;
  EXPECT_TRUE(provider->seen().empty());

  // The shape is all that is tested: month 13 and an end before the start reach the provider.
  const CalendarCreateArgs odd = event("Standup", "2026-13-01T10:00:00", "2025-01-01T09:00:00");
  auto created = native_calendar::calendar_create_tool(pin, odd);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, (json{{"eventUid", "ev-1"}, {"note", "created"}, {"provider", "test-calendar"}}));
  ASSERT_EQ(provider->seen().size(), 1u);
  // The whole record is compared, so the odd times must arrive unaltered and not be corrected on
  // the way.
  EXPECT_EQ(provider->seen()[0].event, odd);
}

TEST(EventDateTime, ShapeFirstThenTheFirstNonDigit) {
  // The shape is the length of 19 and the separators in their places. The text with a leading
  // space is also 19 long, but its separators are shifted by one, so it fails on shape. With the
  // shape right, the first non-digit is named: of the two x in 2026-0x-0x, the one at position 6.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2026-01-01T10:00:00", std::nullopt},
      {"9999-99-99T99:99:99", std::nullopt},
      {"2026-01-01T10:00:0", "expected yyyy-MM-ddTHH:mm:ss; got 2026-01-01T10:00:0"},
      {" 2026-01-01T10:00:0", "expected yyyy-MM-ddTHH:mm:ss; got  2026-01-01T10:00:0"},  // not trimmed
      {"2026-01-01t10:00:00", "expected yyyy-MM-ddTHH:mm:ss; got 2026-01-01t10:00:00"},
      {"+026-01-01T10:00:00", "non-digit at position 0: +026-01-01T10:00:00"},
      {"2026-01-01T10:00: 0", "non-digit at position 17: 2026-01-01T10:00: 0"},
      {"2026-0x-0xT10:00:00", "non-digit at position 6: 2026-0x-0xT10:00:00"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = native_calendar::parse_event_datetime(text);
    if (!message) {
      EXPECT_TRUE(parsed) << text;
    } else {
      EXPECT_EQ(parsed.error(), (ErrorRecord{"parse", *message})) << text;
    }
  }
}

// ---- Through the dispatcher with the application's routing ----

TEST_F(NativeTools, TheDispatcherReadsTheListCountsAsTheToolsTakeThem) {
  struct Case {
    std::string tool;
    json args;
    std::uint32_t limit;
    bool unread_only;
  };
  // Without a limit mail.list asks for 20 and calendar.list for 1. A limit of 50 passes unchanged
  // for mail but is lowered to 30 for the calendar, and 12 lies within its range.
  const std::vector<Case> cases = {
      {"mail.list", json::object(), 20, false},
      {"mail.list", {{"limit", 7}, {"unreadOnly", true}}, 7, true},
      {"mail.list", {{"limit", 50}, {"unreadOnly", false}}, 50, false},
      {"calendar.list", {{"limit", 50}}, 30, false},
      {"calendar.list", json::object(), 1, false},
      {"calendar.list", {{"limit", 12}}, 12, false},
  };
  for (const auto& c : cases) {
    // The provider keeps its record over the whole loop, so each case is checked by the growth of
    // one and by the last entry.
    const std::size_t before = provider->seen().size();
    auto r = run(c.tool, c.args);
    EXPECT_EQ(dispatch_testing::kind_of(r.outcome), "completed") << dispatch_testing::message_of(r.outcome);
    const auto seen = provider->seen();
    ASSERT_EQ(seen.size(), before + 1) << c.tool << c.args.dump();
    EXPECT_EQ(seen.back().limit, c.limit) << c.tool << c.args.dump();
    EXPECT_EQ(seen.back().unread_only, c.unread_only) << c.tool << c.args.dump();
  }
}

TEST_F(NativeTools, TheListingComesBackAsSortedJsonWithANullPreview) {
  auto r = run("mail.list", json::object());
  ASSERT_EQ(dispatch_testing::kind_of(r.outcome), "completed") << dispatch_testing::message_of(r.outcome);
  // Compared as text, so the order of the keys counts: they come out alphabetically at both
  // levels. The preview must be present as null and not left out.
  EXPECT_EQ(r.output().dump(),
            R"({"messages":[{"dateReceived":"2026-12-18","mailbox":"INBOX","preview":null,"read":false,)"
            R"("sender":"a@x.test","subject":"Hello","uid":"u1"}],"provider":"test-mail","windowLabel":"inbox"})");
  // A call that succeeds leaves three ledger rows in this order.
  EXPECT_EQ(r.rows, (std::vector<dispatch_testing::Row>{dispatch_testing::kAttempted, dispatch_testing::kAuthorized,
                                                        dispatch_testing::kCompleted}));
}

TEST_F(NativeTools, TheComposeRecordCarriesTheDispatchersConfirmationAndOnlyStringCopies) {
  // The spaces around the values are there on purpose: recipient, subject and copy must reach the
  // provider untrimmed.
  const json base = {{"to", " Bob@x.test "}, {"subject", " Re: "}, {"body", "b"}, {"cc", " c@x.test "}};
  auto drafted = run("mail.draft", base);
  EXPECT_EQ(dispatch_testing::kind_of(drafted.outcome), "completed") << dispatch_testing::message_of(drafted.outcome);
  json send_args = base;
  // The caller's false does not survive: the record expected below has the confirmation set to
  // true, since the dispatcher confirms the sends it lets through.
  send_args["userConfirmed"] = false;
  send_args["account"] = "me@x.test";
  auto sent = run("mail.send", send_args);
  EXPECT_EQ(dispatch_testing::kind_of(sent.outcome), "completed") << dispatch_testing::message_of(sent.outcome);

  const auto seen = provider->seen();
  ASSERT_EQ(seen.size(), 2u);
  // Fields not named here must stay unset, so this also proves that the draft carries no
  // confirmation, no account and no blind copy.
  MailComposeArgs expected{.to = " Bob@x.test ", .subject = " Re: ", .body = "b", .cc = " c@x.test "};
  EXPECT_EQ(*seen[0].mail, expected);
  expected.account = "me@x.test";
  expected.user_confirmed_recipient = true;
  EXPECT_EQ(*seen[1].mail, expected);

  // These times have to pass the dispatcher's window check, so they are computed for tomorrow and
  // not written as fixed dates.
  auto created = run("calendar.create",
                     {{"title", "Standup"}, {"start", tomorrow_at(10)}, {"end", tomorrow_at(11)}, {"location", " Room 1 "}});
  EXPECT_EQ(dispatch_testing::kind_of(created.outcome), "completed") << dispatch_testing::message_of(created.outcome);
  ASSERT_EQ(provider->seen().size(), 3u);
  CalendarCreateArgs expected_event = event("Standup", tomorrow_at(10), tomorrow_at(11));
  expected_event.location = " Room 1 ";
  EXPECT_EQ(provider->seen()[2].event, expected_event);
}

TEST_F(NativeTools, AProviderErrorPassesUnchangedWithAFailedReceipt) {
  // Set before the loop, so every request in it reaches the provider and then fails there.
  provider->error = ErrorRecord{"upstream", "the store said no"};
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"mail.list", json::object()},
           {"mail.draft", {{"to", "a@x.test"}, {"subject", "s"}, {"body", "b"}}},
           {"calendar.list", json::object()}}) {
    auto r = run(tool, args);
    // Kind and message must both come through as the provider gave them, without added text.
    EXPECT_EQ(std::get<ErrorRecord>(r.outcome), *provider->error) << tool;
    // A failed call leaves as many rows as a completed one: the last says failed and holds the
    // kind of the error, not its message.
    ASSERT_EQ(r.rows.size(), 3u) << tool;
    EXPECT_EQ(r.rows.back().outcome, "failed") << tool;
    EXPECT_EQ(r.rows.back().error, "upstream") << tool;
  }
}

}  // namespace
}  // namespace orrivel::native_testing
