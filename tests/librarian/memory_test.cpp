// Personal memory as the agent reaches it: memory.read and memory.append through `dispatch`
// against a temporary HOME, and the executors' own texts for what the schema never lets through.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_host.h"
#include "dispatch_session.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::librarian::memory_testing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using librarian::testing::dispatch_session;

json memory_call(const std::string& tool, const json& args) { return dispatch_session({{tool, args}}).front(); }

json memory_error(const std::string& kind, const std::string& message) {
  return {{"kind", kind}, {"message", message}};
}

mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PersonalMemory : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  fsys::path dir() const { return home.state_dir() / "memory"; }

  mode_t old_umask_ = 0;
};

TEST_F(PersonalMemory, ReadsCountCharactersAndAppendsAddDatedBlocks) {
  EXPECT_EQ(memory_call("memory.read", {{"name", "notes.md"}}),
            (json{{"name", "notes.md"}, {"exists", false}, {"chars", 0}, {"truncated", false}, {"content", ""}}));
  // Personal facts: owner-only whatever the umask lets through.
  EXPECT_EQ(mode_of(dir()), 0700u);

  const std::uint64_t before = now_secs();
  json appended = memory_call("memory.append", {{"text", "  likes tea  "}});
  const std::uint64_t after = now_secs();
  EXPECT_EQ(appended, (json{{"name", "notes.md"}, {"appendedChars", 9}, {"path", (dir() / "notes.md").string()}}));
  const std::string written = orrivel::testing::read_file(dir() / "notes.md");
  bool matched = false;
  for (std::uint64_t s = before; s <= after; ++s) matched = matched || written == "\n\n## " + std::to_string(s) + "Z\n\nlikes tea\n";
  EXPECT_TRUE(matched) << written;
  EXPECT_EQ(mode_of(dir() / "notes.md"), 0600u);

  std::string latin;
  for (int i = 0; i < 30000; ++i) latin += static_cast<char>('a' + i % 26);
  orrivel::testing::write_file(dir() / "long-term.md", latin);
  std::string two_byte;
  for (int i = 0; i < 24000; ++i) two_byte += "\xc3\xa9";
  orrivel::testing::write_file(dir() / "self.md", two_byte);
  auto answers = dispatch_session({{"memory.read", {{"name", "long-term.md"}}},
                               {"memory.read", {{"name", "long-term.md"}, {"maxChars", 10}}},
                               {"memory.read", {{"name", "self.md"}}},
                               {"memory.read", {{"name", "self.md"}, {"maxChars", 23999}}}});
  EXPECT_EQ(answers[0]["chars"], 24000);
  EXPECT_EQ(answers[0]["truncated"], true);
  EXPECT_EQ(answers[0]["content"], latin.substr(0, 24000));
  EXPECT_EQ(answers[1], (json{{"name", "long-term.md"}, {"exists", true}, {"chars", 10}, {"truncated", true},
                              {"content", "abcdefghij"}}));
  EXPECT_EQ(answers[2]["chars"], 24000);
  EXPECT_EQ(answers[2]["truncated"], false);
  EXPECT_EQ(answers[2]["content"], two_byte);
  EXPECT_EQ(answers[3]["chars"], 23999);
  EXPECT_EQ(answers[3]["truncated"], true);
}

TEST_F(PersonalMemory, ProfileFallsBackAndTheSizeLimitLeavesTheFileAlone) {
  fsys::create_directories(dir());
  orrivel::testing::write_file(dir() / "user-profile.md", "call me Sam");
  auto answers = dispatch_session({{"memory.read", {{"name", "profile.md"}}},
                               {"memory.append", {{"name", "profile.md"}, {"text", "prefers mornings"}}},
                               {"memory.append", {{"name", "preferences.md"}, {"text", std::string(4000, 'x')}}}});
  EXPECT_EQ(answers[0], (json{{"name", "profile.md"}, {"exists", true}, {"chars", 11}, {"truncated", false},
                              {"content", "call me Sam"}}));
  EXPECT_EQ(answers[1]["name"], "profile.md");
  EXPECT_EQ(answers[1]["path"], (dir() / "user-profile.md").string());
  EXPECT_FALSE(fsys::exists(dir() / "profile.md"));
  EXPECT_EQ(answers[2]["appendedChars"], 4000);

  // A block of "\n\n## " + 10 digits + "Z\n\n" + 1 + "\n" = 20 bytes: 262124 bytes take it, one more refuses.
  const std::string near(262144 - 20, 'n');
  orrivel::testing::write_file(dir() / "shadow.md", near + "y");
  orrivel::testing::write_file(dir() / "anima.md", near);
  auto limited = dispatch_session({{"memory.append", {{"name", "shadow.md"}, {"text", "z"}}},
                               {"memory.append", {{"name", "anima.md"}, {"text", "z"}}}});
  EXPECT_EQ(limited[0], memory_error("invalid_args", "memory file would exceed 262144 bytes"));
  EXPECT_EQ(orrivel::testing::read_file(dir() / "shadow.md"), near + "y");
  EXPECT_EQ(limited[1]["appendedChars"], 1);
  EXPECT_EQ(fsys::file_size(dir() / "anima.md"), 262144u);
}

