// Desktop input through the `dispatch` driver on a private X server: the preflight refuses a
// protected foreground surface at admission, and lets an ordinary one through to the executor;
// where a seat manager runs, only for the login session in front of its seat.
#include <algorithm>

#include "bridge/desktop_surface_policy.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/proc_cmdline.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/surface_desktop.h"

namespace orrivel::desktop_surface_policy {
namespace {

struct Answer {
  int exit_code;
  nlohmann::json out;
};


Answer dispatch(const std::string& tool, const std::string& args, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{ORRIVEL_DISPATCH_PATH};
  if (std::ranges::find(options, "--seats-dir") == options.end())
    argv.insert(argv.end(), {"--seats-dir", testing::no_seat_manager()});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {tool, args});
  auto r = testing::run_program(argv, {}, std::chrono::seconds(60));
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : nlohmann::json()};
}

// outcome/errorKind of each record of the newest call in the ledger, in order.
std::vector<std::string> last_call_records(const std::filesystem::path& ledger) {
  auto db = local_tool_ledger::open_ledger_connection(ledger);
  EXPECT_TRUE(db);
  std::vector<nlohmann::json> all;
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid");
  while (*stmt->step()) all.push_back(*json::parse_strict(stmt->column_text(0)));
  std::vector<std::string> out;
  if (all.empty()) return out;
  const auto sequence = all.back()["sequence"];
  for (const auto& r : all) {
    if (r["sequence"] != sequence) continue;
    out.push_back(r["outcome"].get<std::string>() + "/" +
                  (r.contains("errorKind") && r["errorKind"].is_string() ? r["errorKind"].get<std::string>() : "-"));
  }
  return out;
}

class DesktopDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  std::filesystem::path ledger() const { return home.state_dir() / "local-tool-broker" / "v1" / "ledger.sqlite3"; }
  // A call whose input goes to the device stand-in, which logs to `log`.
  Answer logged(const std::string& tool, const std::string& args, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--uinput-log", log.string()});
    return dispatch(tool, args, options);
  }
  testing::SurfaceDesktop desktop;
  const std::filesystem::path log = home.path() / "uinput.log";
};

