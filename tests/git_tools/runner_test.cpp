#include "bridge/git_tools/runner.h"

#include <csignal>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/input_halt.h"
#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

using namespace std::chrono_literals;

GitCommandRequest request_for(const fs::path& program, std::vector<std::string> args,
                              std::chrono::nanoseconds timeout = 20s) {
  GitCommandRequest r;
  r.program = program.string();
  r.args = std::move(args);
  r.cwd = "/";
  r.timeout = timeout;
  return r;
}

// Gone, or a zombie left to an init that does not reap.
bool dead(pid_t pid) {
  std::string stat = orrivel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The script prints its own pid and its background child's.
bool group_gone(const std::string& pids) {
  std::size_t space = pids.find(' ');
  if (space == std::string::npos) return false;
  return dead(std::stoi(pids.substr(0, space))) && dead(std::stoi(pids.substr(space + 1)));
}

TEST(GitRunnerTest, ChildGetsOnlyTheRebuiltEnvironment) {
  orrivel::testing::ScopedEnv home("HOME", "/home/someone");
  orrivel::testing::ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  orrivel::testing::ScopedEnv tmp("TMP", "/var/tmp");
  ScriptFile env_dump("/usr/bin/env; read x && echo stdin-had-data\n");
  ScopedGitBinary seam(env_dump.path());
  auto out = run_git_command(request_for(env_dump.path(), {}));
  ASSERT_TRUE(out) << out.error().message;
  const std::set<std::string> expected = {
      "TMP=/var/tmp", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=Never",
      "GH_PROMPT_DISABLED=1", "GIT_PAGER=cat", "GIT_LITERAL_PATHSPECS=1", "GIT_OPTIONAL_LOCKS=0", "GIT_ATTR_NOSYSTEM=1",
      "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
  // The shell adds PWD (and may add SHLVL, OLDPWD); everything else came from the runner.
  std::set<std::string> got;
  std::size_t start = 0;
  while (start < out->stdoutText.size()) {
    std::size_t nl = out->stdoutText.find('\n', start);
    std::string line = out->stdoutText.substr(start, nl - start);
    if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("OLDPWD=") &&
        !line.starts_with("_="))
      got.insert(line);
    start = nl + 1;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(out->exitCode, 1);  // standard input is the null device
}

TEST(GitRunnerTest, SafetySettingsComeFirstWithAFreshHooksDirectory) {
  // The fake answers the configuration reads as "nothing set", lists no submodules and reports
  // the run it was given.
  ScriptFile fake(
      "if [ \"$1\" = config ]; then exit 1; fi\n"
      "if [ \"$1\" = ls-files ]; then exit 0; fi\n"
      "hooks=${2#core.hooksPath=}\n"
      "[ -d \"$hooks\" ] && [ -z \"$(ls -A \"$hooks\")\" ] && /usr/bin/stat -c %a \"$hooks\"\n"
      "printf '%s\\n' \"$@\"\n");
  ScopedGitBinary seam(fake.path());
  orrivel::testing::TempHome home;
  orrivel::testing::ScopedEnv tmpdir("TMPDIR", home.path().string());
  auto out = git_safety_overrides({"status", "--", "a b"}, 20s, home.path());
  ASSERT_TRUE(out) << out.error().message;
  const std::string prefix = (home.path() / ("orrivel-studio-disabled-git-hooks-" + std::to_string(::getpid()) + "-")).string();
  ASSERT_TRUE(out->stdoutText.starts_with("700\n-c\ncore.hooksPath=" + prefix)) << out->stdoutText;
  const std::string rest = out->stdoutText.substr(out->stdoutText.find('\n', 20) + 1);
  EXPECT_EQ(rest,
            "-c\ncore.fsmonitor=false\n-c\ncore.pager=cat\n-c\ncolor.ui=false\n-c\ncommit.gpgSign=false\n"
            "-c\npush.gpgSign=false\n-c\npush.followTags=false\n-c\npush.recurseSubmodules=no\n-c\ncredential.helper=\n"
            "-c\ncredential.helper=libsecret\n-c\ncore.sshCommand=false\n-c\nprotocol.file.allow=never\n"
            "-c\nprotocol.ext.allow=never\n-c\ndiff.submodule=short\n-c\nstatus.submoduleSummary=false\n"
            "-c\nsubmodule.recurse=false\nstatus\n--\na b\n");
  // The directory lived only for the run, and the next run gets another one.
  std::size_t n = 0;
  for (auto& entry : fs::directory_iterator(home.path()))
    n += entry.path().filename().string().starts_with("orrivel-studio-disabled-git-hooks-");
  EXPECT_EQ(n, 0u);
  auto again = git_safety_overrides({"x"}, 20s, home.path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->stdoutText.substr(0, 200), out->stdoutText.substr(0, 200));
}

TEST(GitRunnerTest, CaptureKeepsHeadAndTailWithTheOmissionLine) {
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  for (const Case& c : {Case{100000, true}, Case{65536, false}}) {
    ScriptFile fake("/usr/bin/head -c " + std::to_string(c.bytes) + " /dev/zero | /usr/bin/tr '\\0' x\n");
    auto out = run_git_command(request_for(fake.path(), {}));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->truncated, c.truncated) << c.bytes;
    if (c.truncated) {
      EXPECT_EQ(out->stdoutText, std::string(32768, 'x') + "\n... 34464 middle bytes omitted ...\n" + std::string(32768, 'x'));
    } else {
      EXPECT_EQ(out->stdoutText, std::string(c.bytes, 'x'));
    }
  }
}

TEST(GitRunnerTest, BackgroundProcessHoldingOutputStopsTheReaderAfterTwoSeconds) {
  ScriptFile fake("echo started; /bin/sleep 30 &\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  auto out = run_git_command(request_for(fake.path(), {}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_EQ(out->stdoutText, "started\n\n... output reader stopped after child termination ...\n");
  EXPECT_TRUE(out->truncated);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
}

TEST(GitRunnerTest, RedactsCredentialsInUrlsAndTokenWords) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"fatal: https://user:pa55@github.com/o/r.git failed", "fatal: https://[REDACTED]@github.com/o/r.git failed"},
      {"ssh://git@host.example/x", "ssh://[REDACTED]@host.example/x"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"https://github.com/a@b/c", "https://github.com/a@b/c"},
      {"token ghp_abc123.def-x_y and", "token [REDACTED] and"},
      {"github_pat_11AB_cd gho_x ghu_y ghs_z ghr_w glpat-Q9", "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"https://a@b@host/p 'ghp_' x", "https://[REDACTED]@host/p '[REDACTED]' x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_git_secrets(c.in), c.out) << c.in;
}

class GitRunnerKillTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_halt();
    close_approval_input_latch();
  }
  // A git that never ends and leaves a second member in its group; it prints its group id.
  ScriptFile hung{"/bin/sleep 100 & echo $$ $!; wait\n"};
};

