#include "bridge/proc_cmdline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orrivel::proc {
namespace {

// A shell named by the first word that sleeps, given the other words as arguments; ended and
// reaped at scope exit.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(std::vector<std::string> words) {
    pid = ::fork();
    if (pid == 0) {
      // Its own group, so the end takes the shell's `sleep` along, which would otherwise hold the
      // test's output open for its whole 30 s.
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~Sleeper() {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::vector<std::string> wait_for_exec(pid_t pid, std::size_t limit = kCmdlineReadLimit) {
  for (int i = 0; i < 200; ++i) {
    auto argv = read_cmdline(pid, limit);
    if (argv && !argv->words.empty() && argv->words[0] == "sleeper") {
      EXPECT_FALSE(argv->last_word_cut);
      return argv->words;
    }
    ::usleep(10'000);
  }
  return {};
}

TEST(ProcCmdline, SplitsAtNulsKeepsEmptyWordsAndStopsAtTheLimit) {
  Sleeper child({"sleeper", "-c", "sleep 30; :", "", "-x y"});
  EXPECT_EQ(wait_for_exec(child.pid), (std::vector<std::string>{"sleeper", "-c", "sleep 30; :", "", "-x y"}));
  // Cut inside the third word: the cut word is kept as far as it was read, and marked.
  auto cut = read_cmdline(child.pid, 13);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->words, (std::vector<std::string>{"sleeper", "-c", "sl"}));
  EXPECT_TRUE(cut->last_word_cut);
  // Cut just after a word's NUL: every word read is whole.
  auto whole = read_cmdline(child.pid, 11);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->words, (std::vector<std::string>{"sleeper", "-c"}));
  EXPECT_FALSE(whole->last_word_cut);
}

TEST(ProcCmdline, AGoneProcessIsAnError) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  auto argv = read_cmdline(pid);
  ASSERT_FALSE(argv);
  EXPECT_EQ(argv.error(), ENOENT);
}

}  // namespace
}  // namespace orrivel::proc
