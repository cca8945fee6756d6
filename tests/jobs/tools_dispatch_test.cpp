// The job tools as the agent reaches them: every call a governed one through `dispatch` (a fresh
// HOME per test keeps each under the tools' rolling rate of 20 a minute), the jobs read back from
// the store and the sealed owner text opened in this process with the same HOME's device key.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/jobs.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/secure_random.h"
#include "jobs/store_fixtures.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::jobs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::seconds;

// Stdout and stderr stay apart because the tests read them differently: the answer is parsed as
// JSON, while a failure that is only logged has to be searched for in the raw error text.
struct Line {
  ordered_json value;
  std::string err;
};

// The strict parse serves only as a check and its value is dropped; the second parse builds the
// ordered value. Text the strict parser refuses fails the test without stopping it and yields a
// null value, so a later `contains("job")` is false rather than a throw.
ordered_json parse_line(const std::string& text) {
  auto parsed = ::orrivel::json::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? ordered_json::parse(text) : ordered_json();
}

// Runs one new process per call, so nothing carries over between two calls except what is on disk
// in the HOME. The exit code is not looked at: a refusal is read from stdout as an object with
// `kind` and `message`, just as a success is read as one with `job` or `jobs`.
Line dispatch(const std::string& tool, const json& args) {
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args.dump()}, {}, seconds(120));
  return {parse_line(r.out), r.err};
}

// One output per call line, in order.
std::vector<ordered_json> session(const std::vector<json>& calls) {
  std::string input;
  // `dump()` without an indent writes a line break inside a string as an escape, so each call
  // stays on one line and the newline added here is the only separator.
  for (const auto& c : calls) input += c.dump() + "\n";
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, input, seconds(180));
  std::vector<ordered_json> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    // Output without a final newline is handled too. For `{}\n{}` the first search ends at 2 and
    // the next line starts at 3; the second search gives npos, `substr` clamps the length to what
    // is left, and the start moves to 5, the size, which ends the loop. A final newline adds no
    // empty entry.
    const std::size_t end = r.out.find('\n', start);
    out.push_back(parse_line(r.out.substr(start, end - start)));
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  // Not fatal, because a function that returns a value cannot use ASSERT. A caller has to assert
  // the size itself before it indexes the result.
  EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
  return out;
}

class JobToolsDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  stdfs::path jobs_root() const { return home.state_dir() / "jobs"; }
  JobStore store() const { return JobStore{jobs_root()}; }
  // The error code overload turns a missing jobs directory into an empty list instead of a throw,
  // which a test needs when its refused create may never have made the directory. Names come in
  // directory order, unsorted.
  std::vector<std::string> job_dirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(jobs_root(), ec))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }
  // Call this only after asserting that the output holds `job`: on a const value, `operator[]`
  // with a missing key is undefined behaviour, not an error that the test would report.
  Job stored(const ordered_json& output) const { return fixtures::stored(store(), output["job"]["id"].get<std::string>()); }
};

TEST_F(JobToolsDispatch, CreateWritesAPendingJobWithTheTrimmedGoalAndTheEnvelopeOfItsContext) {
  const auto made = dispatch("jobs.create", {{"goal", "  plan the week  "}});
  ASSERT_TRUE(made.value.contains("job")) << made.value.dump() << made.err;
  const auto& summary = made.value["job"];
  // The three members are the id, the goal and the status. The label is left out when none was
  // given, so a summary that gains a member fails here.
  EXPECT_EQ(summary.size(), 3u) << summary.dump();
  EXPECT_EQ(summary["goal"], "plan the week");
  EXPECT_EQ(summary["status"], "pending");
  const Job job = stored(made.value);
  // The file holds the trimmed goal byte for byte, with no newline added at the end.
  EXPECT_EQ(testing::read_file(jobs_root() / job.id / "goal.md"), "plan the week");
  // The call named neither a class nor an origin, so this and the next line pin the defaults.
  EXPECT_EQ(job.classification, JobClass::multi_step_job);
  EXPECT_EQ(job.origin, JobOrigin::user_chat);
  EXPECT_EQ(job.runtimeBackend, "agent_session");
  EXPECT_FALSE(job.requestGrant);
  ASSERT_TRUE(job.contextEnvelope);

  // The context the instruction-context mode builds for the same goal in the same HOME.
  auto r = testing::run_program({ORRIVEL_APP_PATH, "--cli-instructions-context", "plan the week"}, {}, seconds(60));
  // Fatal, since the parse below throws on output that is not JSON.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto context = ordered_json::parse(r.out);
  const JobContextEnvelope& e = *job.contextEnvelope;
  // The two values come from separate programs, so equality shows that the dispatcher and the
  // instruction-context mode build the same context from the same goal, not merely that a hash was
  // stored.
  EXPECT_EQ(e.contextHash, context["contextHash"]);
  EXPECT_EQ(e.kernelVersion, "brenic-context-v1");
  EXPECT_EQ(e.registryVersion, "desktop-instructions.v1");
  EXPECT_EQ(e.instructionIds, context["selectedInstructionIds"].get<std::vector<std::string>>());
  EXPECT_EQ(e.modelRole, context["route"]["role"]);
  EXPECT_EQ(e.modelId, context["route"]["officialModelId"]);
  EXPECT_EQ(e.governedAction, context["route"]["governedAction"]);
  EXPECT_EQ(e.runtimeBackend, "agent_session");
}

