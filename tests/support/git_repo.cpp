/*
 * Runs the system git for tests and builds small repositories with it. Each step of make_git_repo
 * goes through run_git, which reports a failure to the running test but returns, so later steps
 * still run.
 */
#include "support/git_repo.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "bridge/process.h"
#include "support/temp_home.h"

namespace orrivel::testing {

std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::RunOptions options;
  options.argv = {"/usr/bin/git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  const char* home = std::getenv("HOME");
  // The fixed PATH keeps fakes out, and the C locale keeps messages untranslated.
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home ? home : "/"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
  options.timeout = std::chrono::seconds(60);
  auto run = process::run(options);
  EXPECT_TRUE(run && run->exit_code == 0) << "git " << (args.empty() ? "" : args[0]) << ": "
                                          << (run ? run->err.bytes : run.error().message);
  // A non-zero exit still gives whatever was printed; only a failed run gives an empty string.
  return run ? run->out.bytes : std::string();
}

std::filesystem::path make_git_repo(const std::filesystem::path& dir, std::string_view branch, bool with_commit) {
  std::filesystem::create_directories(dir);
  run_git(dir, {"init", "-q", "--initial-branch=" + std::string(branch)});
  // Must precede the commit, which needs an identity.
  run_git(dir, {"config", "user.email", "tester@example.invalid"});
  run_git(dir, {"config", "user.name", "Tester"});
  if (with_commit) {
    write_file(dir / "README", "hello\n");
    run_git(dir, {"add", "README"});
    run_git(dir, {"commit", "-q", "-m", "first"});
  }
  return std::filesystem::canonical(dir);
}

}  // namespace orrivel::testing
