// Configuration diagnostics: the record gathered from a fixture HOME, the receipt rules, and the
// command end to end against a loopback stand-in of the maker's service.
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/config_diagnostics.h"
#include "bridge/profile.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::config_diagnostics {
namespace {

using nlohmann::json;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;
namespace stdfs = std::filesystem;

// A chat file with the given number of messages, so each fixture file can add a different amount
// to the total.
std::string chat(int messages) {
  json m = json::array();
  for (int i = 0; i < messages; ++i) m.push_back({{"role", "user"}, {"text", "x"}});
  return json{{"id", "c"}, {"messages", m}}.dump();
}

class Diagnostics : public TempHomeTest {};

TEST_F(Diagnostics, TheRecordCountsChatsAndReadsTheProfileWithoutItsContent) {
  const stdfs::path data = home.state_dir();
  write_file(data / "chats" / "a.json", chat(3));
  write_file(data / "chats" / "b.json", chat(5));
  // Counted as a chat although it cannot be parsed; it adds no messages.
  write_file(data / "chats" / "broken.json", "not json");
  // Only .json files count, directly in chats or one project directory below. This file, c.md and
  // deeper/d.json have 9, 4 and 7 messages, so counting any of them by mistake would show in the
  // total.
  write_file(data / "chats" / "notes.txt", chat(9));
  write_file(data / "chats" / "p1" / "c.json", chat(2));
  write_file(data / "chats" / "p1" / "c.md", chat(4));
  write_file(data / "chats" / "p1" / "deeper" / "d.json", chat(7));
  write_file(data / "agent-runtime" / "openclaw.json", "{}");
  const stdfs::path package = data / "runtime" / "n" / "bin" / "node_modules" / "openclaw";
  // The package names its entry script under "bin", and the fixture puts the script at that path.
  write_file(package / "package.json", R"({"bin":{"openclaw":"lib/main.js"}})");
  write_file(package / "lib" / "main.js", "");
  Profile profile;
  // Blanks alone are no name: the record says there is none and gives length 0.
  profile.user.name = "   ";
  // Two accented letters of two bytes each between blanks. The expected length of 2 counts
  // characters after trimming, where bytes would give 4.
  profile.agent.name = " \xC3\xA9\xC3\xA8 ";
  profile.user.pronouns = "they";
  ASSERT_TRUE(write_profile(profile));

  ConfigDiagnosticsSnapshot s = collect_config_diagnostics("manual");
  EXPECT_EQ(s.chatProjectsCount, 1u);
  EXPECT_EQ(s.chatsCount, 4u);  // a, b, broken and p1/c
  // 3 + 5 from the top level and 2 from the project.
  EXPECT_EQ(s.chatMessagesCount, 10u);
  EXPECT_TRUE(s.profileExists);
  EXPECT_EQ(s.profileReadbackOk, true);
  EXPECT_FALSE(s.hasUserName);
  EXPECT_EQ(s.userNameLength, 0u);
  EXPECT_TRUE(s.hasAgentName);
  EXPECT_EQ(s.agentNameLength, 2u);
  EXPECT_TRUE(s.hasPronouns);
  EXPECT_FALSE(s.hasStyle);
  EXPECT_EQ(s.homeDirSource, "HOME");
  EXPECT_EQ(s.orrivelDataDirExists, true);
  EXPECT_EQ(s.agentRuntimeConfigExists, true);
  EXPECT_EQ(s.agentRuntimeConfigSizeBytes, 2u);
  EXPECT_EQ(s.managedNodePath, (data / "runtime" / "n" / "bin").string());
  EXPECT_EQ(s.managedNodePathLength, s.managedNodePath->size());
  EXPECT_EQ(s.agentRuntimePackageJsonExists, true);
  EXPECT_EQ(s.agentRuntimeEntryScriptExists, true);
  // The fixture makes the bin directory but no node program in it, so the path is reported while
  // the binary is not.
  EXPECT_FALSE(s.nodeBinaryExists);

  // Forty members in their order, null kept apart from false.
  nlohmann::ordered_json j = snapshot_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "kind");
  EXPECT_EQ(keys[17], "profileReadbackOk");
  EXPECT_EQ(keys.back(), "extraNotes");
  EXPECT_EQ(j["credentialsExist"], false);
  EXPECT_TRUE(j["microphoneGranted"].is_null());
  // The pronouns are reported as present, but their text must not appear anywhere in the record.
  EXPECT_EQ(j.dump().find("they"), std::string::npos);

