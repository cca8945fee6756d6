// The Microsoft status, disconnect and application-id commands as the Settings page meets them:
// through `invoke`, on a fresh HOME with the secret-tool stand-in.
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "support/temp_home.h"

namespace orrivel::microsoft_graph {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr std::string_view kCommandGuid = "89abcdef-0123-4567-89ab-cdef01234567";

// An exit_code of -1 means no run was recorded. The answer is an ordered_json so that dump() gives
// the keys back in the order the command printed them.
struct Invoked {
  int exit_code = -1;
  nlohmann::ordered_json answer;
};

class MicrosoftCommands : public testing::TempHomeTest {
 protected:
  // Without args the argument vector ends at the command name, which is not the same as passing an
  // empty record. Output that fails the strict parse records a failure and yields a null answer,
  // so the caller's comparison still runs without dereferencing a missing value.
  Invoked invoke(std::string_view name, std::optional<std::string> args = std::nullopt) {
    std::vector<std::string> argv = {ORRIVEL_INVOKE_PATH, std::string(name)};
    if (args) argv.push_back(*args);
    const testing::ProgramResult run = testing::run_program(argv, {}, 60s);
    auto parsed = json::parse_strict_ordered(run.out);
    EXPECT_TRUE(parsed) << run.out << run.err;
    return {run.exit_code, parsed ? *parsed : nlohmann::ordered_json()};
  }
  std::filesystem::path dir() const { return home.state_dir() / "microsoft"; }

  // The environment outranks the saved file, so a client id set in the developer's shell would
  // change the expected answers.
  ScopedEnv no_env{std::string(kClientIdEnv), std::nullopt};
  testing::FakeSecretTool keyring;
};

// The second field is derived as the negation of the first, so an expectation cannot hold two
// flags that contradict each other.
nlohmann::ordered_json client_id_answer(bool configured, std::string source, std::string preview) {
  return client_id_status_json({configured, !configured, std::move(source), std::move(preview)});
}

nlohmann::ordered_json error_answer(std::string kind, std::string message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = std::move(kind);
  out["message"] = std::move(message);
  return out;
}

TEST_F(MicrosoftCommands, ApplicationIdIsSavedClearedAndShownFromItsSource) {
  const std::string guid(kCommandGuid);
  // The preview is the first eight characters and an ellipsis, here 89abcdef followed by the
  // single character U+2026.
  const std::string preview = guid.substr(0, 8) + "\u2026";
  const std::string bundled(bundled_microsoft_client_id());
  // Computed from the bundled id rather than written out, so the test holds whether or not that id
  // is a GUID; if it is not, the expected answer says not configured but still names the bundled
  // source.
  const nlohmann::ordered_json next_source =
      client_id_answer(is_guid(bundled), "bundled", std::string(bundled.substr(0, 8)) + "\u2026");
  const std::string guid_error =
      "expected a GUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (your Azure App Registration's "
      "Application (client) ID).";

  // Nothing saved yet: clearing answers the next source.
  EXPECT_EQ(invoke("microsoft_clear_client_id").answer, next_source);

  // Inside the raw string \n stays a backslash and an n, which the JSON parser turns into a
  // newline after the GUID. The file is later found to hold the bare GUID, so the blank was
  // trimmed before the check and the save.
  Invoked saved = invoke("microsoft_set_client_id", R"({"args":{"client_id":")" + guid + R"(\n"}})");
  EXPECT_EQ(saved.exit_code, 0);
  EXPECT_EQ(saved.answer, client_id_answer(true, "file", preview));
  EXPECT_EQ(invoke("microsoft_client_id_status").answer, saved.answer);
  // The bytes are kept so that each refusal below can be shown to leave the saved file exactly as
  // it was.
  const std::string file_before = testing::read_file(dir() / "client-id.json");
  EXPECT_EQ(json::parse_strict(file_before).value()["clientId"], guid);

  struct Refused {
    std::string args;
    nlohmann::ordered_json answer;
  };
  // The first value has 35 characters, one short of a GUID. The second is nothing but a blank and
  // a tab, so it is empty after trimming and gets its own message instead of the GUID one.
  const std::vector<Refused> refusals = {
      {R"({"args":{"client_id":")" + guid.substr(0, 35) + R"("}})", error_answer("invalid", guid_error)},
      {R"({"args":{"client_id":" \t"}})", error_answer("invalid", "client_id is empty")},
  };
  for (const Refused& refused : refusals) {
    const Invoked got = invoke("microsoft_set_client_id", refused.args);
    EXPECT_EQ(got.exit_code, 1) << refused.args;
    EXPECT_EQ(got.answer, refused.answer) << refused.args;
    EXPECT_EQ(testing::read_file(dir() / "client-id.json"), file_before) << refused.args;
  }
  // The registry refuses a missing record or member before the body runs.
  for (std::optional<std::string> args : {std::optional<std::string>(), std::optional<std::string>(R"({"args":{}})")}) {
    const Invoked got = invoke("microsoft_set_client_id", args);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.answer["kind"], "invalid_args") << got.answer.dump();
  }

