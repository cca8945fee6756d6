/*
 * Checks the wizard commands on a platform without a credential store, through two routes. Store,
 * permission and argument cases start the invoke driver as a separate process and compare its exit
 * code and JSON answer. The overlay cases call a local command registry in this process, with a
 * recording shell installed through a global pointer, so that the window calls can be read back.
 * The remaining tests call the error formatter and the credential loader directly.
 */
#include "bridge/wizard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/commands.h"
#include "lib/core/shell.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

struct Invoked {
  int exit_code;
  std::string out;
};

// Strips each trailing line feed, so expected answers can be written without one. An empty output
// stays empty.
Invoked invoke(const std::string& name, const std::string& args) {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, name, args});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return {r.exit_code, r.out};
}

// Inserts the name into the JSON without escaping, so it suits plain command names only.
std::string unsupported(const std::string& op) {
  return R"({"kind":"platform_unsupported","message":")" + op + R"( is unsupported on this platform"})";
}

TEST(WizardCommands, StoreAndPermissionCommandsAnswerUnsupported) {
  testing::TempHome home;
  // The operation named in the answer can differ from the command called: wizard_status reports
  // wizard_load_credentials. Saving accepts its fields by name, with unknown ones ignored, or as
  // an array in order. An empty pane also gets past the argument check.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  } cases[] = {
      // The status and every credential load name the load operation, whoever asks.
      {"wizard_status", "{}", unsupported("wizard_load_credentials")},
      {"wizard_load_credentials", "{}", unsupported("wizard_load_credentials")},
      {"wizard_save_credentials", R"({"args":{"tenant_id":"t-1","bearer_token":"tok","extra":1}})",
       unsupported("wizard_save_credentials")},
      {"wizard_save_credentials", R"({"args":["t-1","tok"]})", unsupported("wizard_save_credentials")},
      {"wizard_clear_credentials", "{}", unsupported("wizard_clear_credentials")},
      {"wizard_check_permissions", "{}", unsupported("wizard_check_permissions")},
      {"wizard_request_microphone", "{}", unsupported("wizard_request_microphone")},
      {"wizard_open_system_settings", R"({"pane":"accessibility"})", unsupported("wizard_open_system_settings")},
      {"wizard_open_system_settings", R"({"pane":""})", unsupported("wizard_open_system_settings")},
  };
  // Each pass starts a new driver process, so no state in memory carries over from one command to
  // the next; only the temporary HOME is shared.
  for (const Case& c : cases) {
    Invoked r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.command << " " << c.args;
    EXPECT_EQ(r.out, c.answer) << c.command << " " << c.args;
  }
  // Nothing is stored: a save leaves no file behind and a later load still fails.
  EXPECT_FALSE(std::filesystem::exists(home.state_dir()));
}

TEST(WizardCommands, ArgumentChecksRunBeforeTheStore) {
  testing::TempHome home;
  // Detail is a fragment that the message must contain, not its full text.
  struct Case {
    std::string command;
    std::string args;
    std::string detail;
  } cases[] = {
      {"wizard_save_credentials", R"({"args":{"tenant_id":"t-1"}})", "missing field `bearer_token`"},
      {"wizard_save_credentials", R"({"args":{"bearer_token":"tok"}})", "missing field `tenant_id`"},
      {"wizard_save_credentials", R"({"args":{"tenant_id":"t-1","bearer_token":7}})", "invalid type: integer `7`"},
      {"wizard_open_system_settings", "{}", "pane"},
      {"wizard_open_system_settings", R"({"pane":3})", "invalid type: integer `3`"},
  };
  for (const Case& c : cases) {
    Invoked r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    auto answer = nlohmann::json::parse(r.out);
    // The same two commands answer platform_unsupported when their arguments are well formed, so
    // this kind shows that decoding came first.
    EXPECT_EQ(answer["kind"], "invalid_args") << r.out;
    EXPECT_NE(answer["message"].get<std::string>().find(c.detail), std::string::npos) << r.out;
  }
}

TEST(WizardErrorText, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(fmt_wizard_error(wizard_platform_unsupported("wizard_load_credentials")),
            R"(WizardError { kind: "platform_unsupported", message: "wizard_load_credentials is unsupported on this platform" })");
  // Raw strings hold the text as it really is: the quote in k"q gains one backslash, and the
  // single backslash in a\b is doubled.
  EXPECT_EQ(fmt_wizard_error({"k\"q", R"(a\b "c")"}), R"(WizardError { kind: "k\"q", message: "a\\b \"c\"" })");
  EXPECT_EQ(fmt_wizard_error({"", ""}), R"(WizardError { kind: "", message: "" })");
}

TEST(WizardErrorText, CallersOfTheLoadGetTheAuthWrapping) {
  // An empty source makes the function fall back to the platform's own load, which fails here.
  auto credential = load_credential_for_request({});
  ASSERT_FALSE(credential);
  // The original kind survives only inside the message, in the formatted form tested above; the
  // outer kind is "auth".
  EXPECT_EQ(credential.error(),
            (ErrorRecord{"auth", "credential lookup failed: WizardError { kind: \"platform_unsupported\", message: "
                                 "\"wizard_load_credentials is unsupported on this platform\" }"}));
  // A source that yields a credential hands it over untouched.
  auto given = load_credential_for_request([] { return TenantCredential{"t-9", "tok"}; });
  ASSERT_TRUE(given);
  EXPECT_EQ(given->tenant_id, "t-9");
  EXPECT_EQ(given->bearer_token, "tok");
}

TEST(WizardSummonOverlay, AMissingOverlayLeavesTheWizardOpen) {
  // Reports just the overlay as missing and inherits the recording of the other calls.
  struct NoOverlay : shell::RecordingShell {
    bool window_exists(std::string_view label) const override { return label != "overlay"; }
  } recorder;
  // The shell is a global pointer to an object on this stack frame, so it has to be cleared before
  // the test returns.
  shell::set_app(&recorder);
  commands::CommandRegistry registry;
  register_wizard_commands(registry);
  auto answer = registry.invoke("wizard_summon_overlay", nlohmann::json::object(), "wizard");
  // Cleared ahead of the assertions, because a failing ASSERT returns at once and would leave the
  // pointer dangling for later tests.
  shell::set_app(nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, "overlay_window_missing");
  // The existence check must precede both window calls. Closing the wizard first would leave the
  // user with no window at all.
  EXPECT_TRUE(recorder.calls().empty());
}

TEST(WizardSummonOverlay, ShowsTheOverlayThenClosesTheWizard) {
  shell::RecordingShell recorder;
  shell::set_app(&recorder);
  commands::CommandRegistry registry;
  register_wizard_commands(registry);
  auto answer = registry.invoke("wizard_summon_overlay", nlohmann::json::object(), "wizard");
  shell::set_app(nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  // The order matters as well as the set: the overlay is up before the wizard goes away.
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"show_overlay_window", "close_wizard_window"}));

  // Through the driver too, where no desktop is installed.
  Invoked r = invoke("wizard_summon_overlay", "{}");
  // Without a desktop the command still succeeds and answers null, unlike the in-process case
  // where a shell reports the overlay missing.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "null");
}

}  // namespace
}  // namespace orrivel
