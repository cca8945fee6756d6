// The job tools in process: the argument rules that the tool schema lets through only in part, the
// owner-authorized path's refusals in their order (with the producer's real standing grant and
// device key), and the sealing and opening of an owner's words outside the dispatcher.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/jobs/tools.h"
#include "bridge/secure_random.h"
#include "dispatcher/dispatcher_support.h"
#include "support/temp_home.h"

namespace orrivel::jobs {
namespace {

namespace stdfs = std::filesystem;

// Legacy mode is a member, so it holds for the whole life of each test and no context is built for
// the jobs made here.
class JobPolicyContext : public testing::TempHomeTest {
 protected:
  testing::ScopedEnv legacy{"ORRIVEL_CONTEXT_MODE", "legacy"};
};

TEST_F(JobPolicyContext, ClassAndOriginAreLowerCasedButNeverTrimmed) {
  // Lower-casing alone makes `Single_Step` match, but the leading space in ` single_step` and the
  // trailing one in `resume ` do not go away, so both fall to the defaults. So does `slack`, which
  // is no known origin. The class is accepted both with and without its `_job` ending.
  struct Case {
    std::optional<std::string> classification, origin;
    JobClass job_class;
    JobOrigin job_origin;
  } cases[] = {
      {"Single_Step", "TELEGRAM", JobClass::single_step_job, JobOrigin::telegram},
      {" single_step", "slack", JobClass::multi_step_job, JobOrigin::user_chat},
      {std::nullopt, std::nullopt, JobClass::multi_step_job, JobOrigin::user_chat},
      {"QUICK_REPLY", "Scheduled_Task", JobClass::quick_reply, JobOrigin::scheduled_task},
      {"single_step_job", "resume ", JobClass::single_step_job, JobOrigin::user_chat},
      {"multi_step", "voice_session", JobClass::multi_step_job, JobOrigin::voice_session},
  };
  for (const auto& c : cases) {
    auto job = job_policy_context({.goal = "g", .classification = c.classification, .origin = c.origin});
    // An unknown class or origin is no error: the call succeeds and the default takes its place.
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->classification, c.job_class) << c.classification.value_or("-");
    EXPECT_EQ(job->origin, c.job_origin) << c.origin.value_or("-");
  }
}

// Trimming covers Unicode spaces as well as ASCII ones: the goals here are padded with U+3000 and
// U+2003.
TEST_F(JobPolicyContext, BlankTextsCountAsAbsentAndAnEmptyGoalIsRefusedBeforeAnythingIsWritten) {
  auto job = job_policy_context({.goal = "\u3000 plan \t",
                                 .chatId = "  ",
                                 .label = "   ",
                                 .dependsOn = {" a ", " ", "", "b"},
                                 .parentTaskId = " \n "});
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->goal, "plan");
  // A blank chat id is kept as given, unlike the blank label and parent task id, which become
  // absent.
  EXPECT_EQ(job->chatId, "  ");
  EXPECT_FALSE(job->label);
  EXPECT_FALSE(job->parentTaskId);
  // Each entry is trimmed first and then dropped if nothing is left, so four entries become two
  // and keep their order.
  EXPECT_EQ(job->dependsOn, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(job->status, JobStatus::pending);

  // These go through `create_tool_job`, the call that would write the job, so the directory check
  // after the loop means something.
  for (const char* goal : {"   ", "\u2003\n", ""}) {
    auto empty = create_tool_job({.goal = goal});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), (ErrorRecord{"invalid", "goal is empty"}));
  }
  // Not even the jobs directory exists: the goal is checked before the store is touched, and
  // building the job above wrote nothing either.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "jobs"));
}

// ---- The owner-authorized path, through the producer's standing grant ----

class OwnerAuthorizedCreateTest : public dispatch_testing::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // A failed ASSERT or a skip in the base leaves only the base's own function, so the state is
    // checked here before the producer is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // Three uses and 120,000 ms are the numbers the tests below count against.
    auto minted = testing::mint_owner_request(*producer, "plan my week", 3, 120'000);
    ASSERT_TRUE(minted) << minted.error().message;
    validated = local_tool_broker::ValidatedRequestGrant{minted->grant, minted->ownerPrincipal, {}, 0};
    call.emplace(prepare("jobs.create", {{"goal", "plan the week"}}));
  }
  // The text, the spent uses and the time are passed in, so a test can hit an exact boundary
  // without waiting. The grant is read from the fixture at each call, so a change to `validated`
  // takes effect on the next create.
  Result<nlohmann::json> create(std::string_view text, std::uint32_t consumed, std::uint64_t now) {
    return authorized_jobs_create_tool(call->ctx.hostPin, {.goal = "plan the week"},
                                       {.ctx = call->ctx, .ownerGrant = validated, .ownerText = text,
                                        .usesConsumed = consumed, .nowMs = now});
  }
  // A missing directory sets the error code and counts as zero, so the count works before any job
  // was written.
  std::size_t job_count() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = stdfs::directory_iterator(home.state_dir() / "jobs", ec); !ec && it != stdfs::directory_iterator(); ++it)
      n += it->is_directory() ? 1 : 0;
    return n;
  }
  local_tool_broker::ValidatedRequestGrant validated;
  // Optional, so that it can be built in `SetUp`, after the base has prepared its part.
  std::optional<testing::PreparedCall> call;
  testing::ScopedEnv legacy{"ORRIVEL_CONTEXT_MODE", "legacy"};
};

