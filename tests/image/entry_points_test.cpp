// The image tools as the agent meets them (the whole governed dispatcher in a `dispatch` process)
// and image_generate_cmd as the page meets it (`invoke`), on a temporary HOME. The catalogue admits
// six calls of one image tool a minute per authority, so no HOME sees more than six of one tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "bridge/context_grants.h"
#include "bridge/image.h"
#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::image {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The temporary HOME holds no credentials, so this answer marks a request that passed the earlier
// checks. The tests use it as their sign of acceptance, because no image is produced here.
const json kSignedOut = {{"kind", "not_signed_in"},
                         {"message", "no Lumivane credentials yet — finish the setup wizard first"}};

json image_error(std::string kind, std::string message) { return {{"kind", kind}, {"message", message}}; }

// Sends tool calls to a real dispatcher process and compares its JSON answers by position. Each
// test gets a fresh home directory, which also gives it a fresh call allowance.
class ImageDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }

  // The calls, in order, in one dispatch process; one answer each.
  std::vector<json> dispatch_all(const std::vector<std::pair<std::string, json>>& calls) {
    std::string input;
    // One call per line, the tool name and then its arguments. dump() without an indent escapes
    // line breaks inside strings, so a call cannot spill onto a second line.
    for (const auto& [tool, args] : calls) input += tool + " " + args.dump() + "\n";
    auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, input, 120s);
    std::vector<json> answers;
    std::istringstream lines(r.out);
    // A line that is not valid JSON becomes a null entry instead of being skipped, so the later
    // answers keep their positions.
    for (std::string line; std::getline(lines, line);)
      answers.push_back(orrivel::json::parse_strict(line).value_or(json()));
    EXPECT_EQ(answers.size(), calls.size()) << r.out << r.err;
    // The tests index the answers directly. Padding a short reply with nulls turns a lost answer
    // into a failed comparison instead of an access past the end.
    answers.resize(calls.size());
    return answers;
  }
  // Gives the absolute form of a name in the home directory, which is how messages show a path
  // that was passed with `~`.
  std::string at(std::string_view name) const { return (home.path() / name).string(); }

  testing::TempHome home;
};

TEST_F(ImageDispatch, CreateOutputPathRules) {
  auto create = [](std::string out) {
    return std::pair{std::string("image.create"), json{{"prompt", "a cat"}, {"outputPath", out}}};
  };
  // The six calls use up the allowance for this tool in one HOME, so a further case needs a test
  // of its own.
  auto answers = dispatch_all({create("~/cat.png"), create("pictures/cat.png"), create("~/cat.PNG"), create("~"),
                               create("~/cat.jpg"), create("~/.png")});
  EXPECT_EQ(answers[0], kSignedOut);
  EXPECT_EQ(answers[1], image_error("bad_args", R"("pictures/cat.png" must be an absolute or ~-relative path)"));
  // The extension is compared without regard to case, so .PNG passes. `~/.png` passes too, since
  // the rule looks at the ending and not at what stands before it, while a bare `~` has no such
  // ending.
  EXPECT_EQ(answers[2], kSignedOut);
  EXPECT_EQ(answers[3], image_error("bad_args", "outputPath must end in .png"));
  EXPECT_EQ(answers[4], image_error("bad_args", "outputPath must end in .png"));
  EXPECT_EQ(answers[5], kSignedOut);
  // Accepted paths must not leave a file behind, not even an empty one, when the request stops at
  // the credentials.
  for (auto name : {"cat.png", "cat.PNG", ".png"}) EXPECT_FALSE(stdfs::exists(home.path() / name)) << name;
}