// Three modes meet one another here: legacy builds no envelope, shadow logs a failing context and
// still makes the job, and with no mode set the same failure refuses the call. The braces end each
// override before the next call runs.
TEST_F(JobToolsDispatch, TheContextModeDecidesTheEnvelopeAndWhetherAFailingContextRefuses) {
  {
    testing::ScopedEnv legacy("ORRIVEL_CONTEXT_MODE", "legacy");
    const auto made = dispatch("jobs.create", {{"goal", "plan the week"}});
    ASSERT_TRUE(made.value.contains("job")) << made.value.dump();
    EXPECT_FALSE(stored(made.value).contextEnvelope);
    // In the written form the missing envelope is an explicit null, not an absent member.
    EXPECT_TRUE(job_to_json(stored(made.value))["contextEnvelope"].is_null());
  }
  // An image goal needs a context grant, which a symlinked grant directory refuses.
  stdfs::create_directories(home.path() / "elsewhere");
  // The link goes in after the first create, which has already put a job below the state
  // directory, so the parent of the link exists. It also has to come before any image goal,
  // because making it throws if something already has that name.
  stdfs::create_directory_symlink(home.path() / "elsewhere", home.state_dir() / "context-grants");
  const std::string failure =
      "context grant failed: context grant I/O failed: refusing symlinked context-grants directory";
  {
    testing::ScopedEnv shadow("ORRIVEL_CONTEXT_MODE", "shadow");
    const auto made = dispatch("jobs.create", {{"goal", "draw a picture of a fox"}});
    ASSERT_TRUE(made.value.contains("job")) << made.value.dump();
    EXPECT_FALSE(stored(made.value).contextEnvelope);
    // Searched for rather than compared, as stderr may carry other text. The newline in the
    // pattern pins the end of the message, so nothing may follow the cause on its line.
    EXPECT_NE(made.err.find("[brenic-context] job shadow context failed: " + failure + "\n"), std::string::npos)
        << made.err;
  }
  // Taken after the two creates that succeeded, so the comparison below shows that the refusal
  // added no third directory and removed neither of the two.
  const auto before = job_dirs();
  const auto refused = dispatch("jobs.create", {{"goal", "draw a picture of a fox"}});
  EXPECT_EQ(refused.value["kind"], "invalid") << refused.value.dump();
  EXPECT_EQ(refused.value["message"], "policy_context_unavailable: " + failure);
  EXPECT_EQ(job_dirs(), before);
}

TEST_F(JobToolsDispatch, ARefusedBackendNamesItselfAndWritesNothing) {
  // The second value is echoed untrimmed, which is why its message has two spaces after the colon
  // and one at the end. The first has a message of its own instead of the one for unknown names.
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"openclaw", "OpenClaw legacy backend removed; use agent_session"},
      {" Sessions ", "unknown agent runtime backend:  Sessions "},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv backend("LUMIVANE_AGENT_RUNTIME_BACKEND", c.value);
    const auto refused = dispatch("jobs.create", {{"goal", "plan the week"}});
    EXPECT_EQ(refused.value["kind"], "invalid") << c.value;
    EXPECT_EQ(refused.value["message"], c.message) << c.value;
  }
  // Checked once after the loop, which covers both refusals: the backend is settled before a job
  // directory is made.
  EXPECT_TRUE(job_dirs().empty());
}

