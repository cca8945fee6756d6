// The gate and the dispatch table: which arguments are refused, which mode runs when several are
// named, and the smoke check's exact output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "main/cli/dispatch.h"

namespace orrivel::testing {
namespace {

// Starts with a space and ends with a newline so it can be appended directly to the refused
// argument: "--cli-click" + kRefusal is the complete stderr text the tests compare against.
const std::string kRefusal =
    " must be performed through the running Lumivane app so tenant binding, exact-action review, owner approval, "
    "audit, and emergency stop all apply.\n";

TEST(CliGate, ArgumentsThatAreNoModeNameSelectNothingAndWriteNothing) {
  // cli_dispatch runs in this process here, so each vector starts with the program path just as
  // argv does. The near misses cover a missing final dash, the wrong letter case, a single dash, a
  // trailing letter, a URL and a modifier without its mode.
  const std::vector<std::vector<std::string>> cases = {
      {"orrivel-studio"},
      {"orrivel-studio", "--demo"},
      {"orrivel-studio", "--cli"},
      {"orrivel-studio", "--CLI-send", "x"},
      {"orrivel-studio", "--Cli-tasks-list"},
      {"orrivel-studio", "--reset-wizardX"},
      {"orrivel-studio", "-cli-send"},
      {"orrivel-studio", "orrivel-studio://send?text=hi"},
      {"orrivel-studio", "--tag", "x"},
  };
  for (const auto& args : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are ended before anything is asserted, so a failed expectation cannot write
    // into the captured text or leave a capture open for the next case.
    const auto status = cli::cli_dispatch(args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(status.has_value()) << args.back();
    EXPECT_EQ(out + err, "") << args.back();
  }
}

TEST(CliGate, FindArgMatchesWholeArgumentsOnly) {
  const std::vector<std::string> args = {"--cli-send", "prog", "--cli-send=x", "--cli-sendx", "--cli-send", "v"};
  EXPECT_EQ(cli::find_arg(args, "--cli-send"), 0u) << "the program path is searched too";
  EXPECT_EQ(cli::find_arg(args, "--cli-sen"), std::nullopt);
  // The name stands at index 0 and again at index 4. The lookup uses the first match, so the value
  // is "prog" and not "v".
  EXPECT_EQ(cli::value_after(args, "--cli-send"), "prog");
  // A name in last place has no value and gives nullopt, while an empty argument after it is a
  // value and gives "". Callers can tell the two apart.
  EXPECT_EQ(cli::value_after({"p", "--tag"}, "--tag"), std::nullopt);
  EXPECT_EQ(cli::value_after({"p", "--tag", ""}, "--tag"), "");
}

class CliGateProcess : public CliTest {};

TEST_F(CliGateProcess, RefusedNamesEndWithStatusTwoAndOneLine) {
  // named is the argument expected at the start of the error line, which need not be the first one
  // passed.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"--cli-"}, "--cli-"},
      {{"--cli-send=x"}, "--cli-send=x"},
      {{"--cli-SEND", "x"}, "--cli-SEND"},
      {{"--cli-click"}, "--cli-click"},
      {{"--cli-vault-get", "bank"}, "--cli-vault-get"},
      {{"--reset-wizard"}, "--reset-wizard"},
      // A value is no exception: the gate sees it before --cli-send could take it as its text.
      {{"--cli-send", "--cli-tasks-dispatch"}, "--cli-tasks-dispatch"},
      // Allowed names around it change nothing; only the first refused one is named.
      {{"--smoke-check", "--cli-fetch", "--cli-image"}, "--cli-fetch"},
  };
  for (const Case& c : cases) {
    ProgramResult r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.named;
    EXPECT_EQ(r.out, "") << c.named;
    EXPECT_EQ(r.err, c.named + kRefusal) << c.named;
  }
  EXPECT_FALSE(std::filesystem::exists(home.state_dir())) << "a refusal touches no file";
}

TEST_F(CliGateProcess, TheProgramPathPassesTheGateToo) {
  // exec -a sets argv[0] to --cli-x, and "$0" is the argument after the bash script, the
  // application's path. The process therefore sees --cli-x followed by --smoke-check, and the
  // smoke line would appear if the gate skipped index 0.
  ProgramResult r = run_program({"bash", "-c", "exec -a --cli-x \"$0\" --smoke-check", ORRIVEL_APP_PATH});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--cli-x" + kRefusal);
}

TEST_F(CliGateProcess, SmokeCheckPrintsItsFixedLine) {
  ProgramResult r = run_cli({"--smoke-check"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"smoke\":\"ok\",\"skills\":40}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliGateProcess, TheTableOrderNotThePositionSelectsTheMode) {
  // No endpoint is published, so a send that runs says so; a tasks listing would print JSON.
  const std::string not_running = "--cli-send: cannot read protected local IPC endpoint: ";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--cli-tasks-list", "--cli-send", "hello"},
           {"--smoke-check", "--cli-send", "hello"},
           {"--cli-send", "--cli-tasks-list"},  // sent as its text
       }) {
    // Exit 1 with the IPC message proves that the send ran. The smoke check would exit 0 and a
    // tasks listing would leave text on stdout.
    ProgramResult r = run_cli(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with(not_running)) << r.err;
  }
  // With --cli-send last there is no text to send. The selected mode reports its usage with status
  // 2, and the tasks listing named before it does not take over.
  ProgramResult last = run_cli({"--cli-tasks-list", "--cli-send"});
  EXPECT_EQ(last.exit_code, 2);
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.err, "usage: --cli-send \"TEXT\"\n");

  ProgramResult skills = run_cli({"--cli-tool-list", "--cli-agent-list", "--cli-skill-list"});
  EXPECT_EQ(skills.exit_code, 0) << skills.err;
  EXPECT_EQ(skills.out, "[]\n");
  // A tasks listing creates the jobs folder even when there are no tasks, so its absence covers
  // all the runs above.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "jobs")) << "the tasks listing did not run";
}

}  // namespace
}  // namespace orrivel::testing
