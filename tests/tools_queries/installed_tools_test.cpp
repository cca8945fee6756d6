// Installed-tool detection on a temporary PATH of executable and non-executable fakes: the app
// command reads the process's PATH and any regular file; the tool reads the login-shell PATH
// and wants an execute bit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/tools/host_queries.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::tools {
namespace {

namespace stdfs = std::filesystem;

class InstalledToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("installed-" + random_hex(6));
    first_ = root_ / "first";
    second_ = root_ / "second";
    stdfs::create_directories(first_);
    stdfs::create_directories(second_);
    put(first_ / "git", 0600);        // regular, not executable
    put(second_ / "git", 0700);
    stdfs::create_directory(first_ / "docker");  // a directory of the name
    put(second_ / "docker", 0700);
    put(first_ / "python3", 0700);    // in both lists, and in both directories
    put(second_ / "python3", 0700);
    put(second_ / "jq", 0755);
    put(second_ / "make", 0500);
  }
  void TearDown() override { stdfs::remove_all(root_); }
  static void put(const stdfs::path& p, mode_t mode) {
    testing::write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
  }
  std::string path_value() const { return first_.string() + ":" + second_.string(); }

  stdfs::path root_, first_, second_;
};

TEST_F(InstalledToolsTest, CommandReportsRegularFilesOnTheProcessPath) {
  testing::ScopedEnv path("PATH", path_value());
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "tools_detect_installed", "{}"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto row = [](const char* id, const char* name, const stdfs::path& p) {
    return std::string(R"({"id":")") + id + R"(","display_name":")" + name + R"(","kind":"cli","path":")" +
           p.string() + R"(","detection":"PATH lookup"})";
  };
  EXPECT_EQ(r.out, "[" + row("git", "Git", first_ / "git") + "," + row("docker", "Docker", second_ / "docker") + "," +
                       row("python3", "Python 3", first_ / "python3") + "]\n");
}

TEST_F(InstalledToolsTest, CommandWithoutPathOrWithAnEmptyEntry) {
  {
    testing::ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(json::dump_compact(tools_detect_installed()), "[]");
  }
  // An empty entry tests the bare name against the working directory.
  const stdfs::path old = stdfs::current_path();
  stdfs::current_path(first_);
  testing::ScopedEnv path("PATH", ":" + root_.string());
  auto found = tools_detect_installed();
  stdfs::current_path(old);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["path"], "git");
  EXPECT_EQ(found[1]["path"], "python3");
}

TEST_F(InstalledToolsTest, ToolListsExecutablesOnTheLoginShellPath) {
  // A login shell that reports the environment it was given, so the login-shell PATH is ours.
  stdfs::path shell = root_ / "login-shell";
  testing::write_file(shell, "#!/bin/sh\nexec /usr/bin/env -0\n");
  ::chmod(shell.c_str(), 0700);
  testing::ScopedEnv sh("SHELL", shell.string());
  testing::ScopedEnv path("PATH", path_value());

  auto pin = local_tool_host::pin_host_read_only(local_tool_host::host_attestor());
  ASSERT_TRUE(pin);
  auto out = toolchains_list_tool(*pin, nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message;
  auto entry = [](const char* name, const stdfs::path& p) {
    return nlohmann::json{{"name", name}, {"path", p.string()}, {"source", "path"}};
  };
  // List order; the non-executable git and the docker directory in the first entry are skipped.
  const nlohmann::json expected = {{"toolchains",
                                    {entry("python3", first_ / "python3"), entry("make", second_ / "make"),
                                     entry("git", second_ / "git"), entry("docker", second_ / "docker"),
                                     entry("jq", second_ / "jq")}}};
  EXPECT_EQ(*out, expected);
}

}  // namespace
}  // namespace orrivel::tools