  std::regex id(R"(cd-[0-9a-f]+-ThreadId\d+)");
  EXPECT_TRUE(std::regex_match(s.sessionId, id)) << s.sessionId;
  EXPECT_LE(s.sessionId.size(), 40u);
  // A second collection in the same process carries the same id, whatever its trigger.
  EXPECT_EQ(collect_config_diagnostics("x").sessionId, s.sessionId);
}

TEST_F(Diagnostics, MissingPiecesAreNullOrZero) {
  // The file is there and has a size but does not parse, so reading it back is false and there is
  // no version.
  write_file(home.state_dir() / "profile.json", "{not json");
  ConfigDiagnosticsSnapshot s = collect_config_diagnostics("manual");
  EXPECT_TRUE(s.profileExists);
  EXPECT_TRUE(s.profileSizeBytes);
  EXPECT_EQ(s.profileReadbackOk, false);
  EXPECT_FALSE(s.profileVersion);
  EXPECT_EQ(s.chatsCount, 0u);  // no chats directory but a home: 0, not null
  EXPECT_EQ(s.agentRuntimeEntryScriptExists, false);

  // With both variables unset no home directory is found, and what depends on one becomes null
  // instead of false or 0.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  s = collect_config_diagnostics("manual");
  EXPECT_EQ(s.homeDirSource, "none");
  EXPECT_FALSE(s.orrivelDataDirExists);
  EXPECT_FALSE(s.agentRuntimeStateDirExists);
  EXPECT_FALSE(s.managedNodePath);
  EXPECT_FALSE(s.chatsCount);
  EXPECT_FALSE(s.profileExists);
  // Checks that the optional holds no value; the broken profile above held the value false.
  EXPECT_FALSE(s.profileReadbackOk);
}

TEST(DiagnosticsReceipt, FromStatusAndBody) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool stored;
    std::optional<std::string> id, reason;
  };
  // A 2xx status means stored unless the body says false as a JSON boolean; the string "no" is
  // ignored. The reason of a refusal is the body's "reason", then its "error", then http_ and the
  // status, so {"reason":7} with 500 gives http_500.
  const Case cases[] = {
      {201, R"( {"snapshotId":"s-1"} )", true, "s-1", std::nullopt},
      {200, R"({"stored":false,"reason":"quota","snapshotId":"s-2"})", false, "s-2", "quota"},
      {200, R"({"stored":false,"error":"bad"})", false, std::nullopt, "bad"},
      {200, R"({"stored":"no"})", true, std::nullopt, std::nullopt},
      {500, "<html>oops</html>", false, std::nullopt, "http_500"},
      {500, R"({"reason":7})", false, std::nullopt, "http_500"},
      {204, "", true, std::nullopt, std::nullopt},
      {299, "[1]", true, std::nullopt, std::nullopt},
      {0, "", false, std::nullopt, "http_0"},
  };
  for (const Case& c : cases) {
    ConfigSnapshotReceipt r = parse_config_snapshot_response(c.status, c.body);
    EXPECT_EQ(r.stored, c.stored) << c.status << " " << c.body;
    EXPECT_EQ(r.httpStatus, c.status);
    EXPECT_EQ(r.snapshotId, c.id) << c.body;
    EXPECT_EQ(r.reason, c.reason) << c.body;
  }
}

struct Invoked {
  int exit_code;
  json value;
  std::string err;
};

Invoked submit(const json& args) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, "submit_config_diagnostics", args.dump()});
  // Parsing without exceptions: output that is not JSON gives a discarded value, and the test can
  // still print the standard error.
  return Invoked{r.exit_code, json::parse(r.out, nullptr, false), r.err};
}

