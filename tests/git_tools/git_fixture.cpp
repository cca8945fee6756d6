#include "git_fixture.h"

#include <stdexcept>

#include <stdlib.h>
#include <sys/stat.h>

#include "bridge/process.h"
#include "bridge/text.h"
#include "support/temp_home.h"

namespace orrivel::git_tools::testing {

int git_code(const fs::path& dir, std::vector<std::string> args, std::string* out) {
  process::RunOptions options;
  options.argv = {"/usr/bin/git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  const char* home = std::getenv("HOME");
  options.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", home != nullptr ? home : "/nonexistent"},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"LC_ALL", "C"}};
  options.timeout = std::chrono::seconds(60);
  auto run = process::run(options);
  if (!run) {
    ADD_FAILURE() << "git could not run: " << run.error().message;
    return -1;
  }
  if (out != nullptr) *out = run->out.bytes;
  if (run->exit_code != 0) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    if (out == nullptr) ADD_FAILURE() << "git " << joined << "failed: " << run->err.bytes;
  }
  return run->exit_code.value_or(-1);
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::string out;
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  const int code = git_code(dir, std::move(args), &out);
  EXPECT_EQ(code, 0) << "git " << joined;
  return out;
}

void GitRepoTest::TearDown() {}

const local_tool_host::HostPin& GitRepoTest::pin() {
  if (!pin_) {
    write(pinned_file(), "host executable stand-in");
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(pinned_file()));
    if (!made) throw std::runtime_error("pin: " + made.error().message);
    pin_ = *made;
  }
  return *pin_;
}

fs::path GitRepoTest::dir(std::string_view name) {
  fs::path d = home.path() / std::string(name);
  fs::create_directories(d);
  return fs::canonical(d);
}

void GitRepoTest::write(const fs::path& file, std::string_view bytes) { orrivel::testing::write_file(file, bytes); }

fs::path GitRepoTest::make_repo(std::string_view name, bool with_commit) {
  fs::path d = dir(name);
  git(d, {"init", "-q", "--initial-branch=main"});
  git(d, {"config", "user.email", "tester@example.invalid"});
  git(d, {"config", "user.name", "Tester"});
  if (with_commit) {
    write(d / "README", "hello\n");
    git(d, {"add", "README"});
    git(d, {"commit", "-q", "-m", "first"});
  }
  return d;
}

ScriptFile::ScriptFile(std::string_view body) {
  std::string tmpl = (fs::temp_directory_path() / "orrivel-fake-git-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ / "git";
  orrivel::testing::write_file(path_, "#!/bin/sh\n" + std::string(body));
  ::chmod(path_.c_str(), 0755);
}

ScriptFile::~ScriptFile() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace orrivel::git_tools::testing