TEST_F(ImageDispatch, CreateRefusesAnExistingFileAMissingDirectoryAndABlankPrompt) {
  testing::write_file(home.path() / "taken.png", "mine");
  auto answers =
      dispatch_all({{"image.create", {{"prompt", "p"}, {"outputPath", "~/taken.png"}}},
                    // Refused for the output before the missing input would be read.
                    {"image.edit", {{"prompt", "p"}, {"inputPath", "~/absent.png"}, {"outputPath", "~/taken.png"}}},
                    {"image.create", {{"prompt", "p"}, {"outputPath", "~/nowhere/x.png"}}},
                    {"image.create", {{"prompt", "   "}, {"outputPath", "~/x.png"}}}});
  // Create and edit give the same refusal, with the path expanded although the call used `~`.
  const json exists =
      image_error("output_exists", at("taken.png") + " already exists; generated images never overwrite a file");
  EXPECT_EQ(answers[0], exists);
  EXPECT_EQ(answers[1], exists);
  EXPECT_EQ(answers[2], image_error("bad_args", "output directory " + at("nowhere") + " does not exist"));
  // The argument rules refuse a blank prompt before the executor; its own text is tested in process.
  EXPECT_EQ(answers[3]["kind"], "invalid_args") << answers[3];
  // The content is compared as well, because a file that was truncated and refused afterwards
  // would still exist.
  EXPECT_EQ(testing::read_file(home.path() / "taken.png"), "mine");
  // The missing output directory is reported and not created on the caller's behalf.
  EXPECT_FALSE(stdfs::exists(home.path() / "nowhere"));
}

TEST_F(ImageDispatch, EditInputsAreCheckedAndReadBeforeTheCredentialStep) {
  testing::write_file(home.path() / "empty.png", "");
  // A pipe without a writer would block a plain open or read, so it shows that the file type is
  // checked without waiting on the file.
  ASSERT_EQ(::mkfifo((home.path() / "pipe.png").c_str(), 0600), 0);
  auto edit = [](std::string in) {
    return std::pair{std::string("image.edit"),
                     json{{"prompt", "fix"}, {"inputPath", in}, {"outputPath", "~/out.png"}}};
  };
  const auto start = std::chrono::steady_clock::now();
  auto answers = dispatch_all(
      {edit("   "), edit("in.png"), edit("~/missing.png"), edit("~/empty.png"), edit("/dev/zero"), edit("~/pipe.png")});
  // /dev/zero never ends and the pipe never answers. This bound is below the 120 seconds granted
  // to the process, so a slow check is noticed before the process limit is reached.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // A blank path is stopped by the argument rules as invalid_args. A relative one gets further and
  // is refused by the path rule as bad_args.
  EXPECT_EQ(answers[0]["kind"], "invalid_args") << answers[0];
  EXPECT_EQ(answers[1], image_error("bad_args", R"("in.png" must be an absolute or ~-relative path)"));
  EXPECT_EQ(answers[2], image_error("input_read_failed",
                                    "cannot read " + at("missing.png") + ": No such file or directory (os error 2)"));
  // The empty file can be read, so it gets its own kind and is not reported as a failed read.
  EXPECT_EQ(answers[3], image_error("input_empty", at("empty.png") + " is empty"));
  EXPECT_EQ(answers[4], image_error("input_read_failed", "cannot read /dev/zero: not a regular file"));
  EXPECT_EQ(answers[5], image_error("input_read_failed", "cannot read " + at("pipe.png") + ": not a regular file"));
  EXPECT_FALSE(stdfs::exists(home.path() / "out.png"));
}

TEST_F(ImageDispatch, AReferenceOverTheBoundIsRefusedAndAValidRemixStopsAtTheCredentialStep) {
  testing::write_file(home.path() / "big.png", "");
  // Sets the size to one byte over the limit without writing any data. The limit is 32 * 1024 *
  // 1024 = 33554432 bytes.
  stdfs::resize_file(home.path() / "big.png", kMaxInputImageBytes + 1);
  testing::write_file(home.path() / "a.png", "a");
  auto answers = dispatch_all(
      {{"image.remix", {{"prompt", "p"}, {"referencePaths", {"~/a.png", "~/big.png"}}, {"outputPath", "~/r.png"}}},
       {"image.remix", {{"prompt", "p"}, {"referencePaths", {"~/a.png"}}, {"outputPath", "~/r.png"}}}});
  // The first reference is acceptable, but one oversized file refuses the whole call, and the
  // message names that file.
  EXPECT_EQ(answers[0],
            image_error("input_read_failed",
                        "cannot read " + at("big.png") + ": larger than the 33554432-byte limit of an input image"));
  // The reference holds the single letter "a", so getting this far shows that the content is not
  // examined as an image before the credential step.
  EXPECT_EQ(answers[1], kSignedOut);
}

