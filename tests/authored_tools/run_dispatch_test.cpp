// tools.authored.run as the agent meets it: each call a governed one through `dispatch`, on a fresh
// HOME per test (the tool's rolling rate is 20 a minute), with real scripts and real interpreters,
// or with a login shell that reports a PATH of stand-ins printing the argv they were given.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

struct RunAnswer {
  int exit_code;
  json out;
};

RunAnswer run_driver(std::vector<std::string> argv) {
  const testing::ProgramResult r = testing::run_program(argv, {}, std::chrono::seconds(60));
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : json()};
}

RunAnswer dispatch(const std::string& tool, const json& args) {
  return run_driver({ORRIVEL_DISPATCH_PATH, tool, args.dump()});
}

RunAnswer invoke(const std::string& command, const std::string& args) {
  return run_driver({ORRIVEL_INVOKE_PATH, command, args});
}

mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void put_mode(const fsys::path& p, std::string_view bytes, mode_t mode) {
  write_file(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Refused with this kind and message.
void expect_refused(const RunAnswer& a, std::string_view kind, std::string_view message, const std::string& label) {
  EXPECT_EQ(a.exit_code, 1) << label << ": " << a.out;
  EXPECT_EQ(a.out.value("kind", ""), kind) << label << ": " << a.out;
  if (!message.empty()) {
    EXPECT_EQ(a.out.value("message", ""), message) << label;
  }
}

class AuthoredToolRun : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  fsys::path tools() const { return home.state_dir() / "tools"; }
  fsys::path ledger() const { return home.state_dir() / "state" / "tool-approvals.json"; }
  RunAnswer run(const std::string& name, const json& args = json::array()) {
    return dispatch("tools.authored.run", {{"name", name}, {"args", args}});
  }
};

TEST_F(AuthoredToolRun, ASavedShellToolRunsWithItsArgumentsAndReportsItsExitStatus) {
  auto saved = dispatch("tools.authored.save", {{"name", "greet"},
                                                {"extension", "sh"},
                                                {"content", "echo hi; printf '%s\\n' \"$@\"; exit 3"},
                                                {"description", "greets"}});
  ASSERT_EQ(saved.exit_code, 0) << saved.out;
  const fsys::path file = tools() / "greet.sh";

  auto ran = run("greet.sh", {"a b", "c"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  // A non-zero exit is the script's answer, not a failure of the call.
  EXPECT_EQ(ran.out["exitCode"], 3);
  EXPECT_EQ(ran.out["stdout"], "hi\na b\nc\n");
  EXPECT_EQ(ran.out["stderr"], "");
  EXPECT_EQ(ran.out["tool"], "greet.sh");
  EXPECT_EQ(ran.out["contentSha256"], sha256_hex(read_file(file)));
  EXPECT_EQ(ran.out["contentSha256"], saved.out["contentSha256"]);
  EXPECT_EQ(ran.out["timedOut"], false);
  EXPECT_EQ(ran.out["truncated"], false);
  EXPECT_TRUE(ran.out["durationMs"].is_number_unsigned());
  EXPECT_FALSE(ran.out.contains("stdoutPath"));
  EXPECT_FALSE(ran.out.contains("stderrPath"));
  EXPECT_EQ(mode_of(file), 0700u);
  // Never approved, nothing in the ledger, and nothing written by the run.
  EXPECT_FALSE(fsys::exists(ledger()));

  // A stream past the inline bound is kept whole, and the outcome says where.
  write_file(tools() / "long.sh", "seq 1 20000\n");  // 108,894 bytes
  auto long_run = run("long.sh");
  ASSERT_EQ(long_run.exit_code, 0) << long_run.out;
  EXPECT_EQ(long_run.out["truncated"], true);
  ASSERT_TRUE(long_run.out["stdoutPath"].is_string()) << long_run.out;
  EXPECT_EQ(read_file(long_run.out["stdoutPath"].get<std::string>()).size(), 108894u);
  EXPECT_FALSE(long_run.out.contains("stderrPath"));
}

// A login shell that reports the environment it was given with PATH set to `dir` (only the
// commands the tool runs see it), and stand-ins there that print their path and arguments.
class InterpreterChoice : public AuthoredToolRun {
 protected:
  void SetUp() override {
    AuthoredToolRun::SetUp();
    if (IsSkipped()) return;
    const fsys::path shell = home.path() / "login-shell";
    put_mode(shell, "#!/bin/sh\nPATH=\"$AUTHORED_TEST_PATH\" exec /usr/bin/env -0\n", 0700);
    shell_env_.emplace("SHELL", shell.string());
  }
  // A fresh directory holding stand-ins named `programs`; the login shell reports it as PATH.
  fsys::path stand_ins(const std::vector<std::string>& programs) {
    const fsys::path dir = home.path() / ("bin" + std::to_string(++dirs_));
    fsys::create_directories(dir);
    for (const std::string& p : programs) put_mode(dir / p, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n", 0755);
    path_env_.reset();
    path_env_.emplace("AUTHORED_TEST_PATH", dir.string());
    return dir;
  }
  static std::string lines(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += w + "\n";
    return out;
  }

  std::optional<testing::ScopedEnv> shell_env_, path_env_;
  int dirs_ = 0;
};

TEST_F(InterpreterChoice, TheExtensionRowOrTheHashBangLinePicksTheProgram) {
  const fsys::path py = tools() / "t.PY";
  put_mode(py, "print('never run by a real python')\n", 0600);
  const std::string py_path = py.string();

  // No candidate: both named in the row's order, and the file left as it was.
  stand_ins({});
  expect_refused(run("t.PY"), "unavailable",
                 "no interpreter for .py is on the user's PATH (looked for python3, python); install one or start "
                 "the tool with a #! line naming the one to use",
                 "no python");
  EXPECT_EQ(mode_of(py), 0600u);

  fsys::path bin = stand_ins({"python3", "python"});
  auto both = run("t.PY", {"x"});
  ASSERT_EQ(both.exit_code, 0) << both.out;
  EXPECT_EQ(both.out["stdout"], lines({(bin / "python3").string(), py_path, "x"}));
  EXPECT_EQ(mode_of(py), 0700u);

  bin = stand_ins({"python"});
  auto second = run("t.PY");
  ASSERT_EQ(second.exit_code, 0) << second.out;
  EXPECT_EQ(second.out["stdout"], lines({(bin / "python").string(), py_path}));

  // The fixed arguments of a candidate go before the script's path.
  write_file(tools() / "t.ts", "console.log(1)\n");
  const std::string ts_path = (tools() / "t.ts").string();
  bin = stand_ins({"node"});
  auto node = run("t.ts", {"a"});
  EXPECT_EQ(node.out["stdout"], lines({(bin / "node").string(), "--experimental-strip-types", ts_path, "a"}));
  bin = stand_ins({"deno"});
  auto deno = run("t.ts");
  EXPECT_EQ(deno.out["stdout"], lines({(bin / "deno").string(), "run", "-A", ts_path}));
  write_file(tools() / "w.ps1", "Write-Output 1\n");
  bin = stand_ins({"powershell"});
  auto ps = run("w.ps1");
  EXPECT_EQ(ps.out["stdout"], lines({(bin / "powershell").string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                     (tools() / "w.ps1").string()}));

  // A "#!" line that names something runs the file itself, with no path argument; a blank one
  // falls back to the table.
  bin = stand_ins({"bash"});
  put_mode(tools() / "n.txt", "#!/bin/sh\nprintf '%s\\n' self \"$0\" \"$@\"\n", 0600);
  auto self = run("n.txt", {"y"});
  ASSERT_EQ(self.exit_code, 0) << self.out;
  EXPECT_EQ(self.out["stdout"], lines({"self", (tools() / "n.txt").string(), "y"}));
  EXPECT_EQ(mode_of(tools() / "n.txt"), 0700u);
  write_file(tools() / "m.txt", "printf nothing\n");
  expect_refused(run("m.txt"), "invalid_argument",
                 "no interpreter is known for .txt; start the tool with a #! line naming one", "txt without #!");
  write_file(tools() / "blank.sh", "#!   \t\r\necho\n");
  auto blank = run("blank.sh");
  EXPECT_EQ(blank.out["stdout"], lines({(bin / "bash").string(), (tools() / "blank.sh").string()}));

  // The extension is asked for before the "#!" line is looked at.
  put_mode(tools() / "noext", "#!/bin/sh\necho ran\n", 0700);
  expect_refused(run("noext"), "invalid_argument", "noext has no extension to pick an interpreter from", "no dot");
  write_file(tools() / "x.", "#!\necho\n");
  expect_refused(run("x."), "invalid_argument",
                 "no interpreter is known for .; start the tool with a #! line naming one", "trailing dot");
}

TEST_F(AuthoredToolRun, TheNameTheFileAndTheSwitchAreCheckedInThatOrder) {
  const std::vector<std::string> unplain = {"../x", "a/b", "a\\b", ".x", std::string(1, '\0'), "x..y"};
  for (const std::string& name : unplain) {
    expect_refused(run(name), "invalid_argument", name + " is not a plain tool file name", name);
  }
  // 65 two-byte characters: within the schema's 128 characters, refused by the byte rule first.
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += "\u00e9";
  expect_refused(run(wide + ".sh"), "invalid_args", "", "130 bytes");

  write_file(tools() / "ok.sh", "echo fine\n");
  ASSERT_EQ(invoke("authored_tool_set_execution_disabled", R"({"disabled":true})").exit_code, 0);
  // The file is looked up before the ledger.
  expect_refused(run("nope.sh"), "invalid_argument", "no authored tool named nope.sh (list them with tools.authored.list)",
                 "missing");
  expect_refused(run("ok.sh"), "execution_disabled",
                 "authored tool execution is switched off for this install; re-enable it to run tools", "switched off");

  // A ledger that cannot be parsed stops every run.
  for (const std::string text : {"", "null", "{\"approvals\": null}", "{\"approvals\": {"}) {
    write_file(ledger(), text);
    auto corrupt = run("ok.sh");
    expect_refused(corrupt, "io_error", "", "ledger " + text);
    EXPECT_TRUE(corrupt.out.value("message", "").starts_with("the approval ledger at " + ledger().string() +
                                                             " is unreadable ("))
        << corrupt.out;
  }

  // Approved or not, changed since or not: a tool runs while the switch is on.
  write_file(ledger(), json{{"approvals",
                             {{"ok.sh",
                               {{"contentSha256", std::string(64, '0')},
                                {"approvedAtUnix", 1},
                                {"description", "d"},
                                {"origin", "local"}}}}},
                            {"executionDisabled", false}}
                           .dump());
  auto changed = run("ok.sh");
  ASSERT_EQ(changed.exit_code, 0) << changed.out;
  EXPECT_EQ(changed.out["stdout"], "fine\n");
  write_file(tools() / "fresh.sh", "echo new\n");
  auto never = run("fresh.sh");
  ASSERT_EQ(never.exit_code, 0) << never.out;
  EXPECT_EQ(never.out["stdout"], "new\n");
}

// What the run executes and makes 0700 is the file in the tools folder itself: a link there (to a
// script elsewhere, or dangling), a folder or a FIFO is refused with nothing run or changed.
TEST_F(AuthoredToolRun, OnlyARegularFileInTheToolsFolderRunsAndIsMadeExecutable) {
  const fsys::path victim = home.path() / "victim";
  const fsys::path ran = home.path() / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + ran.string() + "'\n";
  put_mode(victim, script, 0640);
  fsys::create_directories(tools());
  fsys::create_symlink(victim, tools() / "x.sh");
  fsys::create_symlink(home.path() / "nowhere.sh", tools() / "dangling.sh");
  fsys::create_directory(tools() / "folder.sh");
  ASSERT_EQ(::mkfifo((tools() / "fifo.sh").c_str(), 0600), 0);
  for (const std::string name : {"x.sh", "dangling.sh", "folder.sh", "fifo.sh"}) {
    expect_refused(run(name), "invalid_argument", name + " is not a regular file in the tools folder", name);
  }
  EXPECT_EQ(read_file(victim), script);
  EXPECT_EQ(mode_of(victim), 0640u);
  EXPECT_TRUE(fsys::is_symlink(tools() / "x.sh"));
  EXPECT_FALSE(fsys::exists(ran));

  put_mode(tools() / "plain.sh", script, 0644);
  auto plain = run("plain.sh");
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  EXPECT_TRUE(fsys::exists(ran));
  EXPECT_EQ(mode_of(tools() / "plain.sh"), 0700u);
}

}  // namespace
}  // namespace orrivel
