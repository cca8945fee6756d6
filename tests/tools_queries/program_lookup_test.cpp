// PATH lookup over a temporary tree of executable, non-executable and odd entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/secure_random.h"
#include "bridge/tools/program_lookup.h"
#include "support/temp_home.h"

namespace orrivel::tools {
namespace {

namespace stdfs = std::filesystem;

class ProgramLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("lookup-" + random_hex(6));
    for (const char* d : {"a", "b", "cwd", "cwd/rel"}) stdfs::create_directories(root_ / d);
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    stdfs::current_path(old_cwd_);
    stdfs::remove_all(root_);
  }
  void file(const std::string& rel, bool exec) {
    testing::write_file(root_ / rel, "#!/bin/sh\n");
    stdfs::permissions(root_ / rel, exec ? stdfs::perms::owner_read | stdfs::perms::others_exec
                                         : stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  std::string dir(const char* d) const { return (root_ / d).string(); }

  stdfs::path root_;
  stdfs::path old_cwd_;
};

TEST_F(ProgramLookupTest, SearchesEntriesInOrderAndSkipsWhatCannotRun) {
  file("a/noexec", false);
  file("b/noexec", true);
  stdfs::create_directory(root_ / "a/isdir");
  file("b/isdir", true);
  stdfs::create_symlink(root_ / "a/missing-target", root_ / "a/dangling");
  file("b/dangling", true);
  file("a/both", true);
  file("b/both", true);
  file("b/real", true);
  stdfs::create_symlink(root_ / "b/real", root_ / "a/linked");
  file("cwd/bare", true);
  file("cwd/rel/inrel", true);

  const std::string a = dir("a"), b = dir("b");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"noexec", a + ":" + b, b + "/noexec"},     // no execute bit: skipped
      {"isdir", a + ":" + b, b + "/isdir"},       // a directory of that name: skipped
      {"dangling", a + ":" + b, b + "/dangling"}, // a dangling link: skipped
      {"both", a + ":" + b, a + "/both"},         // the first directory wins
      {"both", b + ":" + a, b + "/both"},
      {"linked", a + ":" + b, a + "/linked"},     // a link to an executable: the link's own path
      {"  both\t", a, a + "/both"},               // trimmed before the search
      {"\u00a0both\u2003", a, a + "/both"},       // Unicode white space too
      {"noexec", a + ":" + a + ":" + b, b + "/noexec"},  // a repeated entry is just tested twice
      {"bare", ":" + b, "bare"},                  // an empty entry: the bare name in the working directory
      {"bare", b + ":", "bare"},
      {"bare", b, std::nullopt},
      {"inrel", "rel:" + b, "rel/inrel"},         // a relative entry is joined as written
      {"both", "", std::nullopt},                 // PATH set but empty: one empty entry
      {"both", std::nullopt, std::nullopt},       // no PATH at all
      {"", a, std::nullopt},
      {"   ", a, std::nullopt},
      {"./bare", ":" + a, std::nullopt},           // a path is never looked up as a name
      {"rel/inrel", ":" + a, std::nullopt},
      {"a\\both", root_.string(), std::nullopt},
      {"missing", a + ":" + b, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.path.value_or("<unset>"));
    auto found = find_program_in_path(c.name, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
    if (!c.expected) {
      EXPECT_FALSE(found) << found->string();
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->string(), *c.expected);
    }
  }
}

TEST_F(ProgramLookupTest, ExecutableFileNeedsARegularFileWithAnExecuteBit) {
  file("a/owner", false);
  stdfs::permissions(root_ / "a/owner", stdfs::perms::owner_exec);
  file("a/group", false);
  stdfs::permissions(root_ / "a/group", stdfs::perms::group_exec);
  file("a/none", false);
  EXPECT_TRUE(is_executable_file(root_ / "a/owner"));
  EXPECT_TRUE(is_executable_file(root_ / "a/group"));
  EXPECT_FALSE(is_executable_file(root_ / "a/none"));
  EXPECT_FALSE(is_executable_file(root_ / "a"));
  EXPECT_FALSE(is_executable_file(root_ / "a/absent"));
}

TEST_F(ProgramLookupTest, DetectToolchainKeepsTheCallersNameAndUsesTheLoginPath) {
  // The login-shell PATH of the test user always reaches a shell.
  auto sh = detect_toolchain(" sh ");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->name, " sh ");
  EXPECT_EQ(sh->path.filename(), "sh");
  EXPECT_TRUE(is_executable_file(sh->path));
  EXPECT_FALSE(detect_toolchain("orrivel-no-such-program"));
}

}  // namespace
}  // namespace orrivel::tools