TEST_F(ImageDispatch, KernelPseudoFilesAreNotImages) {
  // Regular files by their type, whose size says nothing of what a read gives.
  stdfs::create_symlink("/proc/self/environ", home.path() / "a.png");
  auto remix = [](std::string reference) {
    return std::pair{std::string("image.remix"),
                     json{{"prompt", "p"}, {"referencePaths", {reference}}, {"outputPath", "~/r.png"}}};
  };
  auto answers =
      dispatch_all({remix("/proc/self/environ"), remix("/sys/devices/system/cpu/online"), remix("~/a.png")});
  EXPECT_EQ(answers[0], image_error("input_read_failed", "cannot read /proc/self/environ: not a regular file"));
  EXPECT_EQ(answers[1],
            image_error("input_read_failed", "cannot read /sys/devices/system/cpu/online: not a regular file"));
  // The message names the path the caller gave, not the target of the link.
  EXPECT_EQ(answers[2], image_error("input_read_failed", "cannot read " + at("a.png") + ": not a regular file"));
}

// ---- image_generate_cmd ----

class ImageCommand : public ::testing::Test {
 protected:
  // An exit code of -1 stands until a process has run, so a default answer cannot be taken for
  // success.
  struct Answer {
    int exit_code = -1;
    json out;
  };
  // Runs the command in a process of its own with the request wrapped under "req". Output that is
  // not JSON becomes null and is reported here together with the raw text.
  Answer invoke(const json& req) {
    auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "image_generate_cmd", json{{"req", req}}.dump()}, {}, 60s);
    Answer a{r.exit_code, orrivel::json::parse_strict(r.out).value_or(json())};
    EXPECT_FALSE(a.out.is_null()) << r.out << r.err;
    return a;
  }
  // A missing, expired, spent or mismatched grant gives the same message, so the tests look at the
  // files on disk to tell what became of the grant.
  static json unauthorized(std::string_view action) {
    return image_error("approval_required",
                       "context grant is missing, expired, already used, or does not authorize " + std::string(action));
  }
  stdfs::path grants() const { return home.state_dir() / "context-grants"; }
  stdfs::path grant_file(const std::string& hash) const { return grants() / (hash + ".json"); }
  // The claim is a hidden file next to the grant, named after the same hash. It exists while an
  // attempt holds the grant.
  stdfs::path claim_file(const std::string& hash) const { return grants() / ("." + hash + ".claimed"); }

  testing::TempHome home;
  // 64 characters are the accepted length, and the test for an invalid hash uses 63.
  const std::string hash = std::string(64, 'a');
};

TEST_F(ImageCommand, TheGrantIsRequiredValidAndUsedOnce) {
  EXPECT_EQ(
      invoke({{"operation", "create"}, {"prompt", "p"}}).out,
      image_error("approval_required", "image generation requires the active Lumivane context authorization hash"));
  EXPECT_EQ(invoke({{"operation", "create"}, {"prompt", "p"}, {"contextHash", std::string(63, 'a')}}).out,
            image_error("approval_required", "invalid context hash"));

  ASSERT_TRUE(issue_context_grant(hash, "image.create"));
  // The grant is accepted and the request then fails on the credentials. That failure does not
  // give the grant back: its file and the claim are both gone, so a retry needs a new grant.
  auto first = invoke({{"operation", "create"}, {"prompt", "p"}, {"contextHash", hash}});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, kSignedOut);
  EXPECT_FALSE(stdfs::exists(grant_file(hash)));
  EXPECT_FALSE(stdfs::exists(claim_file(hash)));
  EXPECT_EQ(invoke({{"operation", "create"}, {"prompt", "p"}, {"contextHash", hash}}).out,
            unauthorized("image.create"));

  // A grant for another action, or one past its time, is spent by the attempt that finds it so.
  ASSERT_TRUE(issue_context_grant(hash, "image.create"));
  // The attempt names the wrong action and still uses up the grant, so the right action could not
  // follow with it.
  EXPECT_EQ(invoke({{"operation", "edit"}, {"prompt", "p"}, {"contextHash", hash}}).out, unauthorized("image.edit"));
  EXPECT_FALSE(stdfs::exists(grant_file(hash)));
  // Written by hand because the grant must already have expired, with a lifetime from 1 to 2. The
  // mode is narrowed to the owner afterwards, so that the times are what is wrong with it.
  testing::write_file(
      grant_file(hash),
      json{{"contextHash", hash}, {"action", "image.create"}, {"issuedAt", 1}, {"expiresAt", 2}}.dump());
  stdfs::permissions(grant_file(hash), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(invoke({{"operation", "create"}, {"prompt", "p"}, {"contextHash", hash}}).out,
            unauthorized("image.create"));
  EXPECT_FALSE(stdfs::exists(grant_file(hash)));
}

