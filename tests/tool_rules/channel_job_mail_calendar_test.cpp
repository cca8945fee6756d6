/*
 * Feeds tool names with JSON argument objects to the rule checker and states for each pair whether
 * it must be accepted. The tools covered are those for channels, telegram, jobs, mail and
 * calendar. Every test gathers rows of tool, arguments, expected verdict and label, then hands
 * them to check in one call. Some tables are written out by hand, others are built by loops that
 * cross a list of values with several tools. Limits are mostly pinned from both sides, with the
 * longest accepted value next to one that is one unit too long. The tests share no state, so they
 * can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tools/validation.h"
#include "tool_rules/rule_cases.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;
using namespace rule_cases;

// For these tools the empty object is the one accepted form. Even userConfirmed, which some other
// tools still tolerate, must be refused, so a rule that let that key through everywhere would fail
// here.
TEST(ChannelJobMailCalendarRules, ArgumentlessTools) {
  std::vector<Case> cases;
  // The views point at string literals, which live for the whole program, so they stay valid in
  // the cases after the loop ends. Four tools with three cases each give 12 rows.
  for (const std::string_view tool : {"channels.catalog", "channels.list", "channels.enableTeams", "telegram.status"}) {
    cases.push_back({tool, json::object(), true, "empty"});
    cases.push_back({tool, parse(R"({"userConfirmed":true})"), false, "even the legacy key"});
    // The value is a well-formed channel id on purpose: the refusal has to come from the key being
    // present at all, not from a bad value.
    cases.push_back({tool, parse(R"({"channelId":"telegram"})"), false, "any key"});
  }
  check(cases);
}

// One id rule has to hold wherever a channel id is taken, whether as the top-level channelId or
// nested as spec.id. Crossing the same ids with five tools catches a rule that drifts for just one
// of them.
TEST(ChannelJobMailCalendarRules, ChannelIds) {
  // The id is kept as json rather than as a string so that the table can also hold a number and a
  // null, which test the type check and not just the characters.
  struct IdCase {
    json id;
    bool accepted;
  };
  // Accepted ids are made of lower-case ASCII letters, digits and hyphens, from 1 to 32
  // characters. A hyphen may come first and a lone digit is enough. Upper case, underscore, dot,
  // blank and accented letters are each tried in an otherwise plausible id, so one forbidden
  // character is the sole reason for the refusal.
  const IdCase ids[] = {
      {"telegram", true},
      {"my-hook-2", true},
      {"-leading-hyphen", true},  // looser than the published pattern
      {"0", true},
      {repeat("a", 32), true},
      {repeat("a", 33), false},
      {"", false},
      {"Telegram", false},
      {"tele_gram", false},
      {"tele.gram", false},
      {"tele gram", false},
      {"t\xc3\xa9l\xc3\xa9", false},
      {7, false},
      {nullptr, false},
  };
  std::vector<Case> cases;
  // 14 ids across five tools make 70 cases. The verdict is copied from the id row, which holds
  // only while the other arguments of each call below are valid.
  for (const auto& id : ids) {
    // dump writes the id as JSON, so the label tells a string from a number or null: 7 reads as id
    // 7, while the string 0 is shown in quotes.
    const std::string label = "id " + id.id.dump();
    cases.push_back({"channels.pair", json{{"channelId", id.id}}, id.accepted, label});
    cases.push_back({"channels.connect", json{{"channelId", id.id}}, id.accepted, label});
    cases.push_back({"channels.adapter.remove", json{{"channelId", id.id}}, id.accepted, label});
    // This tool also requires text. A valid one is supplied so that the id alone decides the
    // verdict.
    cases.push_back({"channels.send", json{{"channelId", id.id}, {"text", "hi"}}, id.accepted, label});
    // Here the id sits one level deeper, and spec must also carry a send object. An empty one is
    // enough to keep the rest of the call valid.
    cases.push_back({"channels.adapter.save", json{{"spec", {{"id", id.id}, {"send", json::object()}}}},
                     id.accepted, label});
  }
  check(cases);
}

// Covers what the id table leaves out: required keys, unknown keys, the text and secret limits,
// and which of these tools still take userConfirmed.
TEST(ChannelJobMailCalendarRules, ChannelTools) {
  // Text length is counted in characters, not bytes: 4000 euro signs take 12000 bytes and pass,
  // while 4001 one-byte letters fail. The secret may be left out, as the id table shows for
  // channels.connect, but once given it must be a non-blank string of at most 512 characters, so
  // null is not a way of omitting it. The value false for userConfirmed is accepted too, so where
  // the key is listed its presence does not have to mean consent.
  check({
      // The legacy key: refused where only channelId is named, accepted where it is listed.
      {"channels.pair", parse(R"({"channelId":"slack","userConfirmed":true})"), false, "legacy key"},
      {"channels.pair", parse(R"({})"), false, "no id"},
      {"channels.send", parse(R"({"channelId":"slack","text":"hi","userConfirmed":true})"), true, "legacy key"},
      {"channels.send", parse(R"({"channelId":"slack"})"), false, "no text"},
      {"channels.send", parse(R"({"text":"hi"})"), false, "no id"},
      {"channels.send", json{{"channelId", "slack"}, {"text", repeat("\xe2\x82\xac", 4000)}}, true, "4000 chars"},
      {"channels.send", json{{"channelId", "slack"}, {"text", repeat("x", 4001)}}, false, "4001 chars"},
      {"channels.send", parse(R"({"channelId":"slack","text":" \t"})"), false, "blank text"},
      {"channels.send", parse(R"({"channelId":"slack","text":"hi","to":"x"})"), false, "unknown key"},
      {"channels.connect", parse(R"({"channelId":"slack","secret":"xoxb-1","userConfirmed":false})"), true, "secret"},
      {"channels.connect", json{{"channelId", "slack"}, {"secret", repeat("s", 512)}}, true, "secret of 512"},
      {"channels.connect", json{{"channelId", "slack"}, {"secret", repeat("s", 513)}}, false, "secret of 513"},
      {"channels.connect", parse(R"({"channelId":"slack","secret":" "})"), false, "blank secret"},
      {"channels.connect", parse(R"({"channelId":"slack","secret":null})"), false, "null secret"},
      {"channels.connect", parse(R"({"secret":"s"})"), false, "no id"},
      {"channels.adapter.remove", parse(R"({"channelId":"my-hook","userConfirmed":true})"), true, "legacy key"},
      {"channels.adapter.remove", parse(R"({"channelId":"my-hook","force":true})"), false, "unknown key"},
      {"channels.adapter.remove", parse(R"({})"), false, "no id"},
      {"telegram.notify", parse(R"({"text":"done"})"), true, "text"},
      {"telegram.notify", parse(R"({"text":"done","userConfirmed":true})"), false, "legacy key"},
      {"telegram.notify", parse(R"({"text":""})"), false, "empty text"},
      {"telegram.notify", json{{"text", repeat("x", 4001)}}, false, "4001 chars"},
  });
}

// The spec is checked for its shape only: which keys appear at each level, that send is an object,
// and that the id is valid.
TEST(ChannelJobMailCalendarRules, AdapterSpecHoldsOnlyItsKeySetsAndId) {
  // Uses keys at all levels together, including userConfirmed at the top. If a key were dropped
  // from one of the allowed sets, this case would turn from accepted to refused.
  const std::string full = R"({"spec":{"id":"my-hook","displayName":"My hook","pollSeconds":30,
      "send":{"method":"POST","url":"https://example.com/send","headers":[["A","b"]],"body":"{text}"},
      "receive":{"url":"https://example.com/recv","headers":[],"messagesPath":"m","textPath":"t",
                 "senderPath":"s","idPath":"i"}},"userConfirmed":true})";
  // The two halves are treated differently. send is required and must be an object, so a string or
  // null there is refused. receive is optional and may be a string, null or an empty object; its
  // keys are compared with the allowed set when it is an object that has some. So a url of 1 in
  // send passes because url is a known key, while timeout fails whatever its value. Extra keys are
  // tried at four levels: top, spec, send and receive.
  check({
      {"channels.adapter.save", parse(full), true, "full spec"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{}}})"), true, "bare spec"},
      // Inner values and required inner keys are the adapter owner's to check.
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{"method":"DELETE","url":1},"displayName":null,
                                       "pollSeconds":"soon"}})"), true, "inner values unexamined"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{},"receive":"poll"}})"), true, "receive a string"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{},"receive":null}})"), true, "receive null"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{},"receive":{}}})"), true, "receive empty"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{},"receive":{"url":"u","cursor":"c"}}})"), false,
       "extra key in receive"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{"url":"u","timeout":5}}})"), false,
       "extra key in send"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":"POST"}})"), false, "send a string"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":null}})"), false, "send null"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h"}})"), false, "no send"},
      {"channels.adapter.save", parse(R"({"spec":{"send":{}}})"), false, "no id"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"My-Hook","send":{}}})"), false, "upper-case id"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{},"kind":"http"}})"), false, "extra key in spec"},
      {"channels.adapter.save", parse(R"({"spec":"my-hook"})"), false, "spec a string"},
      {"channels.adapter.save", parse(R"({"spec":[]})"), false, "spec an array"},
      {"channels.adapter.save", parse(R"({})"), false, "no spec"},
      {"channels.adapter.save", parse(R"({"spec":{"id":"h","send":{}},"id":"h"})"), false, "extra top-level key"},
  });
}

// Covers reading, creating and cancelling jobs. userConfirmed is refused by all three tools,
// unlike some of the channel tools above.
TEST(ChannelJobMailCalendarRules, JobTools) {
  // Builds an array of n copies of one string, used to reach the dependsOn limit. As the copies
  // are equal, the accepted case of 50 also shows that duplicates are not refused.
  auto ids = [](std::size_t n, std::string_view each) {
    // Starting from an explicit array keeps the result an array even for n of 0, where a default
    // json would stay null.
    json a = json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(each);
    return a;
  };
  // limit must be an integer from 1 to 20; 2.0 is refused although its value is whole, because the
  // parser stores it as a float. Ids and labels end at 128 characters. dependsOn may be empty and
  // holds up to 50 entries, but each entry must itself be a non-empty string within the id limit,
  // so a single bad element refuses the whole call. Optional keys are still checked when present:
  // an empty parentTaskId or a null chatId fails.
  check({
      {"jobs.status", parse(R"({})"), true, "empty"},
      {"jobs.status", parse(R"({"jobId":"job-1","limit":1})"), true, "both"},
      {"jobs.status", parse(R"({"limit":20})"), true, "limit 20"},
      {"jobs.status", parse(R"({"limit":21})"), false, "limit 21"},
      {"jobs.status", parse(R"({"limit":0})"), false, "limit 0"},
      {"jobs.status", parse(R"({"limit":2.0})"), false, "limit 2.0"},
      {"jobs.status", parse(R"({"limit":"5"})"), false, "limit as text"},
      {"jobs.status", json{{"jobId", repeat("j", 128)}}, true, "jobId 128"},
      {"jobs.status", json{{"jobId", repeat("j", 129)}}, false, "jobId 129"},
      {"jobs.status", parse(R"({"jobId":" "})"), false, "blank jobId"},
      {"jobs.status", parse(R"({"userConfirmed":true})"), false, "legacy key"},
      {"jobs.create", parse(R"({"goal":"tidy the downloads folder"})"), true, "goal only"},
      {"jobs.create", parse(R"({"goal":"g","classification":"multi_step_job","origin":"voice_session",
                                "chatId":"c1","label":"L","dependsOn":["a"],"parentTaskId":"p"})"), true, "every key"},
      {"jobs.create", json{{"goal", "g"}, {"label", repeat("l", 121)}}, true, "label 121 (schema says 120)"},
      {"jobs.create", json{{"goal", "g"}, {"label", repeat("l", 128)}}, true, "label 128"},
      {"jobs.create", json{{"goal", "g"}, {"label", repeat("l", 129)}}, false, "label 129"},
      {"jobs.create", json{{"goal", "g"}, {"dependsOn", ids(50, "a")}}, true, "dependsOn of 50"},
      {"jobs.create", json{{"goal", "g"}, {"dependsOn", ids(51, "a")}}, false, "dependsOn of 51"},
      {"jobs.create", json{{"goal", "g"}, {"dependsOn", json::array()}}, true, "dependsOn empty"},
      {"jobs.create", parse(R"({"goal":"g","dependsOn":[""]})"), false, "dependsOn [\"\"]"},
      {"jobs.create", parse(R"({"goal":"g","dependsOn":[1]})"), false, "dependsOn [1]"},
      {"jobs.create", parse(R"({"goal":"g","dependsOn":"a"})"), false, "dependsOn a string"},
      {"jobs.create", json{{"goal", "g"}, {"dependsOn", json::array({repeat("d", 129)})}}, false,
       "dependsOn element 129"},
      {"jobs.create", parse(R"({"goal":"g","classification":"Multi_step"})"), false, "classification case"},
      {"jobs.create", parse(R"({"goal":"g","origin":"email"})"), false, "unknown origin"},
      {"jobs.create", parse(R"({"goal":"g","parentTaskId":""})"), false, "empty parentTaskId"},
      {"jobs.create", parse(R"({"goal":"g","chatId":null})"), false, "null chatId"},
      {"jobs.create", json{{"goal", repeat("g", 4001)}}, false, "goal 4001"},
      {"jobs.create", parse(R"({"goal":"  "})"), false, "blank goal"},
      {"jobs.create", parse(R"({"label":"L"})"), false, "no goal"},
      {"jobs.create", parse(R"({"goal":"g","userConfirmed":true})"), false, "legacy key"},
      {"jobs.cancel", parse(R"({"jobId":"job-1"})"), true, "jobId"},
      {"jobs.cancel", parse(R"({"jobId":"job-1","userConfirmed":true})"), false, "legacy key"},
      {"jobs.cancel", parse(R"({})"), false, "no jobId"},
      {"jobs.cancel", json{{"jobId", repeat("j", 129)}}, false, "jobId 129"},
  });
}

// Mail that is drafted and mail that is sent follow the same field rules, so those run from one
// shared table. What differs between the tools is listed separately first.
TEST(ChannelJobMailCalendarRules, MailTools) {
  // The last two rows hold the one difference between sending and drafting tested here: the same
  // mail with userConfirmed passes for mail.send and fails for mail.draft. They can't go in the
  // shared rows below, which expect equal verdicts from both tools.
  std::vector<Case> cases = {
      {"mail.list", parse(R"({})"), true, "empty"},
      {"mail.list", parse(R"({"limit":50,"unreadOnly":true})"), true, "both"},
      {"mail.list", parse(R"({"limit":51})"), false, "limit 51"},
      {"mail.list", parse(R"({"unreadOnly":"yes"})"), false, "unreadOnly text"},
      {"mail.list", parse(R"({"folder":"inbox"})"), false, "unknown key"},
      {"mail.send", parse(R"({"to":"a@b.c","subject":"s","body":"b","userConfirmed":true})"), true, "legacy key"},
      {"mail.draft", parse(R"({"to":"a@b.c","subject":"s","body":"b","userConfirmed":true})"), false, "legacy key"},
  };
  // Describes a change to a valid mail instead of a whole mail, so the verdict can be traced to
  // the keys that the row names.
  struct Row {
    json set;               // replaces or adds these keys of a valid mail
    std::string_view drop;  // and removes this one
    bool accepted;
  };
  // The address test is loose: any text with an at sign passes, even the sign alone, up to 320
  // characters. 319 letters plus the sign make exactly 320; one letter more is refused. subject
  // and body must be present but may be empty or blank, whereas to may not. The body limit counts
  // characters, so 20000 euro signs pass at 60000 bytes. An empty cc is accepted, and replyTo is
  // refused as an unknown key.
  const Row rows[] = {
      {json::object(), "", true},
      {{{"to", "@"}}, "", true},
      {{{"to", " ann@example.com "}}, "", true},
      {{{"to", "ann.example.com"}}, "", false},
      {{{"to", " "}}, "", false},
      {{{"to", ""}}, "", false},
      {{{"to", repeat("a", 319) + "@"}}, "", true},
      {{{"to", repeat("a", 320) + "@"}}, "", false},
      {{{"to", 5}}, "", false},
      {{{"subject", "   "}}, "", true},
      {{{"subject", ""}, {"body", ""}}, "", true},
      {{{"subject", repeat("s", 998)}}, "", true},
      {{{"subject", repeat("s", 999)}}, "", false},
      {{{"body", repeat("\xe2\x82\xac", 20000)}}, "", true},
      {{{"body", repeat("b", 20001)}}, "", false},
      {{{"body", nullptr}}, "", false},
      {{{"cc", ""}, {"bcc", repeat("b", 2000)}, {"account", repeat("a", 320)}}, "", true},
      {{{"cc", repeat("c", 2001)}}, "", false},
      {{{"bcc", repeat("c", 2001)}}, "", false},
      {{{"account", repeat("a", 321)}}, "", false},
      {{{"replyTo", "x@y"}}, "", false},
      {json::object(), "to", false},
      {json::object(), "subject", false},
      {json::object(), "body", false},
  };
  // Two tools and 24 rows add 48 cases to the seven written out above.
  for (const std::string_view tool : {"mail.draft", "mail.send"}) {
    for (const auto& row : rows) {
      // Built afresh for every row, so a key changed or removed by one row can't leak into the
      // next.
      json args = {{"to", "ann@example.com"}, {"subject", "Hi"}, {"body", "Text"}};
      // update overwrites keys that exist and adds those that don't: a row with subject replaces
      // Hi, while one with replyTo leaves a mail of four keys. It needs an object, which is why
      // rows that change nothing carry an empty object and not null.
      args.update(row.set);
      // An empty drop means that nothing is removed.
      if (!row.drop.empty()) args.erase(std::string(row.drop));
      cases.push_back({tool, args, row.accepted, row.set.dump() + " without " + std::string(row.drop)});
    }
  }
  check(cases);
}

// Pins how little is asked of the start and end stamps, next to the usual limits on the texts.
TEST(ChannelJobMailCalendarRules, CalendarTools) {
  // Fills in a valid title so that the stamps decide the verdict. They are taken as json, which
  // lets a case pass null as well as text.
  auto event = [](json start, json end) {
    return json{{"title", "Dentist"}, {"start", std::move(start)}, {"end", std::move(end)}};
  };
  // Exactly 19 bytes long: ten for the date, one for the T and eight for the time.
  const std::string stamp = "2026-03-01T09:00:00";
  // A stamp is judged by its length in bytes, not by its content. 17 letters plus an accented one,
  // which takes two bytes, make 19 and pass; 18 plus the same letter make 20 and fail, although
  // that is 19 characters. Start and end are not compared either, since equal stamps are accepted.
  // notes and location may be empty or blank, but title may not.
  check({
      {"calendar.list", parse(R"({})"), true, "empty"},
      {"calendar.list", parse(R"({"limit":50})"), true, "limit 50"},
      {"calendar.list", parse(R"({"limit":51})"), false, "limit 51"},
      {"calendar.list", parse(R"({"limit":5,"calendar":"Work"})"), false, "unknown key"},
      {"calendar.create", event(stamp, "2026-03-01T10:00:00"), true, "stamps"},
      {"calendar.create", event("2026-03-01 09:00:00", stamp), true, "blank for T"},
      {"calendar.create", event(repeat("x", 19), repeat(" ", 19)), true, "19 bytes of anything"},
      {"calendar.create", event(stamp + "Z", stamp), false, "start of 20 bytes"},
      {"calendar.create", event(stamp, "2026-03-01T10:00"), false, "end of 16 bytes"},
      {"calendar.create", event(repeat("x", 17) + "\xc3\xa9", stamp), true, "18 characters in 19 bytes"},
      {"calendar.create", event(repeat("x", 18) + "\xc3\xa9", stamp), false, "19 characters in 20 bytes"},
      {"calendar.create", event(nullptr, stamp), false, "null start"},
      {"calendar.create", json{{"title", "t"}, {"start", stamp}}, false, "no end"},
      {"calendar.create", json{{"start", stamp}, {"end", stamp}}, false, "no title"},
      {"calendar.create", json{{"title", " "}, {"start", stamp}, {"end", stamp}}, false, "blank title"},
      {"calendar.create", json{{"title", repeat("t", 501)}, {"start", stamp}, {"end", stamp}}, false, "title 501"},
      {"calendar.create", json{{"title", "t"}, {"start", stamp}, {"end", stamp}, {"notes", ""}, {"location", " "},
                               {"calendarName", repeat("c", 500)}}, true, "optional free texts"},
      {"calendar.create", json{{"title", "t"}, {"start", stamp}, {"end", stamp}, {"location", repeat("l", 1001)}},
       false, "location 1001"},
      {"calendar.create", json{{"title", "t"}, {"start", stamp}, {"end", stamp}, {"notes", repeat("n", 10001)}},
       false, "notes 10001"},
      {"calendar.create", json{{"title", "t"}, {"start", stamp}, {"end", stamp}, {"userConfirmed", true}}, false,
       "legacy key"},
  });
}

}  // namespace
}  // namespace orrivel::tools
