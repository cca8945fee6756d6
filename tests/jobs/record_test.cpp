// The job record: the golden files byte for byte in both renderings, and the reading rules
// (defaults, nulls, required members in table order, repeated and foreign keys, integer widths,
// enumeration texts, the embedded records' own rules).
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/jobs.h"
#include "samples.h"

namespace orrivel::jobs {
namespace {

using nlohmann::ordered_json;

// Compares in both directions: the sample written in either rendering must equal its golden file
// to the byte, and either file must read back as an equal Job. A changed member name, order or
// default therefore shows up here, and the golden files have to change along with the record.
TEST(JobRecord, GoldenFilesAreWrittenByteForByteAndReadBackEqual) {
  struct Case {
    const char* name;
    Job job;
  };
  for (const auto& c : {Case{"state_full", samples::full_job()}, Case{"state_plain", samples::plain_job()}}) {
    SCOPED_TRACE(c.name);
    // The names follow one pattern, so the full sample uses state_full.json for the default
    // rendering and state_full.compact.json for the compact one.
    const std::string pretty = samples::fixture(std::string(c.name) + ".json");
    const std::string compact = samples::fixture(std::string(c.name) + ".compact.json");
    ASSERT_FALSE(pretty.empty());
    EXPECT_EQ(write_job(c.job), pretty);
    EXPECT_EQ(write_job(c.job, Rendering::compact), compact);
    for (const std::string& text : {pretty, compact}) {
      auto read = read_job(text);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.job);
    }
  }
}

// Most absent values are written as null or as an empty list, so readers find a fixed set of
// members. The sealed source and the grant's jobId are the exceptions tested here: their keys are
// missing altogether when unset.
TEST(JobRecord, SealedSourceAndGrantJobIdAreLeftOutWhenAbsent) {
  const ordered_json plain = job_to_json(samples::plain_job());
  EXPECT_EQ(plain.size(), 30u);
  // First and last key can be checked because ordered_json keeps members in the order they were
  // added. The ordinary nlohmann json type sorts its keys and would hide a change of order.
  EXPECT_EQ(plain.items().begin().key(), "id");
  EXPECT_EQ(std::prev(plain.end()).key(), "authorizationSourceSha256");
  EXPECT_TRUE(plain["authorizationSourceSha256"].is_null());
  EXPECT_FALSE(plain["requestGrant"].contains("jobId"));
  EXPECT_EQ(plain["requestGrant"].size(), 17u);
  EXPECT_TRUE(plain["chatId"].is_null());
  EXPECT_EQ(plain["dependsOn"], ordered_json::array());
  EXPECT_EQ(plain["handoffQueue"], ordered_json::array());

  const ordered_json full = job_to_json(samples::full_job());
  // That is the 30 members of the plain job plus the sealed source, which comes last, after the
  // digest that ends the plain record.
  EXPECT_EQ(full.size(), 31u);
  EXPECT_EQ(std::prev(full.end()).key(), "authorizationSourceSealed");
  EXPECT_EQ(full["requestGrant"]["jobId"], "job_0123456789ab");
}

// The plain fixture in compact form, changed by `edit`.
std::string plain_with(const std::function<void(ordered_json&)>& edit) {
  // Parsing into ordered_json preserves the order of the fixture. Assigning to an existing key
  // leaves it in place, and a new key goes to the end, so an edit does not shuffle the other
  // members. Tests that depend on which value comes first in the text rely on this.
  ordered_json doc = ordered_json::parse(samples::fixture("state_plain.compact.json"));
  edit(doc);
  return doc.dump();
}

// The plain fixture with the first `from` replaced by `to`, for texts a document cannot hold.
std::string plain_replacing(const std::string& from, const std::string& to) {
  std::string text = samples::fixture("state_plain.compact.json");
  // The search is textual and takes the first match, so `from` has to be spelled exactly as in the
  // compact fixture, without spaces around the colon. It serves for repeated keys and for number
  // spellings such as -0 or 1e3, which parsing and dumping would not keep.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above records a failure but does not stop the helper, and a fatal assertion
  // cannot be used in a function that returns a value. Without this test, replace would throw for
  // a position of npos.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The ten members dropped here are optional when reading, each with its own default: zero, an
// empty list, "agent_session" or no value. Writing puts them all back, so an older, shorter record
// comes out complete after one read and write.
TEST(JobRecord, MissingOptionalMembersTakeTheirDefaultsAndAreWrittenBackInFull) {
  const std::string text = plain_with([](ordered_json& d) {
    for (const char* key : {"transcriptCount", "emptyOutputStreak", "authorizationUseOffset", "dependsOn", "handoffQueue",
                            "runtimeBackend", "chatId", "label", "contextEnvelope", "requestGrant"})
      d.erase(key);
  });
  auto job = read_job(text);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->transcriptCount, 0u);
  EXPECT_EQ(job->emptyOutputStreak, 0u);
  EXPECT_EQ(job->authorizationUseOffset, 0u);
  EXPECT_TRUE(job->dependsOn.empty());
  EXPECT_TRUE(job->handoffQueue.empty());
  EXPECT_EQ(job->runtimeBackend, "agent_session");
  EXPECT_FALSE(job->chatId);
  EXPECT_FALSE(job->requestGrant);

  Job expected = samples::plain_job();
  // Only these two need adjusting, since the plain sample has a transcript count of 1 and a grant.
  // The other eight dropped members already hold their defaults in the sample, so comparing whole
  // jobs also shows that nothing else moved.
  expected.transcriptCount = 0;
  expected.requestGrant.reset();
  EXPECT_EQ(*job, expected);
  const ordered_json written = job_to_json(*job);
  EXPECT_EQ(written.size(), 30u);
  EXPECT_EQ(written["runtimeBackend"], "agent_session");
  EXPECT_TRUE(written["chatId"].is_null());
  EXPECT_TRUE(written["requestGrant"].is_null());
  EXPECT_EQ(written["dependsOn"], ordered_json::array());
}

TEST(JobRecord, NullAndAbsentReadTheSameWhereAMemberMayBeNull) {
  // Replacing the text by itself changes nothing, but the helper then confirms that the fixture
  // really has a null label. Otherwise the comparison with the erased one would prove little.
  auto with_null = read_job(plain_replacing(R"("label":null)", R"("label":null)"));
  auto absent = read_job(plain_with([](ordered_json& d) { d.erase("label"); }));
  ASSERT_TRUE(with_null && absent);
  EXPECT_EQ(*with_null, *absent);
}

// Unknown members are tolerated in the job, the budget and the safety envelope, and are not
// carried along: after the next write they are lost. The grant and the sealed text behave
// differently and refuse them, as the table of refusals shows.
TEST(JobRecord, AForeignKeyIsReadAndGoneAfterTheNextWrite) {
  const std::string text = plain_with([](ordered_json& d) {
    d["writtenByANewerVersion"] = {{"nested", {1, 2, 3}}};
    d["budget"]["alsoNew"] = true;
    d["safetyEnvelope"]["extra"] = "x";
  });
  auto job = read_job(text);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(*job, samples::plain_job());
  EXPECT_EQ(write_job(*job), samples::fixture("state_plain.json"));
}

TEST(JobRecord, ContextEnvelopeDefaultsItsBackendAndNeedsGovernedAction) {
  // Holds the members of a context envelope except runtimeBackend, so the first read has to supply
  // that default. The second read also removes governedAction, which has no default.
  const ordered_json envelope = {{"contextHash", "h"}, {"kernelVersion", "k"},  {"registryVersion", "r"},
                                 {"instructionIds", {"a"}}, {"modelRole", "m"}, {"modelId", "id"},
                                 {"governedAction", false}};
  auto without_backend = read_job(plain_with([&](ordered_json& d) { d["contextEnvelope"] = envelope; }));
  ASSERT_TRUE(without_backend) << without_backend.error().message;
  ASSERT_TRUE(without_backend->contextEnvelope);
  EXPECT_EQ(without_backend->contextEnvelope->runtimeBackend, "agent_session");
  // The default becomes part of the record when it is read, so the next write states it
  // explicitly.
  EXPECT_EQ(job_to_json(*without_backend)["contextEnvelope"]["runtimeBackend"], "agent_session");

  auto without_flag = read_job(plain_with([&](ordered_json& d) {
    d["contextEnvelope"] = envelope;
    d["contextEnvelope"].erase("governedAction");
  }));
  // A missing governedAction refuses the whole job and is not read as false. The message puts the
  // outer member in front of the inner error.
  ASSERT_FALSE(without_flag);
  EXPECT_EQ(without_flag.error().message, "field `contextEnvelope`: missing field `governedAction`");
}

TEST(JobRecord, AHandoffWithoutDeliveredReadsAsNotDelivered) {
  auto job = read_job(plain_with([](ordered_json& d) {
    // The queue gets one entry, with kind, message and ts but no delivered member.
    d["handoffQueue"] = ordered_json::array({{{"kind", "done"}, {"message", "m"}, {"ts", 5}}});
  }));
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_EQ(job->handoffQueue.size(), 1u);
  EXPECT_EQ(job->handoffQueue[0], (Handoff{HandoffKind::done, "m", 5, false}));
  // The flag is written even when it is false, so the missing member appears after the first
  // rewrite.
  EXPECT_EQ(job_to_json(*job)["handoffQueue"][0]["delivered"], false);
}

TEST(JobRecord, TheGrantTakesAJobIdThatIsNull) {
  // A null jobId must read like an absent one, although the writer leaves the key out. The grant
  // is otherwise strict about its members, so the key itself has to be known to it.
  auto job = read_job(plain_with([](ordered_json& d) {
    // The grant is copied first because the loop refills the object it came from. Rebuilding it
    // puts jobId directly after turnId, whereas a plain assignment would append it at the end.
    ordered_json grant = d["requestGrant"];
    d["requestGrant"] = ordered_json::object();
    for (auto& [key, value] : grant.items()) {
      d["requestGrant"][key] = value;
      if (key == "turnId") d["requestGrant"]["jobId"] = nullptr;
    }
  }));
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(*job, samples::plain_job());
}

TEST(JobRecord, RefusedRecordsNameWhatIsWrong) {
  // Shared by the status cases. The spellings are those stored in the record, so "Running" with a
  // capital is refused although it is the display text for that status.
  const std::string statuses =
      "expected one of `pending`, `planning`, `running`, `waiting_user`, `paused`, `done`, `failed`, `cancelled`";
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the whole error text, or its start when it ends in "…"
  };
  // Integers are judged by how they are written. For createdAt, -1 is an integer out of range and
  // gives "invalid value", while 1.0, 1e3 and -0 count as floating point and give "invalid type".
  // 18446744073709551616 is 2^64, one more than a u64 can hold, so it too arrives as a float,
  // 1.8446744073709552e19. For the 32-bit members the first refused value is 4294967296, or 2^32.
  const Case cases[] = {
      {"not an object", R"("job")", "invalid type: string \"job\", expected struct Job"},
      {"an array", "[1]", "invalid type: sequence, expected struct Job"},
      {"null", "null", "invalid type: null, expected struct Job"},
      {"lastHeartbeat missing", plain_with([](ordered_json& d) { d.erase("lastHeartbeat"); }),
       "missing field `lastHeartbeat`"},
      {"goal and budget missing", plain_with([](ordered_json& d) {
         // Both members are gone, but one is named: goal, although budget was erased first.
         // Missing members are reported in the record's own order.
         d.erase("budget");
         d.erase("goal");
       }),
       "missing field `goal`"},
      {"label twice, equal values", plain_replacing(R"("label":null)", R"("label":null,"label":null)"),
       "duplicate field `label` at line 1 column …"},
      {"a foreign key twice", plain_replacing(R"("label":null)", R"("label":null,"x":1,"x":1)"),
       "duplicate field `x` at line 1 column …"},
      {"status Running", plain_replacing(R"("status":"pending")", R"("status":"Running")"),
       "field `status`: unknown variant `Running`, " + statuses},
      {"origin email", plain_replacing(R"("origin":"user_chat")", R"("origin":"email")"),
       "field `origin`: unknown variant `email`, expected one of `user_chat`, `scheduled_task`, `telegram`, `slack`, "
       "`email_in`, `teams`, `voice_session`, `resume`"},
      {"classification single_step", plain_replacing(R"("classification":"quick_reply")", R"("classification":"single_step")"),
       "field `classification`: unknown variant `single_step`, expected one of `quick_reply`, `single_step_job`, "
       "`multi_step_job`"},
      {"status as a number", plain_replacing(R"("status":"pending")", R"("status":2)"),
       "field `status`: invalid type: integer `2`, expected variant identifier"},
      {"emptyOutputStreak 2^32", plain_replacing(R"("emptyOutputStreak":0)", R"("emptyOutputStreak":4294967296)"),
       "field `emptyOutputStreak`: invalid value: integer `4294967296`, expected u32"},
      {"createdAt -1", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":-1)"),
       "field `createdAt`: invalid value: integer `-1`, expected u64"},
      {"createdAt 1.0", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":1.0)"),
       "field `createdAt`: invalid type: floating point `1.0`, expected u64"},
      {"createdAt -0", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":-0)"),
       "field `createdAt`: invalid type: floating point `-0.0`, expected u64"},
      {"createdAt 1e3", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":1e3)"),
       "field `createdAt`: invalid type: floating point `1000.0`, expected u64"},
      {"createdAt 2^64", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":18446744073709551616)"),
       "field `createdAt`: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"createdAt as a string", plain_replacing(R"("createdAt":1765000000)", R"("createdAt":"1765000000")"),
       "field `createdAt`: invalid type: string \"1765000000\", expected u64"},
      {"transcriptCount null", plain_replacing(R"("transcriptCount":1)", R"("transcriptCount":null)"),
       "field `transcriptCount`: invalid type: null, expected u64"},
      {"runtimeBackend null", plain_replacing(R"("runtimeBackend":"agent_session")", R"("runtimeBackend":null)"),
       "field `runtimeBackend`: invalid type: null, expected a string"},
      {"dependsOn null", plain_replacing(R"("dependsOn":[])", R"("dependsOn":null)"),
       "field `dependsOn`: invalid type: null, expected a sequence"},
      {"budget without initialWallClockSecs", plain_with([](ordered_json& d) { d["budget"].erase("initialWallClockSecs"); }),
       "field `budget`: missing field `initialWallClockSecs`"},
      {"iterationsRemaining 2^32", plain_with([](ordered_json& d) { d["budget"]["iterationsRemaining"] = 4294967296ull; }),
       "field `budget`: field `iterationsRemaining`: invalid value: integer `4294967296`, expected u32"},
      {"budget as a string", plain_with([](ordered_json& d) { d["budget"] = "b"; }),
       "field `budget`: invalid type: string \"b\", expected struct JobBudget"},
      {"safetyEnvelope without alwaysAsk", plain_with([](ordered_json& d) { d["safetyEnvelope"].erase("alwaysAsk"); }),
       "field `safetyEnvelope`: missing field `alwaysAsk`"},
      {"handoff kind Update", plain_with([](ordered_json& d) {
         // Enumeration texts are matched by case, so "Update" is not the known kind "update". The
         // path names the queue and the member, but not the position of the entry.
         d["handoffQueue"] = ordered_json::array({{{"kind", "Update"}, {"message", "m"}, {"ts", 1}}});
       }),
       "field `handoffQueue`: field `kind`: unknown variant `Update`, expected one of `update`, `needs_input`, "
       "`needs_approval`, `done`, `failed`"},
      {"handoff as a number", plain_with([](ordered_json& d) { d["handoffQueue"] = ordered_json::array({7}); }),
       "field `handoffQueue`: invalid type: integer `7`, expected struct Handoff"},
      {"sealed text with an extra key", plain_with([](ordered_json& d) {
         // The sealed text accepts no members beyond its three, so the extra one refuses the job
         // instead of being skipped.
         d["authorizationSourceSealed"] = {{"version", 1}, {"nonceBase64url", "n"}, {"ciphertextBase64url", "c"},
                                           {"extra", 0}};
       }),
       "field `authorizationSourceSealed`: unknown field `extra`, expected one of `version`, `nonceBase64url`, "
       "`ciphertextBase64url`"},
      {"sealed text without its nonce", plain_with([](ordered_json& d) {
         // Version and ciphertext alone are not enough. A sealed text without its nonce refuses
         // the job and is not treated as an absent source.
         d["authorizationSourceSealed"] = {{"version", 1}, {"ciphertextBase64url", "c"}};
       }),
       "field `authorizationSourceSealed`: missing field `nonceBase64url`"},
      {"sealed text as a list", plain_with([](ordered_json& d) { d["authorizationSourceSealed"] = {1, "n", "c"}; }),
       "field `authorizationSourceSealed`: invalid type: sequence, expected struct SealedText"},
      {"a grant with a foreign member", plain_with([](ordered_json& d) { d["requestGrant"]["extra"] = 1; }),
       "field `requestGrant`: unknown field `extra`, expected one of …"},
      {"a grant without its signature", plain_with([](ordered_json& d) { d["requestGrant"].erase("signature"); }),
       "field `requestGrant`: missing field `signature`"},
      {"trailing text", samples::fixture("state_plain.compact.json") + " x", "trailing characters at line 1 column …"},
  };
  // Every case must fail with kind "parse", whether the text is broken JSON or a well-formed
  // record that breaks a rule. Callers can tell them apart only by the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = read_job(c.text);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().kind, "parse");
    // A message ending in the ellipsis is compared as a prefix, because the column depends on the
    // length of the fixture and the grant's list of members is long. The ellipsis takes three
    // bytes in UTF-8, hence the 3 removed from the size.
    if (c.message.ends_with("…"))
      EXPECT_TRUE(job.error().message.starts_with(c.message.substr(0, c.message.size() - 3))) << job.error().message;
    else
      EXPECT_EQ(job.error().message, c.message);
  }
}

