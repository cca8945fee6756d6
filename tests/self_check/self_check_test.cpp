// The self-check as its readers meet it: the agent's tool through the governed path, the app
// command on temporary HOMEs seeded with the channel files, memory files and index states that
// choose its rows, and in process the parts the drivers cannot reach (a catalogue without a core
// tool, the summary rules, the executor on and off the pool, a changed pin, the log lines).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/input_backend.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/self_check.h"
#include "bridge/telegram_remote.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::self_check {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;
using testing::ScopedEnv;
using Row = std::pair<std::string, std::string>;

// The command runs as a child process and takes its settings from this process's environment, so a
// test steers it with ScopedEnv and with files under the temporary HOME. Output that does not
// parse is recorded as a failure and comes back as a null value.
Json invoke_report() {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "self_check_run", "{}"}, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? *parsed : Json();
}

// The result is a reference into the report, so the report must outlive it and must not be a
// temporary when the reference is kept.
const Json& check_of(const Json& report, std::string_view id) {
  for (const Json& c : report["checks"])
    if (c["id"] == id) return c;
  // The fallback is static so that the returned reference stays valid after the function ends.
  static const Json none;
  ADD_FAILURE() << "no check " << id;
  return none;
}

// Status and detail are copied out, so unlike check_of this can be given a temporary report.
Row row(const Json& report, std::string_view id) {
  const Json& c = check_of(report, id);
  return {c.value("status", ""), c.value("detail", "")};
}

// The three variables are unset for every test here, so that settings in the developer's own shell
// cannot choose the context mode, the rollout or the input backend. A test that needs one sets it
// in an inner scope.
class SelfCheckDriven : public testing::TempHomeTest {
 protected:
  ScopedEnv mode_{"ORRIVEL_CONTEXT_MODE", std::nullopt};
  ScopedEnv rollout_{"ORRIVEL_CONTEXT_ROLLOUT_PERCENT", std::nullopt};
  ScopedEnv backend_{"LUMIVANE_INPUT_BACKEND", std::nullopt};
};

TEST_F(SelfCheckDriven, TheAgentToolOnAFreshInstall) {
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "runtime.selfcheck", "{}"}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json out = Json::parse(r.out);
  // Whether the input device is writable depends on the host and moves one row between ok and
  // warn. The counts are then 9, 3 and 1 or 8, 4 and 1, which add up to 13 either way.
  const bool uinput = input_backend::uinput_device_writable();
  EXPECT_EQ(out["appVersion"], "0.2.76");
  EXPECT_EQ(out["status"], "fail");
  EXPECT_EQ(out["ok"], uinput ? 9 : 8);
  EXPECT_EQ(out["warn"], uinput ? 3 : 4);
  EXPECT_EQ(out["fail"], 1);
  // Failures are named before warnings, and within each group the labels keep the order of the
  // checks, so Synthetic input comes before Telegram when it is degraded.
  EXPECT_EQ(out["summary"], std::string("Not healthy: Model credentials. Also degraded: ") +
                                (uinput ? "" : "Synthetic input, ") + "Telegram, Slack, Personal memory.");
  std::vector<std::string> ids;
  for (const Json& c : out["checks"]) ids.push_back(c["id"]);
  // The order of the rows is part of the contract, so the ids are compared as a list and not as a
  // set.
  EXPECT_EQ(ids, (std::vector<std::string>{"state_dir", "device_identity", "credentials", "tool_registry",
                                           "command_execution", "policy_context", "evidence_store", "permissions",
                                           "input_injection", "input_backend", "telegram", "slack", "personal_memory"}));
  EXPECT_EQ(check_of(out, "credentials")["detail"], "Keychain read failed: wizard_load_credentials is unsupported on this platform");
  EXPECT_EQ(check_of(out, "tool_registry")["detail"],
            "96 tools registered, 93 callable by the agent, including file read/write/edit and command execution");
  EXPECT_TRUE(check_of(out, "policy_context")["detail"].get<std::string>().starts_with("Built in external-retrieval mode from "));
  EXPECT_EQ(check_of(out, "input_backend")["detail"], "injection backend active; reaches applications and global hotkeys");
  // The length alone pins the remedy, so any edit that adds or drops a byte of that text must
  // change this number too.
  EXPECT_EQ(check_of(out, "slack")["remedy"].get<std::string>().size(), 233u);
  if (!uinput) {
    EXPECT_EQ(check_of(out, "input_injection")["remedy"].get<std::string>().size(), 257u);
  }
  // A remedy is null exactly when the row is ok, so a reader can rely on every warning or failure
  // carrying one.
  for (const Json& c : out["checks"]) EXPECT_EQ(c["remedy"].is_null(), c["status"] == "ok") << c.dump();
  // The probe file must be gone, while the pins directory that the evidence check needed stays
  // behind.
  EXPECT_FALSE(fsys::exists(home.state_dir() / ".self-check-probe"));
  EXPECT_TRUE(fsys::is_directory(home.state_dir() / "runtime-backend-pins"));
}

