// Real repositories for the git tool tests, made with the system git in a temporary HOME, and a
// few fake git programs handed to the runner through its test seam.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/git_tools/runner.h"
#include "bridge/local_tool_host.h"
#include "bridge/process.h"
#include "support/temp_home.h"

namespace orrivel::git_tools::testing {

namespace fs = std::filesystem;

// Runs the real git in `dir` with the fixture's environment; fails the test when git fails.
std::string git(const fs::path& dir, std::vector<std::string> args);
// The same, giving the exit code instead of failing.
int git_code(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr);
// Output without its final line break (and trailing spaces).
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class GitRepoTest : public ::testing::Test {
 public:
  void TearDown() override;
  // A new repository on branch main with a local identity (the global one is hidden from the
  // tools), optionally with one commit of "README".
  fs::path make_repo(std::string_view name, bool with_commit = true);
  fs::path dir(std::string_view name);  // a plain new directory under HOME
  void write(const fs::path& file, std::string_view bytes);
  // A pin on a small file of the test's own, so that a test can also change it.
  const local_tool_host::HostPin& pin();
  fs::path pinned_file() const { return home.path() / "host.bin"; }

  orrivel::testing::TempHome home;

 private:
  std::optional<local_tool_host::HostPin> pin_;
};

// An executable shell script in its own directory; the directory is removed with the object.
class ScriptFile {
 public:
  explicit ScriptFile(std::string_view body);
  ~ScriptFile();
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

// Hands `program` to the runner as the trusted git for the life of the object.
class ScopedGitBinary {
 public:
  explicit ScopedGitBinary(const fs::path& program) { process::set_trusted_program_for_testing("git", program); }
  ~ScopedGitBinary() { process::set_trusted_program_for_testing("git", std::nullopt); }
};

}  // namespace orrivel::git_tools::testing