TEST_F(OwnerAuthorizedCreateTest, RefusalsComeInOrderAndWriteNothing) {
  const std::uint64_t now = now_ms();
  const std::string lifetime = "parent owner authorization has no remaining lifetime or uses";
  // The first two cases differ only in the text and both have 3 of 3 uses spent, so the first
  // message shows which check wins. In the third the time equals the expiry and is refused, so a
  // grant is no longer valid at its expiry millisecond. Raising the limit from 3 to 4 breaks the
  // signature, as the limit is part of what was signed.
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t consumed;
    std::uint64_t now;
    std::function<void(local_tool_broker::ValidatedRequestGrant&)> spoil;
    std::string message;
  } cases[] = {
      // The digest is checked before the spent uses, the binding and the key.
      {"one changed character", "plan my weak", 3, now, {},
       "job authorization source text does not match the verified owner digest"},
      {"every use spent", "plan my week", 3, now, {}, lifetime},
      {"expiring exactly now", "plan my week", 0, validated.grant.expiresAtMs, {}, lifetime},
      {"another binding generation", "plan my week", 0, now,
       [](auto& v) { v.grant.bindingGeneration = "another"; },
       "owner binding is stale: request_binding_stale"},
      {"a parent whose signature does not hold", "plan my week", 0, now,
       [](auto& v) { v.grant.useLimit = 4; }, "derive job authorization: request_signature_invalid"},
  };
  const RequestGrant kept = validated.grant;
  for (const auto& c : cases) {
    // The grant is restored before each case; otherwise the binding changed in the fourth would
    // still be stale in the fifth and hide the signature refusal.
    validated.grant = kept;
    // Cases without a change hold an empty function, and calling one of those throws.
    if (c.spoil) c.spoil(validated);
    auto refused = create(c.text, c.consumed, c.now);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), (ErrorRecord{"invalid", c.message})) << c.name;
  }
  EXPECT_EQ(job_count(), 0u);
}

TEST_F(OwnerAuthorizedCreateTest, TheUsesAlreadySpentBecomeTheOffsetOfAGrantAsWideAsTheOwners) {
  auto made = create("plan my week", 2, now_ms());
  ASSERT_TRUE(made) << made.error().message;
  const Job job = *load_job(*open_default(), (*made)["job"]["id"].get<std::string>());
  EXPECT_EQ(job.authorizationUseOffset, 2u);
  ASSERT_TRUE(job.requestGrant);
  // With two uses spent the limit is still three: the offset of 2 beside it records what is gone,
  // which leaves one.
  EXPECT_EQ(job.requestGrant->useLimit, 3u);
  EXPECT_EQ(job.requestGrant->expiresAtMs, validated.grant.expiresAtMs);
  // Scopes and targets are compared with the owner's grant itself, so the derived one can neither
  // gain nor lose any.
  EXPECT_EQ(job.requestGrant->allowedEffectScopes, validated.grant.allowedEffectScopes);
  EXPECT_EQ(job.requestGrant->authorizedTargets, validated.grant.authorizedTargets);
  EXPECT_EQ(job_goal_text(job), "plan my week");
}

// ---- Sealing outside the dispatcher ----

class SealedSourceTest : public dispatch_testing::DispatchTest {
 protected:
  // The digest is a separate argument and is not computed from the text, so a test can seal words
  // under the digest of other words.
  Job sealed_job(std::string_view text, std::string_view digest) {
    Job job = new_job("neutral goal", JobClass::multi_step_job, JobOrigin::telegram);
    auto identity = load_device_identity();
    // Not fatal, because ASSERT cannot be used in a function that returns a job.
    EXPECT_TRUE(identity);
    // The associated data holds the job's id, so the id must be settled before sealing and must
    // not change afterwards. The digest stored below has to be the same text, or the tag would not
    // hold.
    auto sealed = seal_job_source(text, job_source_associated_data(job.id, digest), *identity);
    EXPECT_TRUE(sealed);
    job.authorizationSourceSha256 = std::string(digest);
    job.authorizationSourceSealed = *sealed;
    return job;
  }
};