// Each probe is made new: a link planted at its name is removed as a link, and the file it led
// to keeps its bytes and mode, as does a leftover probe's name once the check ends.
TEST_F(SelfCheckDriven, AProbeNameHoldingALinkWritesNothingThroughIt) {
  const fsys::path precious = home.path() / "precious";
  // The content and the unusual mode 0640 are both compared later. Writing through the link would
  // change the first, and setting a mode through it would change the second.
  testing::write_file(precious, "thesis");
  ::chmod(precious.c_str(), 0640);
  const fsys::path pins = home.state_dir() / "runtime-backend-pins";
  fsys::create_directories(pins);
  fsys::create_symlink(precious, home.state_dir() / ".self-check-probe");
  // The second probe name holds an ordinary leftover file, so both kinds of occupied name are met
  // in one run.
  testing::write_file(pins / ".self-check-probe", "leftover of a killed check");

  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "runtime.selfcheck", "{}"}, {}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(check_of(out, "state_dir")["status"], "ok") << check_of(out, "state_dir");
  EXPECT_EQ(check_of(out, "evidence_store")["status"], "ok") << check_of(out, "evidence_store");
  EXPECT_EQ(testing::read_file(precious), "thesis");
  struct stat st {};
  ASSERT_EQ(::stat(precious.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // symlink_status looks at the name itself. Plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(home.state_dir() / ".self-check-probe")));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(pins / ".self-check-probe")));
}

TEST_F(SelfCheckDriven, TheCommandWithoutIdentityHomeOrWritableState) {
  // The raw text is compared because parsing sorts the keys of an object and would lose the order
  // in which the command writes them.
  const std::string raw = testing::run_program({ORRIVEL_INVOKE_PATH, "self_check_run", "{}"}).out;
  EXPECT_TRUE(raw.starts_with(R"({"appVersion":"0.2.76","status":"fail","ok":)")) << raw;
  const Json fresh = invoke_report();
  EXPECT_EQ(row(fresh, "device_identity").first, "fail");
  EXPECT_TRUE(row(fresh, "device_identity").second.starts_with("Unavailable: ")) << row(fresh, "device_identity").second;
  // The dispatcher run above had one failure in all and its identity row was ok. The plain command
  // finds no identity on a fresh HOME, which adds the second failure.
  EXPECT_EQ(fresh["fail"], 2);
  EXPECT_EQ(fresh["ok"].get<int>() + fresh["warn"].get<int>() + fresh["fail"].get<int>(), 13);

  {
    ScopedEnv no_home("HOME", std::nullopt);
    // Both variables are removed because either one could name the home directory.
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    const Json r = invoke_report();
    EXPECT_EQ(row(r, "state_dir"), Row("fail", "HOME / USERPROFILE is not set, so there is nowhere to store state"));
    EXPECT_EQ(row(r, "evidence_store"), Row("fail", "No home directory, so evidence cannot be persisted"));
    EXPECT_EQ(row(r, "personal_memory"), Row("warn", "No home directory"));
    // Without a home the telegram row reads as if no bot were set up, whereas the state and
    // evidence rows fail.
    EXPECT_EQ(row(r, "telegram").second, "No bot connected");
  }

  // Permission bits do not stop root, so the unwritable case means something only for an ordinary
  // user.
  if (::geteuid() != 0) {
    fsys::create_directories(home.state_dir());
    // An existing pins directory would keep its own writable mode. With it removed, the evidence
    // check has to create it inside the read-only state directory and fails there.
    fsys::remove_all(home.state_dir() / "runtime-backend-pins");
    ::chmod(home.state_dir().c_str(), 0500);
    // The mode is put back before the assertions, so the temporary HOME can be cleaned up whatever
    // they find.
    const Json r = invoke_report();
    ::chmod(home.state_dir().c_str(), 0700);
    EXPECT_EQ(row(r, "state_dir"), Row("fail", "Not writable: Permission denied"));
    EXPECT_EQ(row(r, "evidence_store"), Row("fail", "Not writable: Permission denied"));
  }
}

TEST_F(SelfCheckDriven, ChannelAndMemoryFilesChooseTheirRows) {
  using telegram_remote::TelegramConfig;
  const fsys::path tg = home.state_dir() / "telegram" / "config.json";
  const fsys::path slack = home.state_dir() / "slack" / "config.json";
  const fsys::path openclaw = home.state_dir() / "agent-runtime" / "openclaw.json";
  // Each configuration extends an earlier one: connected, then paired, then enabled, then with a
  // competing reader. The stopped one starts from paired, so its poller is off and it also carries
  // a reason.
  TelegramConfig bot;
  bot.botUsername = "lumi_bot";
  TelegramConfig paired = bot;
  paired.ownerChatId = 42;
  paired.ownerUserId = 42;
  paired.bindingGeneration = "g";
  TelegramConfig enabled = paired;
  enabled.enabled = true;
  TelegramConfig competing = enabled;
  competing.competingReaderDetectedAt = 5;
  TelegramConfig stopped = paired;
  stopped.disabledReason = "token rejected";
  // No telegram value or an empty string means that the file is not written at all, which differs
  // from a file holding an empty object or text that is not JSON.
  const struct {
    std::optional<TelegramConfig> telegram;
    std::string legacy;
    std::string slack;
    std::string tg_detail, slack_detail;
  } cases[] = {
      {std::nullopt, R"({"channels":{"telegram":{"botToken":" 123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh "}}})", "{}",
       "Not connected natively, but a pre-cutover bot token is on disk", "No workspace connected"},
      {std::nullopt, R"({"channels":{"telegram":{"botToken":"not-a-token"}}})", R"({"teamId":"T1","enabled":false,"createdAt":1,"updatedAt":1})", "No bot connected",
       "A workspace is connected but no owner channel is paired yet"},
      {bot, "", R"({"teamId":"T1","ownerChannelId":"D1","enabled":true,"createdAt":1,"updatedAt":1})",
       "A bot is connected but no owner chat is paired yet", "Connected and paired"},
      {enabled, "", R"({"teamId":"T1","ownerChannelId":"D1","enabled":false,"createdAt":1,"updatedAt":1})", "Connected and paired",
       "Connected and paired, but the poller is switched off"},
      {competing, "", R"({"teamId":"T1","ownerChannelId":"D1","enabled":false,"disabledReason":"revoked","createdAt":1,"updatedAt":1})",
       "Connected and paired, but another process is reading the same bot. Messages will be answered inconsistently "
       "until it stops.",
       "Connected and paired, but the poller switched itself off. revoked"},
      {paired, "", "not json", "Connected and paired, but the poller is switched off", "No workspace connected"},
      {stopped, "", "", "Connected and paired, but the poller switched itself off. token rejected", "No workspace connected"},
      // A record the bridge refuses (no time stamps) is no workspace, whatever it names.
      {stopped, "", R"({"teamId":"T1","ownerChannelId":"D1","enabled":true})",
       "Connected and paired, but the poller switched itself off. token rejected", "No workspace connected"},
  };
  for (const auto& c : cases) {
    // All three files are removed first, so a case that leaves one out does not read the one
    // written by the case before it.
    fsys::remove(tg);
    fsys::remove(openclaw);
    fsys::remove(slack);
    if (c.telegram) testing::write_file(tg, telegram_remote::serialize_telegram_config(*c.telegram));
    if (!c.legacy.empty()) testing::write_file(openclaw, c.legacy);
    if (!c.slack.empty()) testing::write_file(slack, c.slack);
    const Json r = invoke_report();
    EXPECT_EQ(row(r, "telegram").second, c.tg_detail);
    EXPECT_EQ(row(r, "slack").second, c.slack_detail);
    // Only the bare connected text is ok. Every other telegram state in the table, including no
    // bot at all, is a warning and never a failure.
    EXPECT_EQ(row(r, "telegram").first, c.tg_detail == "Connected and paired" ? "ok" : "warn");
  }
  // The files of the last case are still in place, so this reads the remedy for a poller that
  // switched itself off with a reason.
  const Json last = invoke_report();
  EXPECT_TRUE(check_of(last, "telegram")["remedy"].get<std::string>().starts_with("Fix the cause above."));

  for (const char* name : {"profile.md", "anima.md", "self.md", "other.md"})
    testing::write_file(home.state_dir() / "memory" / name, "x");
  // A directory, a link to a real memory file and a dangling link all have names ending in .md.
  // The expected count of 4 covers just the regular files written above, so none of these three is
  // counted.
  fsys::create_directories(home.state_dir() / "memory" / "notes.md");
  fsys::create_symlink(home.state_dir() / "memory" / "profile.md", home.state_dir() / "memory" / "shadow.md");
  fsys::create_symlink(home.state_dir() / "memory" / "gone.md", home.state_dir() / "memory" / "persona.md");
  EXPECT_EQ(row(invoke_report(), "personal_memory"),
            Row("ok", "4 memory file(s) feeding the learning digest"));
}

TEST_F(SelfCheckDriven, ContextModesAndTheInputBackend) {
  // These 4096 bytes have no database header, so opening the index fails the same way in both
  // modes. Shadow mode reports that as a warning, and the default mode as a failure.
  testing::write_file(home.state_dir() / "instructions.sqlite3", std::string(4096, 'j'));
  {
    ScopedEnv shadow("ORRIVEL_CONTEXT_MODE", "shadow");
    ScopedEnv hid("LUMIVANE_INPUT_BACKEND", "hid");
    const Json r = invoke_report();
    EXPECT_EQ(row(r, "policy_context"),
              Row(
                  "warn", "Failed in shadow mode, which tolerates it and proceeds: instruction index database failed: "
                          "file is not a database"));
    const auto backend = row(r, "input_backend");
    // The name of the backend and the reason for falling back are left out of the comparison, and
    // only the fixed wording around them is checked.
    EXPECT_TRUE(backend.first == "warn" && backend.second.starts_with("Asked for ") &&
                backend.second.find(" but fell back to injection: ") != std::string::npos)
        << backend.second;
  }
  // The inner scope has ended, so both variables are unset again and the default mode applies.
  const Json r = invoke_report();
  EXPECT_EQ(row(r, "policy_context"),
            Row(
                "fail", "Cannot build in external-retrieval mode: instruction index database failed: file is not a database"));
}

// ---- In process ----

TEST(SelfCheckParts, ACatalogueWithoutACoreTool) {
  // The catalogue is copied because the test edits and removes entries, and the shared one must
  // stay as it is for other tests.
  std::vector<tools::ToolDefinition> catalogue(tools::local_tool_catalogue().begin(), tools::local_tool_catalogue().end());
  // files.edit made material, which exact-action approval may not run: listed but not callable.
  for (tools::ToolDefinition& t : catalogue)
    if (t.name == "files.edit") t.governance_class = tools::GovernanceClass::material;
  const SelfCheck check = check_tool_registry(catalogue);
  EXPECT_EQ(check.status, SelfCheckStatus::fail);
  EXPECT_EQ(check.detail, "96 tools registered but these are missing: files.edit");
  // Removing two tools leaves 96 - 2 = 94. Three names are reported because files.edit is still
  // registered but not callable, and they follow the check's own order.
  std::erase_if(catalogue, [](const tools::ToolDefinition& t) { return t.name == "files.read" || t.name == "shell.run"; });
  EXPECT_EQ(check_tool_registry(catalogue).detail, "94 tools registered but these are missing: files.read, files.edit, shell.run");
  const SelfCheck none = check_tool_registry({});
  EXPECT_EQ(none.detail, "No tools are registered, so the agent can only talk");
}

// The worst status decides the report: a single failure outweighs any warnings, and warnings
// outweigh ok. The all-passed wording appears only when every check is ok.
TEST(SelfCheckParts, TheSummaryRules) {
  const auto ok = [](std::string_view label) { return self_check_ok("a", label, "d"); };
  const auto warn = [](std::string_view label) { return self_check_warn("a", label, "d", "r"); };
  const auto bad = [](std::string_view label) { return self_check_fail("a", label, "d", "r"); };
  const struct {
    std::vector<SelfCheck> checks;
    std::string summary;
    SelfCheckStatus status;
  } cases[] = {
      {{ok("A"), ok("B")}, "All 2 checks passed.", SelfCheckStatus::ok},
      {{warn("A"), ok("B"), warn("C")}, "Degraded: A, C.", SelfCheckStatus::warn},
      {{bad("A"), warn("B"), bad("C")}, "Not healthy: A, C. Also degraded: B.", SelfCheckStatus::fail},
      {{ok("A"), bad("B")}, "Not healthy: B.", SelfCheckStatus::fail},
  };
  for (const auto& c : cases) {
    const SelfCheckReport report = self_check_report_of(c.checks);
    EXPECT_EQ(report.summary, c.summary);
    EXPECT_EQ(report.status, c.status);
    // The three counts must add up to the number of checks, so no check is dropped or counted
    // twice.
    EXPECT_EQ(report.ok + report.warn + report.fail, c.checks.size());
  }
  // The log lists the rows in check order, so the warning comes before the failure although the
  // summary names failures first. The ok row gets no line.
  const SelfCheckReport report = self_check_report_of({warn("Slack"), ok("X"), bad("Model credentials")});
  EXPECT_EQ(self_check_log_text(report),
            "[self-check] fail — Not healthy: Model credentials. Also degraded: Slack.\n"
            "[self-check]   warn Slack: d\n"
            "[self-check]   fail Model credentials: d\n");
}

// The pin is taken on a private copy of a small program, so a test can change the pinned file
// without touching a real one.
class SelfCheckExecutor : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    exe_ = home.path() / ".host-copy";
    fsys::copy_file("/bin/true", exe_);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe_));
    ASSERT_TRUE(made) << made.error().message;
    pin_ = *made;
  }
  fsys::path exe_;
  std::optional<local_tool_host::HostPin> pin_;
};

