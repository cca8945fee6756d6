/*
 * Runs the login environment capture against small shell scripts written into a temporary home,
 * and checks the resulting map, the number of shell starts and the time taken. Every script
 * appends its arguments to calls.log before doing anything else, and calls() reads that log back,
 * so a test can tell which attempts were made. ScopedEnv sets the application's own variables,
 * which the capture merges with the shell's listing. The last test covers the result shared by the
 * whole process and needs to be its first use there.
 */
#include "bridge/shell/login_env.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orrivel {
namespace {

using namespace std::chrono_literals;
using orrivel::testing::read_file;
using orrivel::testing::write_file;
using orrivel::testing::ScopedEnv;

class LoginEnvTest : public orrivel::testing::TempHomeTest {
 protected:
  std::filesystem::path dir() const { return home.path(); }
  std::filesystem::path log() const { return dir() / "calls.log"; }

  // A fake shell: it logs its arguments, one line per start, then runs `body`.
  std::string fake_shell(std::string_view body, std::string_view name = "fake-shell") {
    const auto path = dir() / name;
    // Each argument is written with a bar after it, so the arguments -l, -c and "/usr/bin/env -0"
    // are logged as "-l|-c|/usr/bin/env -0|". Logging comes before the body because a body may
    // exec, hang or be killed, and the start must still count.
    write_file(path, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log().string() + "'\necho >> '" + log().string() +
                         "'\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = read_file(log());
    std::size_t start = 0;
    // Splits at the newline the script's echo writes after each start: "a|\nb|\n" moves start from
    // 0 to 3 to 6 and yields two lines.
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
};

// The env command is one argument, so no bar stands between it and -0.
constexpr std::string_view kFirstAttempt = "-i|-l|-c|/usr/bin/env -0|";
constexpr std::string_view kSecondAttempt = "-l|-c|/usr/bin/env -0|";

TEST_F(LoginEnvTest, ParsesTheListingByteForByte) {
  // The explicit lengths keep the NUL bytes inside the literals, which a plain C string would cut
  // at the first one. They count the written NULs: "EQ=a=b==c\0" is 9 characters plus 1.
  const std::string listing = std::string("profile noise\nFIRST=1\0", 22) +
                              std::string("PATH=/opt/login/bin::/usr/bin\0", 30) +
                              std::string("MULTI=line1\nline2\0", 18) +
                              std::string("EQ=a=b==c\0", 10) +
                              std::string("EMPTY=\0\0\0", 9) +
                              std::string("NOEQUALS\0=leading\0", 18) +
                              std::string("ODD=\xff\xfe\x80\x01\0", 9) +
                              std::string("DUP=first\0DUP=second\0", 21) +
                              std::string("PWD=/p\0OLDPWD=/o\0SHLVL=3\0_=/usr/bin/env\0", 40) +
                              "TRAILING=no-nul";
  write_file(dir() / "listing.bin", listing);
  const auto shell = fake_shell("cat '" + (dir() / "listing.bin").string() + "'");
  // Three cases of merging: a variable only the application has is kept, one that both have takes
  // the shell's value, and PWD is dropped although both have it.
  ScopedEnv app_only("ORRIVEL_APP_ONLY", "kept");
  ScopedEnv overridden("MULTI", "from the app");
  ScopedEnv pwd("PWD", "/app/dir");

  const auto env = capture_login_environment(shell, 5s);

  EXPECT_EQ(calls(), std::vector<std::string>{std::string(kFirstAttempt)});
  // No NUL separates the profile's output from the first record, so the noise becomes part of that
  // record's name, up to the first '='.
  EXPECT_EQ(env.at("profile noise\nFIRST"), "1");
  EXPECT_FALSE(env.contains("FIRST"));
  EXPECT_EQ(env.at("PATH"), "/opt/login/bin::/usr/bin");
  EXPECT_EQ(env.at("MULTI"), "line1\nline2");
  EXPECT_EQ(env.at("EQ"), "a=b==c");
  EXPECT_EQ(env.at("EMPTY"), "");
  EXPECT_EQ(env.at("ODD"), "\xff\xfe\x80\x01");
  EXPECT_EQ(env.at("DUP"), "second");
  EXPECT_EQ(env.at("TRAILING"), "no-nul");
  EXPECT_EQ(env.at("ORRIVEL_APP_ONLY"), "kept");
  EXPECT_FALSE(env.contains("NOEQUALS"));
  EXPECT_FALSE(env.contains(""));
  for (const char* dropped : {"PWD", "OLDPWD", "SHLVL", "_"}) EXPECT_FALSE(env.contains(dropped)) << dropped;
  EXPECT_EQ(env_path_value(env), std::optional<std::string_view>("/opt/login/bin::/usr/bin"));
}

TEST_F(LoginEnvTest, FallsBackToTheAttemptWithoutInteractive) {
  struct Case {
    const char* label;
    const char* first_attempt;
  };
  // Each body ends the script inside the -i branch, so /login/bin is printed by the second attempt
  // alone. The /wrong rows show that a listing is discarded when its shell fails, even if it holds
  // a PATH.
  const Case cases[] = {
      {"refuses -i", "exit 2"},
      {"prints nothing", "exit 0"},
      {"prints no PATH", "printf 'HOME=/h\\0'; exit 0"},
      {"prints, then fails", "printf 'PATH=/wrong\\0'; exit 1"},
      {"dies of a signal", "printf 'PATH=/wrong\\0'; kill -9 $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(log());
    const auto shell = fake_shell(std::string("if [ \"$1\" = -i ]; then ") + c.first_attempt +
                                  "; fi\nprintf 'PATH=/login/bin\\0LOGIN=yes\\0'");
    const auto env = capture_login_environment(shell, 5s);
    EXPECT_EQ(calls(), (std::vector<std::string>{std::string(kFirstAttempt), std::string(kSecondAttempt)}));
    EXPECT_EQ(env.at("PATH"), "/login/bin");
    EXPECT_EQ(env.at("LOGIN"), "yes");
  }
}

TEST_F(LoginEnvTest, WhenBothAttemptsFailTheApplicationEnvironmentStays) {
  ScopedEnv path("PATH", "/app/bin:/usr/bin:/bin");
  ScopedEnv shlvl("SHLVL", "2");
  ScopedEnv oldpwd("OLDPWD", "/before");
  struct Case {
    const char* label;
    std::string shell;
    std::size_t starts;
  };
  // All the scripts are written before the loop starts, so each needs its own file name; with the
  // default name the later ones would overwrite the earlier. The missing shell logs nothing, hence
  // 0 starts.
  const Case cases[] = {
      {"non-zero exit", fake_shell("printf 'PATH=/login\\0'; exit 3", "exits-3"), 2},
      {"no PATH in the listing", fake_shell("printf 'A=1\\0'", "no-path"), 2},
      {"empty output", fake_shell("true", "silent"), 2},
      {"no such shell", (dir() / "missing-shell").string(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(log());
    const auto env = capture_login_environment(c.shell, 5s);
    EXPECT_EQ(calls().size(), c.starts);
    EXPECT_EQ(env.at("PATH"), "/app/bin:/usr/bin:/bin");
    EXPECT_EQ(env.at("HOME"), home.path().string());
    // SHLVL and OLDPWD were set above, so this shows that they are dropped even when no listing
    // was usable.
    for (const char* dropped : {"PWD", "OLDPWD", "SHLVL", "_"}) EXPECT_FALSE(env.contains(dropped)) << dropped;
  }
}

TEST_F(LoginEnvTest, AHangingProfileIsKilledAtTheLimit) {
  ScopedEnv path("PATH", "/app/bin:/usr/bin:/bin");
  const auto shell = fake_shell("exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  const auto env = capture_login_environment(shell, 300ms);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(calls().size(), 2u);
  // The limit applies to each attempt: two attempts of 300 ms make at least 600 ms.
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(env.at("PATH"), "/app/bin:/usr/bin:/bin");
}

TEST_F(LoginEnvTest, ABackgroundJobHoldingTheOutputDoesNotHoldTheCapture) {
  const auto shell = fake_shell("sleep 30 &\nprintf 'PATH=/login/bin\\0'\nexit 0");
  const auto started = std::chrono::steady_clock::now();
  const auto env = capture_login_environment(shell, 5s);
  // The bound is below the 5 s limit, so the capture cannot have waited the limit out while the
  // background sleep held the output.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(env.at("PATH"), "/login/bin");
  EXPECT_EQ(calls().size(), 1u);
}

// A program that leaves the shell's process group (its own session) and keeps the output open
// outlives the group kill: the reading is stopped and that attempt counts as failed.
TEST_F(LoginEnvTest, ADetachedProgramHoldingTheOutputFailsTheAttempt) {
  const auto pid_file = dir() / "detached.pid";
  // Quoted for the outer script only. Inside the single-quoted sh -c text the bare path is used,
  // as another single quote would end that text.
  const std::string pid_text = "'" + pid_file.string() + "'";
  // The shell goes on only once the program has left the group, so the group kill cannot catch it.
  const auto shell = fake_shell("if [ \"$1\" = -i ]; then\n  setsid sh -c 'echo $$ > " + pid_file.string() +
                                "; exec sleep 30' &\n  while [ ! -s " + pid_text +
                                " ]; do sleep 0.01; done\n  printf 'PATH=/held/bin\\0'; exit 0\nfi\n"
                                "printf 'PATH=/login/bin\\0'");
  const auto started = std::chrono::steady_clock::now();
  const auto env = capture_login_environment(shell, 5s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The exec kept the process id, so the recorded id is that of the sleep, which would otherwise
  // run on for 30 s. The emptiness check guards std::stoi, which throws on an empty string.
  if (const std::string pid = read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string(kFirstAttempt), std::string(kSecondAttempt)}));
  EXPECT_EQ(env.at("PATH"), "/login/bin");
  EXPECT_LT(elapsed, 5s);
}

TEST_F(LoginEnvTest, ShellPathFollowsShellOrTheFallbacks) {
  std::string fallback = "/bin/sh";
  // The expected fallback depends on the machine: the first of these that exists, in this order.
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (std::filesystem::is_regular_file(candidate)) {
      fallback = candidate;
      break;
    }
  }
  const auto real = fake_shell("true", "real-shell");
  std::filesystem::create_symlink(real, dir() / "link-shell");
  std::filesystem::create_directory(dir() / "a-directory");
  const struct {
    std::optional<std::string> shell;
    std::string expected;
  } cases[] = {
      {real, real},
      {(dir() / "link-shell").string(), (dir() / "link-shell").string()},  // the link, not its target
      {std::nullopt, fallback},
      {"", fallback},
      {(dir() / "a-directory").string(), fallback},
      {(dir() / "missing").string(), fallback},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(login_shell_path(), c.expected) << (c.shell ? *c.shell : "(unset)");
  }
}

// The process-wide capture: one start, whatever the number of callers, even concurrent ones.
TEST_F(LoginEnvTest, TheProcessEnvironmentIsCapturedOnce) {
  // env prints what it inherited plus these two assignments, so the listing is a real one.
  const auto shell = fake_shell("exec /usr/bin/env -0 ORRIVEL_LOGIN_MARK=1 PATH=/login/a::/login/b");
  ScopedEnv user_shell("SHELL", shell.c_str());
  ScopedEnv pwd("PWD", "/app/dir");

  // Sized up front and never resized, so each thread can write its own slot without a lock; the
  // joins come before the slots are read.
  std::vector<const LoginEnvironment*> seen(4);
  std::vector<std::thread> callers;
  for (auto& slot : seen) callers.emplace_back([&slot] { slot = &login_shell_environment(); });
  for (auto& t : callers) t.join();
  const LoginEnvironment& env = login_shell_environment();
  for (const auto* p : seen) EXPECT_EQ(p, &env);

  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(env.at("ORRIVEL_LOGIN_MARK"), "1");
  EXPECT_FALSE(env.contains("PWD"));
  // The empty entry between the two colons is kept in its place.
  EXPECT_EQ(login_path_entries(), (std::vector<std::string>{"/login/a", "", "/login/b"}));

  // A later change of the shell is not seen.
  const auto other = fake_shell("printf 'PATH=/other\\0'", "other-shell");
  ScopedEnv changed("SHELL", other.c_str());
  EXPECT_EQ(&login_shell_environment(), &env);
  // The other shell would write to the same log, so a count still at 1 proves it was never
  // started.
  EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace orrivel