TEST_F(PersonalMemory, LinksAreFollowedToFilesOnlyAndNothingStallsTheCall) {
  fsys::create_directories(dir());
  orrivel::testing::write_file(home.path() / "elsewhere.md", "kept outside");
  fsys::create_symlink(home.path() / "elsewhere.md", dir() / "persona.md");
  ASSERT_EQ(::mkfifo((dir() / "notes.md").c_str(), 0600), 0);
  fsys::create_symlink("/dev/zero", dir() / "anima.md");

  const auto started = std::chrono::steady_clock::now();
  auto answers = dispatch_session({{"memory.read", {{"name", "persona.md"}}},
                               {"memory.read", {{"name", "notes.md"}}},
                               {"memory.read", {{"name", "anima.md"}}},
                               {"memory.append", {{"name", "notes.md"}, {"text", "x"}}},
                               {"memory.append", {{"name", "anima.md"}, {"text", "x"}}},
                               {"memory.append", {{"name", "persona.md"}, {"text", "more"}}}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(answers[0]["content"], "kept outside");
  const std::string fifo = (dir() / "notes.md").string(), zero = (dir() / "anima.md").string();
  EXPECT_EQ(answers[1], memory_error("io_failed", "read " + fifo + ": not a regular file"));
  EXPECT_EQ(answers[2], memory_error("io_failed", "read " + zero + ": not a regular file"));
  // A FIFO without a reader refuses a non-blocking open for writing outright.
  EXPECT_EQ(answers[3]["kind"], "io_failed");
  EXPECT_TRUE(answers[3]["message"].get<std::string>().starts_with("open " + fifo + ": ")) << answers[3];
  EXPECT_EQ(answers[4], memory_error("io_failed", "open " + zero + ": not a regular file"));
  EXPECT_EQ(answers[5]["appendedChars"], 4);
  EXPECT_TRUE(orrivel::testing::read_file(home.path() / "elsewhere.md").starts_with("kept outside\n\n## "));
}

TEST_F(PersonalMemory, TheCatalogueAdmitsSixtyReadsAndThirtyAppendsAMinute) {
  std::vector<std::pair<std::string, json>> reads(61, {"memory.read", {{"name", "notes.md"}}});
  auto read_answers = dispatch_session(reads);
  EXPECT_EQ(read_answers[59]["exists"], false);
  EXPECT_EQ(read_answers[60]["kind"], "rate_limited") << read_answers[60];

  std::vector<std::pair<std::string, json>> appends(31, {"memory.append", {{"text", "x"}}});
  auto append_answers = dispatch_session(appends);
  EXPECT_EQ(append_answers[29]["appendedChars"], 1);
  EXPECT_EQ(append_answers[30]["kind"], "rate_limited") << append_answers[30];
}

TEST_F(PersonalMemory, TheExecutorsRefuseWhatTheSchemaKeepsOut) {
  const fsys::path exe = home.path() / "host-copy";
  fsys::copy_file("/bin/true", exe);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  ASSERT_TRUE(pin) << pin.error().message;
  const std::string allowed =
      R"(["profile.md", "user-profile.md", "preferences.md", "notes.md", "long-term.md", "persona.md", "anima.md", "shadow.md", "self.md"])";
  const struct {
    std::string name, message;
  } names[] = {
      {"../notes.md", "memory file name must be a bare allowlisted filename"},
      {"notes/x.md", "memory file name must be a bare allowlisted filename"},
      {"a\\b.md", "memory file name must be a bare allowlisted filename"},
      {".hidden", "memory file name must be a bare allowlisted filename"},
      {"   ", "memory file name must be a bare allowlisted filename"},
      {"Notes.md", "memory file Notes.md is not allowlisted; allowed: " + allowed},
      {" diary.md ", "memory file diary.md is not allowlisted; allowed: " + allowed},
  };
  for (const auto& c : names) {
    auto r = memory_read_tool(*pin, c.name, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (ErrorRecord{"invalid_args", c.message})) << c.name;
  }
  orrivel::testing::write_file(dir() / "notes.md", "abc");
  auto one = memory_read_tool(*pin, " notes.md ", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (json{{"name", "notes.md"}, {"exists", true}, {"chars", 1}, {"truncated", true}, {"content", "a"}}));
  EXPECT_EQ((*memory_read_tool(*pin, "notes.md", 100000))["content"], "abc");

  EXPECT_EQ(memory_append_tool(*pin, " \n\t ", std::nullopt).error(), (ErrorRecord{"invalid_args", "text is required"}));
  std::string long_text;
  for (int i = 0; i < 4001; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(memory_append_tool(*pin, long_text, std::nullopt).error(),
            (ErrorRecord{"invalid_args", "text exceeds 4000 characters"}));
  // A blank name means notes.md.
  auto blank = memory_append_tool(*pin, "fine", std::string_view("  "));
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["name"], "notes.md");

  orrivel::testing::write_file(dir() / "self.md", "ok\xff\xfe tail");
  auto bad = memory_read_tool(*pin, "self.md", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "io_failed");
  EXPECT_TRUE(bad.error().message.starts_with("read " + (dir() / "self.md").string() + ": ")) << bad.error().message;
  // What lies past the limit is not looked at.
  EXPECT_EQ((*memory_read_tool(*pin, "self.md", 2))["content"], "ok");

  orrivel::testing::ScopedEnv no_home("HOME", std::nullopt);
  orrivel::testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(memory_read_tool(*pin, "notes.md", std::nullopt).error(),
            (ErrorRecord{"io_failed", "neither HOME nor USERPROFILE set"}));
}

}  // namespace
}  // namespace orrivel::librarian::memory_testing