TEST_F(SelfCheckExecutor, OnAndOffThePoolThenAChangedPin) {
  auto off = exec_self_check(*pin_);
  ASSERT_TRUE(off) << off.error().message;
  std::promise<Result<nlohmann::json>> sent;
  auto received = sent.get_future();
  // The lambda holds references to locals of this test, which is sound because the test waits on
  // the future before any of them goes out of scope.
  runtime::default_pool().post([&] { sent.set_value(exec_self_check(*pin_)); });
  auto on = received.get();
  ASSERT_TRUE(on) << on.error().message;
  // A run on a pool thread and one on the test's own thread must give the same full report of 13
  // rows.
  for (const auto* value : {&*off, &*on}) {
    EXPECT_EQ((*value)["checks"].size(), 13u);
    EXPECT_EQ((*value)["ok"].get<int>() + (*value)["warn"].get<int>() + (*value)["fail"].get<int>(), 13);
  }
  EXPECT_EQ((*off)["summary"], (*on)["summary"]);

  // The state directory is removed so that its return would show that a check had run. The pin
  // must be compared before any check writes.
  fsys::remove_all(home.state_dir());
  // Appending a few bytes changes the content of the pinned file while its path stays the same.
  std::ofstream(exe_, std::ios::app) << "changed";
  auto refused = exec_self_check(*pin_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "host_integrity_failed");
  EXPECT_FALSE(fsys::exists(home.state_dir())) << "no check ran";
}

TEST_F(SelfCheckExecutor, AThreadThatCannotStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "the process limit does not bind root";
  // In a child of its own: with no room for one more thread, the "self-check" thread cannot start.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is lowered only in the child, so the test process can still start threads. The child
  // reports through its exit code, because a failed expectation there would not reach the parent.
  if (child == 0) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NPROC, &none);
    auto r = exec_self_check(*pin_);
    // The error is matched by its prefix, since the text after it comes from the system.
    const bool as_expected = !r && r.error().kind == "selfcheck_failed" &&
                             r.error().message.starts_with("spawn temporary runtime for self-check: ");
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A normal exit is required as well as code 0, so a child killed by a signal fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orrivel::self_check
