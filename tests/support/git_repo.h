// Real repositories for tests that reach git through the application: made with the system git
// in the test's HOME, with an identity of their own (the tools hide the global one).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::testing {

// Runs /usr/bin/git in `dir` with a plain environment and gives its standard output; a failure
// fails the test.
std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args);

// A new repository at `dir` (created) on `branch`, with a local identity and, unless told
// otherwise, one commit of "README"; gives its canonical path.
std::filesystem::path make_git_repo(const std::filesystem::path& dir, std::string_view branch = "main",
                                    bool with_commit = true);

}  // namespace orrivel::testing