// Two members have a wrong type here, and the one that comes earlier in the text is named. This
// order differs from that of missing members, which follow the record and not the text.
TEST(JobRecord, TheFirstBadValueInTheTextIsTheOneReported) {
  auto job = read_job(plain_with([](ordered_json& d) {
    d["createdAt"] = "late";
    d["answer"] = 3;
  }));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message, "field `createdAt`: invalid type: string \"late\", expected u64");
}

TEST(JobHelpers, DisplayLabelPrefersTheTrimmedLabelThenCutsTheGoalAt48Characters) {
  // This goal has exactly 48 characters but 49 bytes, because the accented letter takes two. It
  // must pass uncut, which a limit counted in bytes would not allow.
  const std::string goal48 = std::string(47, 'g') + "\u00e9";
  struct Case {
    std::optional<std::string> label;
    std::string goal;
    std::string expected;
  };
  // A label that is empty or blank after trimming counts as none, and the goal takes over. The
  // goal is trimmed before it is measured, so the outer U+3000 and the blank do not use up the
  // limit. One more character makes 49, which is cut back to 48 and marked with an ellipsis, so a
  // shortened label has 49 characters in all.
  const Case cases[] = {
      {"  Q3 report \n", "goal", "Q3 report"},
      {"   ", "  the goal  ", "the goal"},
      {std::nullopt, "\u3000" + goal48 + " ", goal48},
      {std::nullopt, goal48 + "x", goal48 + "\u2026"},
      {"", std::string(100, 'a'), std::string(48, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    Job job;
    job.label = c.label;
    job.goal = c.goal;
    EXPECT_EQ(job_display_label(job), c.expected) << c.goal;
  }
}

// Two spellings of a status exist side by side. fmt_job_status gives the display form, such as
// "WaitingUser", and job_status_text the form that parse_job_status must turn back into the same
// value.
TEST(JobHelpers, StatusTextsIdsAndTheDefaultEnvelope) {
  const std::pair<JobStatus, const char*> statuses[] = {
      {JobStatus::pending, "Pending"}, {JobStatus::planning, "Planning"},       {JobStatus::running, "Running"},
      {JobStatus::waiting_user, "WaitingUser"}, {JobStatus::paused, "Paused"}, {JobStatus::done, "Done"},
      {JobStatus::failed, "Failed"},   {JobStatus::cancelled, "Cancelled"}};
  for (auto [status, text] : statuses) {
    EXPECT_EQ(fmt_job_status(status), text);
    EXPECT_EQ(parse_job_status(job_status_text(status)), status);
  }

  // An id is the prefix "job_" and twelve lowercase hex digits, 16 characters together. The search
  // for foreign characters starts at index 4 to skip the prefix. Ids must also pass as directory
  // names, and two drawn in a row must differ.
  const std::string a = new_job_id(), b = new_job_id();
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_TRUE(id.starts_with("job_"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    EXPECT_TRUE(names_job_directory(id));
  }
  EXPECT_NE(a, b);
  // These names are empty, refer to the current or parent directory, or contain a slash or a NUL
  // byte, so they are not one plain path component. The last is given its length of 3 because a
  // view made from the literal alone would stop at the NUL and hold just "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)})
    EXPECT_FALSE(names_job_directory(bad)) << bad;
  EXPECT_TRUE(names_job_directory("...")) << "a name of three dots is one component";

  const SafetyEnvelope envelope = default_safety_envelope();
  // Both lists are pinned by their length and one end entry, so adding or removing an action in
  // the default envelope has to be repeated here.
  EXPECT_EQ(envelope.preapproved.size(), 6u);
  EXPECT_EQ(envelope.alwaysAsk.size(), 11u);
  EXPECT_EQ(envelope.preapproved.front(), "read_files");
  EXPECT_EQ(envelope.alwaysAsk.back(), "share_personal_data_externally");
}

}  // namespace
}  // namespace orrivel::jobs