// Legacy mode keeps the context out of this test, so a create here depends on the arguments alone.
TEST_F(JobToolsDispatch, OptionalMembersAreTrimmedAndTheClassAndOriginComeFromTheirTexts) {
  testing::ScopedEnv legacy("ORRIVEL_CONTEXT_MODE", "legacy");
  const auto made = dispatch("jobs.create", {{"goal", "plan the week"},
                                             {"label", " x "},
                                             {"dependsOn", {" a ", "b "}},
                                             {"chatId", " chat-1 "},
                                             {"parentTaskId", " task-1 "},
                                             {"classification", "quick_reply"},
                                             {"origin", "voice_session"}});
  ASSERT_TRUE(made.value.contains("job")) << made.value.dump();
  EXPECT_EQ(made.value["job"]["label"], "x");
  const Job job = stored(made.value);
  EXPECT_EQ(job.label, "x");
  EXPECT_EQ(job.dependsOn, (std::vector<std::string>{"a", "b"}));
  // The chat id is the exception among these members: it is stored with its spaces, while the
  // label, the parent task id and the dependencies lose theirs.
  EXPECT_EQ(job.chatId, " chat-1 ");
  EXPECT_EQ(job.parentTaskId, "task-1");
  EXPECT_EQ(job.classification, JobClass::quick_reply);
  EXPECT_EQ(job.origin, JobOrigin::voice_session);
  // The call passes no iteration count, so the five is the tool's own choice for this job.
  EXPECT_EQ(job.budget.initialIterations, 5u);
}

TEST_F(JobToolsDispatch, StatusListsInTheStoresOrderWithinItsLimitAndCancelIsRepeatable) {
  // Runs before any job exists: an empty store is an empty list, not an error.
  EXPECT_EQ(dispatch("jobs.status", json::object()).value, ordered_json::parse(R"({"jobs":[]})"));
  const JobStore s = *open_default();
  // Indexes 0, 3, 6 and 9 are paused and the other six pending, so the listing has to place two
  // statuses as well as different numbers.
  for (int i = 0; i < 10; ++i)
    fixtures::put_job(s, i % 3 == 0 ? JobStatus::paused : JobStatus::pending, 1000 + i, 0, "job " + std::to_string(i));
  // The expected order is read from `list_jobs` in this process, not spelled out, so the test
  // holds the tool to the store's order whatever rule the store sorts by.
  std::vector<std::string> expected;
  const auto listing = list_jobs(s);
  ASSERT_TRUE(listing);
  for (const auto& job : *listing) expected.push_back(job.id);

  const auto three = dispatch("jobs.status", {{"limit", 3}}).value;
  ASSERT_EQ(three["jobs"].size(), 3u) << three.dump();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(three["jobs"][i]["id"], expected[i]);
  // Without a limit all ten come back, so the three above were cut by the argument and not by a
  // default.
  EXPECT_EQ(dispatch("jobs.status", json::object()).value["jobs"].size(), 10u);

  // With a job id the answer has a single `job` member in place of the `jobs` array.
  const auto one = dispatch("jobs.status", {{"jobId", expected[4]}}).value;
  EXPECT_EQ(one["job"]["id"], expected[4]);
  const auto unknown = dispatch("jobs.status", {{"jobId", "job_000000000000"}}).value;
  EXPECT_EQ(unknown["kind"], "not_found") << unknown.dump();

  for (int i = 0; i < 2; ++i) {
    const auto cancelled = dispatch("jobs.cancel", {{"jobId", expected[0]}}).value;
    EXPECT_EQ(cancelled["job"]["status"], "cancelled") << i << cancelled.dump();
  }
  // Two cancels leave one cancel entry: the second call gives the same answer but adds nothing to
  // the transcript.
  EXPECT_EQ(fixtures::kinds(fixtures::transcript(s, expected[0])), (std::vector<std::string>{"user_prompt", "cancel"}));
}