TEST_F(ImageCommand, AKernelPseudoFileIsNoImageOnThePageRoadEither) {
  // The grant matches the operation, so the refusal comes from reading the file and not from
  // authorisation.
  ASSERT_TRUE(issue_context_grant(hash, "image.remix"));
  auto answer = invoke(
      {{"operation", "remix"}, {"prompt", "p"}, {"referencePaths", {"/proc/self/environ"}}, {"contextHash", hash}});
  EXPECT_EQ(answer.out, image_error("input_read_failed", "cannot read /proc/self/environ: not a regular file"));
}

TEST_F(ImageCommand, AClaimBlocksTheGrantFor300SecondsAndIsClearedAt301) {
  ASSERT_TRUE(issue_context_grant(hash, "image.remix"));
  // The reference does not exist, which separates the outcomes: approval_required means the grant
  // was not given, input_read_failed means the command got past it.
  const json req = {
      {"operation", "remix"}, {"prompt", "p"}, {"referencePaths", {"/nonexistent.png"}}, {"contextHash", hash}};
  auto aged_claim = [&](long age) {
    // Just past a second boundary, so the child judges it within the same second.
    while (std::chrono::system_clock::now().time_since_epoch() % 1s > 200ms) std::this_thread::sleep_for(10ms);
    testing::write_file(claim_file(hash), "");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Sets access and modification time to a whole second in the past. At 1000.1 an age of 300
    // gives the stamp 700, and the claim still counts as 300 seconds old until 1001, when it would
    // be 301. Starting within the first 200 ms leaves the child about 800 ms to look.
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, claim_file(hash).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  aged_claim(300);
  // A claim of exactly 300 seconds still holds. The refused attempt leaves both files alone, so
  // unlike a mismatched action it does not spend the grant.
  EXPECT_EQ(invoke(req).out, unauthorized("image.remix"));
  EXPECT_TRUE(stdfs::exists(claim_file(hash)));
  EXPECT_TRUE(stdfs::exists(grant_file(hash)));
  // One second more makes the claim stale. It is then cleared and the untouched grant is used,
  // after which neither file remains.
  aged_claim(301);
  // Authorised: the command goes on to the request, whose reference is missing.
  auto cleared = invoke(req);
  EXPECT_EQ(cleared.out["kind"], "input_read_failed") << cleared.out;
  EXPECT_FALSE(stdfs::exists(claim_file(hash)));
  EXPECT_FALSE(stdfs::exists(grant_file(hash)));
}

TEST_F(ImageCommand, TheCommandAppliesNoPathRulesAndIsRefusedIllTypedFields) {
  ASSERT_TRUE(issue_context_grant(hash, "image.edit"));
  // A relative path is the command's caller's to choose; the read decides.
  auto relative = invoke({{"operation", "edit"}, {"prompt", "p"}, {"imagePath", "rel.png"}, {"contextHash", hash}});
  EXPECT_EQ(relative.out["kind"], "input_read_failed") << relative.out;
  // No context hash is given, yet the answer is invalid_args and not approval_required, so field
  // types are checked before authorisation. The request without an operation below shows the same
  // for a required field.
  auto ill_typed = invoke({{"operation", "create"}, {"prompt", 5}});
  EXPECT_EQ(ill_typed.out["kind"], "invalid_args") << ill_typed.out;
  auto without_operation = invoke({{"prompt", "p"}});
  EXPECT_EQ(without_operation.out["kind"], "invalid_args") << without_operation.out;
}

}  // namespace
}  // namespace orrivel::image
