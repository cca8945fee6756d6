/*
 * Runs commands by name and checks what comes back, mostly through a child process and once in
 * process. The child tests go through one helper that starts the driver, waits for it and hands
 * back its exit code and printed text, which is compared with exact JSON. Each call is a new
 * process, so a save and a later load share state through files under the temporary HOME, not
 * through memory. The last test calls the registry directly and waits on a promise, because the
 * answer arrives by callback on another thread.
 */
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "lib/core/commands.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

struct Answer {
  // -1 means the driver gave no exit code; out then holds the error text, or nothing if the
  // process ran but ended without a code.
  int exit_code;
  std::string out;
};

// Runs the `invoke` driver with the test-only commands enabled, against the current HOME.
Answer invoke(const std::string& name, const std::string& args) {
  process::RunOptions run;
  run.argv = {ORRIVEL_INVOKE_PATH, name, args};
  // The child needs the parent's environment to find the temporary HOME; the variable added below
  // is what makes the test commands available.
  run.inherit_env = true;
  run.env = {{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"}};
  run.timeout = std::chrono::seconds(20);
  auto outcome = process::run(run);
  if (!outcome || !outcome->exit_code) return {-1, outcome ? "" : outcome.error().message};
  std::string out = outcome->out.bytes;
  // Drops a single final newline, so expected texts can be written without it while further blank
  // output still shows.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {*outcome->exit_code, out};
}

using Invoke = testing::TempHomeTest;

TEST_F(Invoke, RunsARegisteredCommandAndRefusesBadArgumentsBeforeTheBody) {
  // Success prints the object with its keys in sorted order, so "limit" comes out before "text"
  // although it was sent second. Failures exit with 1 and an error record. For "limit", 2.0 is a
  // wrong type while -1 is a right type with a wrong value. In the duplicate case, column 18 is
  // the closing quote of the second "text" key.
  struct Case {
    std::string name, args;
    int exit_code;
    std::string out;
  } cases[] = {
      {"test_echo", R"({"text":"hi","limit":3})", 0, R"({"limit":3,"text":"hi"})"},
      // A record argument as an object (unknown members ignored) or as an array of its fields.
      {"test_echo", R"({"text":"a","args":{"text":"x","extra":1}})", 0, R"({"args":{"text":"x"},"text":"a"})"},
      {"test_echo", R"({"text":"a","args":["x",2]})", 0, R"({"args":{"count":2,"text":"x"},"text":"a"})"},
      {"test_echo", R"({"limit":1})", 1,
       R"({"kind":"invalid_args","message":"invalid args `text` for command `test_echo`: command test_echo missing required key text"})"},
      {"test_echo", R"({"text":7})", 1,
       R"({"kind":"invalid_args","message":"invalid args `text` for command `test_echo`: invalid type: integer `7`, expected a string"})"},
      {"test_echo", R"({"text":null})", 1,
       R"({"kind":"invalid_args","message":"invalid args `text` for command `test_echo`: invalid type: null, expected a string"})"},
      {"test_echo", R"({"text":"a","limit":2.0})", 1,
       R"({"kind":"invalid_args","message":"invalid args `limit` for command `test_echo`: invalid type: floating point `2.0`, expected u32"})"},
      {"test_echo", R"({"text":"a","limit":-1})", 1,
       R"({"kind":"invalid_args","message":"invalid args `limit` for command `test_echo`: invalid value: integer `-1`, expected u32"})"},
      {"test_echo", R"({"text":"a","args":[]})", 1,
       R"({"kind":"invalid_args","message":"invalid args `args` for command `test_echo`: invalid length 0, expected struct EchoArgs with 2 elements"})"},
      {"test_echo", R"({"text":"a","args":{"count":1}})", 1,
       R"({"kind":"invalid_args","message":"invalid args `args` for command `test_echo`: missing field `text`"})"},
      {"test_echo", R"({"text":"a","args":"x"})", 1,
       R"({"kind":"invalid_args","message":"invalid args `args` for command `test_echo`: invalid type: string \"x\", expected struct EchoArgs"})"},
      {"test_echo", R"({"text":"a","text":"b"})", 1,
       R"({"kind":"invalid_args","message":"invalid args for command `test_echo`: duplicate field `text` at line 1 column 18"})"},
      // The body's own error record, kind first.
      {"test_fail", R"({"message":"m","kind":"not_found"})", 1, R"({"kind":"not_found","message":"m"})"},
      {"no_such_command", "{}", 1, R"({"kind":"unknown_command","message":"command no_such_command not found"})"},
  };
  for (const auto& c : cases) {
    Answer a = invoke(c.name, c.args);
    // Expectations, not assertions, so one bad row does not hide the others; the arguments
    // identify it.
    EXPECT_EQ(a.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(a.out, c.out) << c.args;
  }
}

TEST_F(Invoke, TheBodyDoesNotRunWhenAnArgumentIsRefused) {
  // Both refused calls carry a usable name, so a body that ran anyway could leave a file to be
  // found. One lacks the size; the other has 256, one above the accepted 255.
  EXPECT_EQ(invoke("test_touch", R"({"name":"missing-size"})").exit_code, 1);
  EXPECT_EQ(invoke("test_touch", R"({"name":"bad-size","size":256})").exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing-size"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "bad-size"));
  // The control case: it proves that the body does create the named file, without which the two
  // absences above would mean nothing.
  EXPECT_EQ(invoke("test_touch", R"({"name":"ran","size":255})").exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "ran"));
}

TEST_F(Invoke, ProfileCommandsRoundTrip) {
  Answer saved = invoke("profile_save", R"({"profile":{"userName":"Ada","agentName":"Orri"}})");
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  Answer loaded = invoke("profile_load", "{}");
  ASSERT_EQ(loaded.exit_code, 0);
  auto profile = json::parse_strict(loaded.out);
  ASSERT_TRUE(profile);
  // The flat userName and agentName of the save come back nested under user and agent, so the two
  // shapes are not interchangeable.
  EXPECT_EQ((*profile)["user"]["name"], "Ada");
  EXPECT_EQ((*profile)["agent"]["name"], "Orri");
  // Neither this nor the next field was sent: the time is filled in, and the unset grant reads as
  // null.
  EXPECT_TRUE((*profile)["savedAt"].is_string());
  EXPECT_TRUE((*profile)["fullControlGranted"].is_null());
}

TEST(CommandRegistry, DispatchRunsTheBodyOnAWorker) {
  commands::CommandRegistry registry;
  // Written on the worker and read after the future is ready; that wait is what orders the two
  // accesses.
  std::thread::id body_thread;
  registry.add({"probe", {}, [&](const nlohmann::json&, const commands::CommandContext& ctx) -> Result<commands::Answer> {
                  body_thread = std::this_thread::get_id();
                  return commands::Answer(std::string(ctx.window));
                }});
  // Turns the callback into something the test can block on. It and body_thread are captured by
  // reference, so the wait must come before the test returns.
  std::promise<Result<commands::Answer>> answer;
  registry.dispatch("probe", nlohmann::json::object(), "overlay", [&](Result<commands::Answer> r) { answer.set_value(std::move(r)); });
  auto result = answer.get_future().get();
  ASSERT_TRUE(result);
  // The body answers with its context's window, which shows that the third dispatch argument
  // reached it.
  EXPECT_EQ(*result, "overlay");
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace orrivel