TEST_F(GitRunnerKillTest, DeadlineKillsTheWholeGroup) {
  auto out = run_git_command(request_for(hung.path(), {}, 400ms));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->timedOut);
  EXPECT_FALSE(out->halted);
  EXPECT_FALSE(out->exitCode.has_value());
  EXPECT_TRUE(group_gone(out->stdoutText));
  auto verdict = require_git_success(*out, "status_failed", "git status");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().kind, "timeout");
  EXPECT_EQ(verdict.error().message, "git status exceeded its bounded timeout and was killed");
}

TEST_F(GitRunnerKillTest, HaltAndPendingApprovalKillWithin300ms) {
  struct Case {
    const char* name;
    void (*fire)();
    bool GitCommandOutput::*flag;
    const char* kind;
    const char* ending;
  };
  const Case cases[] = {
      {"halt", [] { engage_halt("test halt", false); }, &GitCommandOutput::halted, "input_halted",
       "git diff was killed by the emergency stop"},
      {"approval", [] { open_approval_input_latch(); }, &GitCommandOutput::approvalPending, "approval_pending",
       "git diff was killed because a human approval prompt became pending"},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point fired;
    std::thread trigger([&] {
      std::this_thread::sleep_for(300ms);
      fired = std::chrono::steady_clock::now();
      c.fire();
    });
    auto out = run_git_command(request_for(hung.path(), {}, 20s));
    const auto ended = std::chrono::steady_clock::now();
    trigger.join();
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_TRUE((*out).*c.flag) << c.name;
    EXPECT_FALSE(out->timedOut);
    EXPECT_LT(ended - fired, 300ms) << c.name;
    EXPECT_TRUE(group_gone(out->stdoutText)) << c.name;
    auto verdict = outcome_flags_error(*out, "git diff");
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, c.kind);
    EXPECT_EQ(verdict.error().message, c.ending);
    release_halt();
    close_approval_input_latch();
  }
}

TEST_F(GitRunnerKillTest, NothingStartsWhileHaltedOrApprovalPending) {
  ScriptFile marker("/usr/bin/touch \"$0.ran\"\n");
  engage_halt("test halt", false);
  auto halted = run_git_command(request_for(marker.path(), {}));
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, "input_halted");
  EXPECT_EQ(halted.error().message, "the emergency stop is engaged, so no Git operation may start");
  release_halt();
  open_approval_input_latch();
  auto pending = run_git_command(request_for(marker.path(), {}));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, "approval_pending");
  EXPECT_EQ(pending.error().message, "Git command blocked while human approval is pending");
  EXPECT_FALSE(fs::exists(marker.path().string() + ".ran"));
}

TEST(GitRunnerTest, StartFailuresNameTheProgram) {
  auto missing = run_git_command(request_for("/nonexistent/git", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "/nonexistent/git_not_found");
  EXPECT_TRUE(missing.error().message.starts_with("could not start the required /nonexistent/git executable: "))
      << missing.error().message;
}

}  // namespace
}  // namespace orrivel::git_tools::testing