TEST_F(DesktopDispatch, AProtectedForegroundIsRefusedAtAdmission) {
  const std::string prefix = "real-host desktop control is blocked while the active surface is ";
  struct Case {
    std::string program, title, reason;
  };
  const std::vector<Case> cases = {
      {"gnome-terminal-server", "Home", "a terminal, shell, or scripting host"},
      {"KeePassXC", "Vault", "a password, keychain, or credential manager"},
      {"chase/viewer", "Statements", "a financial, payment, or banking application"},
      {"firefox", "Sign in - Accounts", "a password, keychain, credential, or authentication window"},
      {"xterm", "Enter password", "a terminal, shell, or scripting host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto window = desktop.open(c.program, c.title);
    desktop.activate(window->id());
    auto answer = dispatch("cursor.move", R"({"x":10,"y":20})");
    EXPECT_EQ(answer.exit_code, 1);
    EXPECT_EQ(answer.out, (nlohmann::json{{"kind", "surface_blocked"}, {"message", prefix + c.reason}}));
    EXPECT_EQ(last_call_records(ledger()), (std::vector<std::string>{"attempted/-", "rejected/surface_blocked"}));
  }

  auto tracker = desktop.open("purchase-tracker", "Orders");
  desktop.activate(tracker->id());
  auto answer = dispatch("cursor.move", R"({"x":10,"y":20})");
  // Admitted, it reaches the device, which no test machine has.
  EXPECT_EQ(answer.out, (nlohmann::json{{"kind", "uinput"},
                                        {"message", "open /dev/uinput: No such file or directory (os error 2)"}}));
  EXPECT_EQ(last_call_records(ledger()),
            (std::vector<std::string>{"attempted/-", "intent_persisted/-", "failed/uinput"}));
}

// Linux prompts and terminals, and terminals that run inside an interpreter: typing and clicking
// are both refused, and nothing reaches the device.
TEST_F(DesktopDispatch, LinuxPromptsTerminalsAndInterpretedTerminalsAreRefused) {
  const std::string prefix = "real-host desktop control is blocked while the active surface is ";
  const std::string credential = prefix + "a password, keychain, or credential manager";
  const std::string elevation = prefix + "an operating-system elevation prompt";
  const std::string terminal = prefix + "a terminal, shell, or scripting host";
  const std::string credential_window = prefix + "a password, keychain, credential, or authentication window";
  struct Case {
    std::string program, title;
    std::vector<std::string> words;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {"pinentry-gnome3", "Passphrase", {}, "surface_blocked", credential},
      {"gcr-prompter", "Unlock Login Keyring", {}, "surface_blocked", credential},
      {"polkit-gnome-authentication-agent-1", "Authenticate", {}, "surface_blocked", elevation},
      {"lxqt-sudo", "Run as administrator", {}, "surface_blocked", elevation},
      {"ssh-askpass", "OpenSSH", {}, "surface_blocked", credential},
      {"lxterminal", "Home", {}, "surface_blocked", terminal},
      {"qterminal", "Home", {}, "surface_blocked", terminal},
      {"urxvt", "Home", {}, "surface_blocked", terminal},
      {"kgx", "Home", {}, "surface_blocked", terminal},
      {"foot", "Home", {}, "surface_blocked", terminal},
      {"notes-app", "Enter passphrase", {}, "surface_blocked", credential_window},
      {"notes-app", "Authenticate", {}, "surface_blocked", credential_window},
      {"notes-app", "Unlock Login Keyring", {}, "surface_blocked", credential_window},
      {"python3", "Home", {"terminator"}, "surface_blocked", terminal},
      {"python3", "Home", {"-m", "guake.main"}, "surface_blocked", terminal},
      {"python3", "Home", {"-c", "import os"}, "surface_probe_unavailable",
       "the active X11 process runs an interpreter whose program cannot be identified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.title + (c.words.empty() ? "" : " " + c.words.front()));
    auto window = desktop.open(c.program, c.title, c.words);
    desktop.activate(window->id());
    for (auto [tool, args] : {std::pair{"keyboard.type", R"({"text":"hunter2"})"},
                              std::pair{"cursor.click", R"({"button":"left"})"}}) {
      auto answer = logged(tool, args);
      EXPECT_EQ(answer.out, (nlohmann::json{{"kind", c.kind}, {"message", c.message}})) << tool;
    }
    EXPECT_TRUE(!std::filesystem::exists(log) || testing::read_file(log).empty()) << testing::read_file(log);
  }

  // An interpreter running an ordinary program is that program.
  auto notes = desktop.open("python3", "Home", {"notes"});
  desktop.activate(notes->id());
  EXPECT_EQ(logged("keyboard.type", R"({"text":"hunter2"})").out, (nlohmann::json{{"typedChars", 7}}));
}

// What a process shows of itself may not say what it runs: one that set its title (its
// arguments blanked), an empty program word, or a command line longer than the probe reads, cut
// inside the word the program would be taken from.
TEST_F(DesktopDispatch, ARewrittenOrCutCommandLineNamesNoProgram) {
  const std::string argv0 = (desktop.apps_dir() / "python3").string();
  // One option long enough that the read stops `kept` bytes after its NUL.
  auto options_keeping = [&](std::size_t kept) {
    return "-" + std::string(proc::kCmdlineReadLimit - (argv0.size() + 1) - 1 - 1 - kept, 's');
  };
  const std::string unidentifiable = "the active X11 process runs an interpreter whose program cannot be identified";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    nlohmann::json typed;
  };
  const nlohmann::json refused = {{"kind", "surface_probe_unavailable"}, {"message", unidentifiable}};
  const std::vector<Case> cases = {
      {"retitled", {"--proctitle", "terminator"}, refused},
      {"an empty program", {"", "terminator"}, refused},
      {"an empty module", {"-m", "", "terminator"}, refused},
      {"cut inside the program", {options_keeping(5), "terminator"}, refused},
      {"cut inside the module", {"-m", std::string(proc::kCmdlineReadLimit, 't')}, refused},
      // Cut inside the title after the program: the program itself was read whole.
      {"cut after the program", {options_keeping(8), "notes"}, {{"typedChars", 2}}},
      {"an ordinary program", {"notes"}, {{"typedChars", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = desktop.open("python3", "Home", c.words);
    desktop.activate(window->id());
    EXPECT_EQ(logged("keyboard.type", R"({"text":"ls"})").out, c.typed);
    if (c.typed != refused) {
      std::filesystem::remove(log);
      continue;
    }
    EXPECT_EQ(logged("cursor.click", R"({"button":"left"})").out, refused);
    EXPECT_TRUE(!std::filesystem::exists(log) || testing::read_file(log).empty()) << testing::read_file(log);
  }
}

// Where a seat manager keeps a seat, the login session is read before any input, and one that is
// not in front of its seat gets none; where it keeps none, loginctl is not asked.
TEST_F(DesktopDispatch, TheLoginSessionIsReadOnlyWhereASeatManagerRuns) {
  auto notes = desktop.open("notes-app", "Draft");
  desktop.activate(notes->id());
  const auto seats = home.path() / "logind-seats";
  testing::write_file(seats / "seat0", "");
  testing::FakeProgram loginctl("loginctl", {.stdout_text = "Active=no\nLockedHint=no\nSeat=seat0\nDisplay=\n"});
  const std::vector<std::string> stand_in = {"--loginctl", loginctl.path().string()};

  auto with_seat = stand_in;
  with_seat.insert(with_seat.end(), {"--seats-dir", seats.string()});
  auto answer = logged("keyboard.type", R"({"text":"ls"})", with_seat);
  EXPECT_EQ(answer.exit_code, 1);
  EXPECT_EQ(answer.out, (nlohmann::json{{"kind", "surface_blocked"},
                                        {"message", "real-host desktop control is blocked while this login session is "
                                                    "not the one in front of its seat"}}));
  EXPECT_TRUE(!std::filesystem::exists(log) || testing::read_file(log).empty()) << testing::read_file(log);
  EXPECT_GE(loginctl.call_count(), 1u);

  const std::size_t asked = loginctl.call_count();
  EXPECT_EQ(logged("keyboard.type", R"({"text":"ls"})", stand_in).out, (nlohmann::json{{"typedChars", 2}}));
  EXPECT_EQ(loginctl.call_count(), asked);
}

TEST_F(DesktopDispatch, NoForegroundFactsNoInput) {
  // Nothing is active on the new server.
  auto answer = dispatch("keyboard.press", R"({"key":"a"})");
  EXPECT_EQ(answer.out["kind"], "surface_probe_unavailable") << answer.out;
  EXPECT_EQ(last_call_records(ledger()),
            (std::vector<std::string>{"attempted/-", "rejected/surface_probe_unavailable"}));
  // A Wayland session refuses before anything is asked of X.
  auto window = desktop.open("notes-app", "Draft");
  desktop.activate(window->id());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  answer = dispatch("cursor.click", R"({"button":"left"})");
  EXPECT_EQ(answer.out["kind"], "surface_probe_unavailable");
  EXPECT_TRUE(answer.out["message"].get<std::string>().starts_with("active-window detection is unavailable on Wayland"))
      << answer.out;
}

}  // namespace
}  // namespace orrivel::desktop_surface_policy