  {
    // The environment comes first even right after a save.
    ScopedEnv env(std::string(kClientIdEnv), " 00000000-1111-2222-3333-444444444444 ");
    // The answer describes the id now in force, not the one just passed in: the argument starts
    // with 89abcdef, the preview with 00000000. The variable's surrounding blanks are trimmed as
    // well, or the preview would begin with a space.
    EXPECT_EQ(invoke("microsoft_set_client_id", R"({"args":{"client_id":")" + guid + R"("}})").answer,
              client_id_answer(true, "env", "00000000\u2026"));
  }
  // The scoped variable is gone by now and the file is removed, which leaves the bundled id as the
  // source.
  EXPECT_EQ(invoke("microsoft_clear_client_id").answer, next_source);
  EXPECT_FALSE(std::filesystem::exists(dir() / "client-id.json"));
}

TEST_F(MicrosoftCommands, StatusAndDisconnectFollowTheStore) {
  nlohmann::ordered_json nothing = microsoft_status_json({});
  // Compared as text, unlike the later checks, to pin the key names, their order and the explicit
  // nulls.
  EXPECT_EQ(invoke("microsoft_status").answer.dump(),
            R"({"connected":false,"accountEmail":null,"accountName":null,"expiresAt":null})");

  ASSERT_TRUE(save_microsoft_tokens({"at", "rt", 1'900'000'000, "ada@example.org", "Ada", 5, 6, std::nullopt}));
  // Saved only so that the disconnect below has an application id it must leave alone.
  ASSERT_TRUE(save_client_id_config(kCommandGuid));
  const nlohmann::ordered_json connected = microsoft_status_json({true, "ada@example.org", "Ada", 1'900'000'000});
  EXPECT_EQ(invoke("microsoft_status").answer, connected);

  // The keyring entry removed behind the application's back: the last account, not connected.
  const testing::ProgramResult cleared = testing::run_program(
      {"secret-tool", "clear", "service", std::string(kTokensService), "account", std::string(kTokensAccount)});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  // Only the flag changes: address, name and expiry are still answered without the keyring entry,
  // because they come from the account file.
  nlohmann::ordered_json last = connected;
  last["connected"] = false;
  EXPECT_EQ(invoke("microsoft_status").answer, last);

  // The second round finds nothing left to remove and must still answer true with exit code 0.
  for (int round = 0; round < 2; ++round) {
    const Invoked got = invoke("microsoft_disconnect");
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.answer, nlohmann::ordered_json(true));
  }
  // Disconnecting forgets the account but not the application id, which is a setting of its own.
  EXPECT_FALSE(std::filesystem::exists(dir() / "account.json"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "client-id.json"));
  EXPECT_EQ(invoke("microsoft_status").answer, nothing);
}

}  // namespace
}  // namespace orrivel::microsoft_graph