TEST_F(JobToolsDispatch, AnOversizedStatusListComesBackWithinTheCap) {
  // A control character is written as six bytes: a summary's goal of 240 and label of 120 take
  // over 2,000, so twenty summaries reach far past 30,720.
  const JobStore s = *open_default();
  for (int i = 0; i < 20; ++i) {
    Job job = fixtures::put_job(s, JobStatus::pending, 1000 + i, 0, std::string(4000, '\x01'));
    job.label = std::string(400, '\x02');
    // The label is set after the fixture has stored the job, so the state file is written again;
    // otherwise the child process would list a job without it.
    testing::write_file(jobs_root() / job.id / "state.json", write_job(job));
  }
  const auto listed = dispatch("jobs.status", json::object()).value;
  ASSERT_TRUE(listed.contains("jobs")) << listed.dump().substr(0, 200);
  // The size is taken from the compact form, so spacing cannot decide the result.
  EXPECT_LE(::orrivel::json::dump_compact(listed).size(), 30720u);
  // At 360 characters of six bytes, goal and label take 2,160 bytes, so at most 14 summaries fit
  // under 30,720. The test asks only for a list that is neither empty nor complete, since the
  // other members decide the exact number.
  EXPECT_GE(listed["jobs"].size(), 1u);
  EXPECT_LT(listed["jobs"].size(), 20u);
}

// ---- The owner-authorized path ----