TEST_F(Diagnostics, TheCommandPostsToTheStandInAndReportsTheReceipt) {
  orrivel::testing::LoopbackServer server;
  // The command runs as a child process and takes the endpoint from the environment it inherits.
  ScopedEnv endpoint("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT", server.url("/api/orrivel/config-diagnostics"));
  write_file(home.state_dir() / "chats" / "a.json", chat(3));

  struct Case {
    orrivel::testing::HttpResponse response;
    json receipt;
  };
  const Case cases[] = {
      {{.status = 200, .body = R"({"snapshotId":"s-9"})"}, {{"stored", true}, {"httpStatus", 200}, {"snapshotId", "s-9"}}},
      {{.status = 500, .body = "Internal error"}, {{"stored", false}, {"httpStatus", 500}, {"reason", "http_500"}}},
      {{.status = 200, .body = "not json at all"}, {{"stored", true}, {"httpStatus", 200}}},
  };
  for (const Case& c : cases) {
    // The handler refers to the entry in cases, and the last one stays in place for the send after
    // the loop, so cases has to live as long as the server is used.
    server.set_handler([&](const orrivel::testing::HttpRequest&) { return c.response; });
    // No trigger is given, so it becomes "manual". The note of 600 characters is longer than the
    // limit and arrives cut to 500.
    Invoked a = submit({{"extraNotes", std::string(600, 'n')}, {"chatHistoryPrependedCount", 4}});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // The whole object is compared: a member without a value is left out of the receipt, not
    // written as null.
    EXPECT_EQ(a.value["receipt"], c.receipt);
    EXPECT_EQ(a.value["trigger"], "manual");
    EXPECT_EQ(a.value["chatMessagesCount"], 3);
  }
  ASSERT_EQ(server.requests().size(), 3u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.has_header("Authorization"));
  json body = json::parse(request.body);
  EXPECT_EQ(body["extraNotes"], std::string(500, 'n'));
  EXPECT_EQ(body["chatHistoryPrependedCount"], 4);
  EXPECT_EQ(body["trigger"], "manual");

  // Another trigger answers at once without a receipt; the send still reaches the stand-in.
  Invoked fired = submit({{"trigger", "wizard_reentry"}});
  ASSERT_EQ(fired.exit_code, 0);
  EXPECT_FALSE(fired.value.contains("receipt"));
  EXPECT_NE(fired.err.find("[config-diag] firing snapshot trigger=wizard_reentry profileExists=false "
                           "hasUserName=false credsExist=false chatMessages=Some(3)\n"),
            std::string::npos)
      << fired.err;
  // The command may end before its send arrives, so the fourth request is waited for before it is
  // read.
  EXPECT_TRUE(server.wait_for_requests(4, std::chrono::seconds(10)));
  EXPECT_EQ(json::parse(server.requests()[3].body)["trigger"], "wizard_reentry");

  // Nobody listening: curl reports status 0.
  server.stop();
  EXPECT_EQ(submit(json::object()).value["receipt"], (json{{"stored", false}, {"httpStatus", 0}, {"reason", "http_0"}}));
}

// A stand-in curl shows both sends' argument lists: the endpoint is taken literally.
TEST_F(Diagnostics, BothSendsTakeTheEndpointLiterally) {
  // Braces and brackets are patterns in a curl URL: {a,b} with [1-9] would expand to 2 x 9 = 18
  // requests. With --globoff the address stays one.
  const std::string endpoint = "https://diag.test/api/{a,b}/[1-9]";
  ScopedEnv at("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT", endpoint);
  // The output has the form that -w asks of the real curl: the body, a line break and the status
  // code.
  orrivel::testing::FakeProgram curl("curl", {.stdout_text = "{\"snapshotId\":\"s-1\"}\n200"});
  ASSERT_EQ(submit(json::object()).value["receipt"],
            (json{{"stored", true}, {"httpStatus", 200}, {"snapshotId", "s-1"}}));
  ASSERT_EQ(submit({{"trigger", "wizard_reentry"}}).exit_code, 0);
  // The second send goes on after its command has returned, so its call is polled for, up to 30 s.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       curl.call_count() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto calls = curl.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The arguments both sends share, in their exact order; index 2 is the time limit in seconds.
  const std::vector<std::string> prologue = {"-sS", "--max-time", "15", "-X", "POST", "-H",
                                             "Content-Type: application/json", "--data-binary", "@-", "--globoff"};
  std::vector<std::string> waited = prologue;
  // Only the send that waits asks for the status code, since only it has a receipt to fill.
  waited.insert(waited.end(), {"-w", "\n%{http_code}", endpoint});
  std::vector<std::string> fired = prologue;
  // The send without a receipt gets 10 s instead of 15.
  fired[2] = "10";
  fired.push_back(endpoint);
  EXPECT_EQ(calls[0].args, waited);
  EXPECT_EQ(calls[1].args, fired);
}

TEST_F(Diagnostics, WithoutCurlTheReceiptSaysSo) {
  ScopedEnv endpoint("ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT", "http://127.0.0.1:9/x");
  // PATH names a directory that was never made, so no curl can be found there.
  ScopedEnv path("PATH", (home.path() / "no-bin").string());
  Invoked a = submit(json::object());
  // A missing curl does not fail the command: it exits with 0 and the receipt carries the reason.
  ASSERT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.value["receipt"]["stored"], false);
  EXPECT_EQ(a.value["receipt"]["httpStatus"], 0);
  // Only the start is compared, because the rest of the reason holds the details of the failure.
  EXPECT_TRUE(a.value["receipt"]["reason"].get<std::string>().starts_with("curl unavailable: ")) << a.value.dump();
}

}  // namespace
}  // namespace orrivel::config_diagnostics