TEST_F(SealedSourceTest, TheGoalTextIsThePlainGoalOnlyWhileNothingCompleteIsSealed) {
  const std::string digest = sha256_hex("tidy my inbox");
  Job job = sealed_job("tidy my inbox", digest);
  EXPECT_EQ(job_goal_text(job), "tidy my inbox");
  ASSERT_EQ(job.authorizationSourceSealed->version, 1u);
  EXPECT_EQ(base64url_decode(job.authorizationSourceSealed->nonceBase64url)->size(), 24u);
  // The 13 bytes are the length of `tidy my inbox` and the 16 are the tag: the ciphertext is as
  // long as the text, so the record reveals its length.
  EXPECT_EQ(base64url_decode(job.authorizationSourceSealed->ciphertextBase64url)->size(), 13u + 16u);

  // Digest and sealed text count only as a pair. With either one gone the plain goal is returned
  // without an attempt to open anything.
  Job half = job;
  half.authorizationSourceSha256.reset();
  EXPECT_EQ(job_goal_text(half), "neutral goal");
  // Starts again from the complete job, so that only the sealed text is missing this time and not
  // the digest too.
  half = job;
  half.authorizationSourceSealed.reset();
  EXPECT_EQ(job_goal_text(half), "neutral goal");

  // A tag that holds over a digest of other words: a sealing fault, never the plain goal.
  Job fault = sealed_job("tidy my inbox", sha256_hex("something else"));
  auto opened = job_goal_text(fault);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (ErrorRecord{"invalid", "decrypted owner job source does not match its authorization digest"}));

  // Without the device key nothing opens.
  stdfs::remove(home.state_dir() / "device-identity.json");
  auto keyless = job_goal_text(job);
  ASSERT_FALSE(keyless);
  // Only the prefix is compared, since the rest is the key loader's own message.
  EXPECT_TRUE(keyless.error().message.starts_with("load device key: ")) << keyless.error().message;
}

TEST_F(SealedSourceTest, OnlyAnOwnerIngressWithTheOwnersCredentialBindsAJob) {
  int loads = 0;
  // Counts its calls, so the test can tell whether a refusal came before or after the credential
  // was asked for.
  const CredentialSource counted = [&]() -> std::expected<TenantCredential, WizardError> {
    ++loads;
    return TenantCredential{"tenant", "token"};
  };
  for (RequestIngress ingress : {RequestIngress::voice, RequestIngress::scheduled, RequestIngress::deep_link,
                                 RequestIngress::local_ipc}) {
    Job job = new_job("neutral", JobClass::multi_step_job, JobOrigin::telegram);
    auto refused = seal_owner_job_source(job, {.text = "hi", .ingress = ingress}, counted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (ErrorRecord{"invalid", "only an authenticated desktop or paired-owner ingress may authorize a job"}));
  }
  // All four ingresses were refused on the ingress alone; the credential was never loaded for
  // them.
  EXPECT_EQ(loads, 0);

  Job job = new_job("neutral", JobClass::multi_step_job, JobOrigin::telegram);
  const OwnerJobRequest request{.text = "book the dentist",
                                .ingress = RequestIngress::paired_telegram,
                                .ownerPrincipal = "telegram:42",
                                .bindingGeneration = "gen-7",
                                .originMessageId = "msg-9"};
  // Without a source argument the default loader runs, and its failure is reported as `io`, not as
  // `invalid`.
  auto unsupported = seal_owner_job_source(job, request);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(),
            (ErrorRecord{"io", "load owner credential: wizard_load_credentials is unsupported on this platform"}));
  // The failed attempt leaves nothing sealed on the job, which is why the same job can be used
  // again below.
  EXPECT_FALSE(job.authorizationSourceSealed);

  ASSERT_TRUE(seal_owner_job_source(job, request, counted));
  // One load for the successful sealing; the attempt before it used the default loader and does
  // not count here.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(job.authorizationOwnerPrincipal, "telegram:42");
  EXPECT_EQ(job.authorizationBindingGeneration, "gen-7");
  EXPECT_EQ(job.authorizationOriginMessageId, "msg-9");
  // The request carries no digest, so this one was computed from its text during sealing.
  EXPECT_EQ(job.authorizationSourceSha256, sha256_hex("book the dentist"));
  // Sealing binds the owner's words to the job but grants nothing: a job can hold them without a
  // request grant.
  EXPECT_FALSE(job.requestGrant);
  auto written = create_job_dir(*open_default(), job);
  ASSERT_TRUE(written) << written.error().message;
  // The job is loaded from the store again before it is opened, so the sealed text, the digest and
  // the id have to survive being written and read back.
  EXPECT_EQ(job_goal_text(*load_job(*open_default(), job.id)), "book the dentist");
}

}  // namespace
}  // namespace orrivel::jobs