std::vector<std::string> files_holding(const stdfs::path& root, std::string_view needle) {
  std::vector<std::string> out;
  // Reads the raw bytes of each regular file below the root and looks only at contents, so a match
  // in a file's name would not be reported.
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file() && testing::read_file(e.path()).find(needle) != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

TEST_F(JobToolsDispatch, AnOwnerRequestMakesASealedJobWithADerivedGrant) {
  // The goal in the arguments and the owner's request differ by one word, so the checks below can
  // tell which of the two texts ended up where.
  const json create = {{"tool", "jobs.create"}, {"args", {{"goal", "plan the week"}}}, {"ownerRequest", "plan my week"}};
  json mismatch = create;
  mismatch["ownerText"] = "plan my weak";
  // One session carries all three calls, so both creates draw on the same parent grant; the root
  // grant ids compared below confirm it. The mismatch goes last, when two jobs already exist, and
  // must leave it at two.
  const auto outputs = session({create, create, mismatch});
  ASSERT_EQ(outputs.size(), 3u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(outputs[i].contains("job")) << outputs[i].dump();
  // Neither the tool's goal nor the owner's words appear in the answer; both are replaced by a
  // fixed text.
  EXPECT_EQ(outputs[0]["job"]["goal"], "Owner-authorized request (encrypted on this device)");
  EXPECT_EQ(outputs[0]["job"]["label"], "Owner request");
  EXPECT_EQ(outputs[2]["kind"], "invalid");
  EXPECT_EQ(outputs[2]["message"], "job authorization source text does not match the verified owner digest");
  EXPECT_EQ(job_dirs().size(), 2u);

  const Job first = stored(outputs[0]);
  const Job second = stored(outputs[1]);
  EXPECT_EQ(first.summary, "Owner-authorized background request");
  EXPECT_EQ(testing::read_file(jobs_root() / first.id / "goal.md"), "Owner-authorized request (encrypted on this device)");
  EXPECT_EQ(first.authorizationOwnerPrincipal, "owner-1");
  EXPECT_EQ(first.authorizationSourceSha256, sha256_hex("plan my week"));
  // The offset counts the uses of the parent spent before this create: none for the first job, one
  // for the second. The limit in the grant stays at three and is not lowered to match.
  EXPECT_EQ(first.authorizationUseOffset, 0u);
  EXPECT_EQ(second.authorizationUseOffset, 1u);
  ASSERT_TRUE(first.requestGrant);
  const RequestGrant& g = *first.requestGrant;
  EXPECT_EQ(g.jobId, first.id);
  EXPECT_EQ(g.useLimit, 3u);
  EXPECT_EQ(g.schemaVersion, 2u);
  EXPECT_EQ(g.sourceMessageSha256, sha256_hex("plan my week"));
  // The origin message id is the root grant's id, which ties the job to the parent it was derived
  // from.
  EXPECT_EQ(first.authorizationOriginMessageId, g.rootGrantId);
  EXPECT_EQ(first.authorizationBindingGeneration, g.bindingGeneration);
  // The parent's expiry: the same for both children, 120 s after the parent was minted.
  ASSERT_TRUE(second.requestGrant);
  EXPECT_EQ(second.requestGrant->expiresAtMs, g.expiresAtMs);
  EXPECT_EQ(second.requestGrant->rootGrantId, g.rootGrantId);
  EXPECT_NE(second.requestGrant->requestGrantId, g.requestGrantId);
  EXPECT_GT(g.expiresAtMs, g.issuedAtMs);
  // A child is issued no earlier than its parent but expires with it, so its own span may be
  // shorter than 120,000 ms and never longer. An exact comparison would depend on how fast the
  // calls ran.
  EXPECT_LE(g.expiresAtMs - g.issuedAtMs, 120'000u);
  auto identity = load_device_identity();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(verify_grant_signature(*identity, request_grant_signing_message(g), g.signature, "bad"));

  // The owner's words open in this process and are in no file of the HOME.
  EXPECT_EQ(job_goal_text(first), "plan my week");
  EXPECT_EQ(job_goal_text(second), "plan my week");
  EXPECT_TRUE(files_holding(home.path(), "plan my week").empty())
      << ::testing::PrintToString(files_holding(home.path(), "plan my week"));
  ASSERT_TRUE(first.authorizationSourceSealed && second.authorizationSourceSealed);
  // Both jobs seal the same words with the same device key. Without a new nonce for each sealing,
  // the two records would show that their texts match.
  EXPECT_NE(first.authorizationSourceSealed->nonceBase64url, second.authorizationSourceSealed->nonceBase64url);
  EXPECT_NE(first.authorizationSourceSealed->ciphertextBase64url, second.authorizationSourceSealed->ciphertextBase64url);

  // Every change to what was sealed, or to what it is bound to, fails with its own code.
  const auto opened_as = [&](auto&& change) {
    Job j = first;
    change(j);
    auto opened = open_owner_job_source(j);
    if (opened) return std::string("opened");
    EXPECT_EQ(opened.error().kind, "invalid");
    return opened.error().message;
  };
  // This code means that the parts decoded but the tag does not hold; the next one means that a
  // part could not be decoded or has the wrong length. A 15-byte ciphertext decodes well and so
  // falls under the first, while a 12-byte nonce falls under the second.
  const std::string auth = "open owner job source: sealed_state_authentication_failed";
  const std::string shape = "open owner job source: sealed_state_invalid";
  struct Tamper {
    const char* name;
    std::function<void(Job&)> change;
    std::string message;
  };
  const std::vector<Tamper> tampers{
      {"another job id", [&](Job& j) { j.id = second.id; }, auth},
      {"a changed digest", [](Job& j) { (*j.authorizationSourceSha256)[0] = (*j.authorizationSourceSha256)[0] == 'a' ? 'b' : 'a'; }, auth},
      {"an upper-case digest",
       [](Job& j) {
         // Upper case leaves the digest's value as it was, yet opening fails, because the digest
         // is bound as text. The cast matters since `toupper` is undefined for a negative char.
         for (char& c : *j.authorizationSourceSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       auth},
      {"one changed ciphertext character",
       [](Job& j) {
         // Swapping in A or B stays inside the alphabet, so decoding succeeds and the tag has to
         // catch the change. An early character is used because the last one can carry bits that
         // decoding drops.
         char& c = j.authorizationSourceSealed->ciphertextBase64url[3];
         c = c == 'A' ? 'B' : 'A';
       },
       auth},
      {"version 2", [](Job& j) { j.authorizationSourceSealed->version = 2; },
       "open owner job source: sealed_state_version_invalid"},
      {"a 12-byte nonce", [](Job& j) { j.authorizationSourceSealed->nonceBase64url = base64url_encode(std::string(12, 'n')); },
       shape},
      {"a padded nonce", [](Job& j) { j.authorizationSourceSealed->nonceBase64url += "="; }, shape},
      {"a ciphertext shorter than its tag",
       [](Job& j) { j.authorizationSourceSealed->ciphertextBase64url = base64url_encode(std::string(15, 'c')); }, auth},
      {"a ciphertext outside the alphabet", [](Job& j) { j.authorizationSourceSealed->ciphertextBase64url += "+"; }, shape},
  };
  for (const auto& t : tampers) EXPECT_EQ(opened_as(t.change), t.message) << t.name;
  // The control case: an unchanged copy still opens, so the failures above come from the changes
  // themselves.
  EXPECT_EQ(opened_as([](Job&) {}), "opened");
}

}  // namespace
}  // namespace orrivel::jobs
